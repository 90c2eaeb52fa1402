#pragma once
// The socket seam on POSIX sockets (Linux): the name looked up in the
// resolver's background so a slow name server cannot hold the caller,
// non-blocking connects, keepalive and the user timeout for dead links.

#include "uNetSocket.h"
#include "uRfc2217Device.h"

class TPosixNetwork final : public TNetwork {
public:
  TNetConnect Connect(const TRfc2217Address& address, std::chrono::milliseconds within, std::chrono::seconds deadLink,
                      const std::function<bool()>& stopped) override;
};

// This system's network, for OpenRfc2217Device: one for the whole program.
TNetwork& SystemNetwork();
