#pragma once
// The socket seam on Winsock (Windows): the name looked up on a thread of
// its own so a slow name server cannot hold the caller, non-blocking
// connects, keepalive for dead links.

#include "uNetSocket.h"
#include "uRfc2217Device.h"

class TWinsockNetwork final : public TNetwork {
public:
  // Starts Winsock for as long as the object lives.
  TWinsockNetwork();
  ~TWinsockNetwork() override;
  TWinsockNetwork(const TWinsockNetwork&) = delete;
  TWinsockNetwork& operator=(const TWinsockNetwork&) = delete;

  TNetConnect Connect(const TRfc2217Address& address, std::chrono::milliseconds within, std::chrono::seconds deadLink,
                      const std::function<bool()>& stopped) override;

private:
  bool FStarted = false;
};

// This system's network, for OpenRfc2217Device: one for the whole program.
TNetwork& SystemNetwork();
