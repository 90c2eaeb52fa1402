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

// The network port over this system's sockets, on the system's clock.
std::unique_ptr<TRfc2217Device> OpenRfc2217Device(const TRfc2217Address& address, std::string* failure = nullptr,
                                                  const TRfc2217Limits& limits = {});
