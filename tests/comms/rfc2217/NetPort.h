#pragma once
// What the network-port tests and benchmark share: COM1 of the Linux
// platform mapped to one value, with none of the machine's devices, and a
// loopback TCP port that nobody listens on.

#include "uComms.h"
#include "uCommsPosix.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace NetPortTest {

class TNoDevices final : public TDeviceTree {
public:
  std::vector<TSerialDevice> Scan() override { return {}; }
  std::vector<TConsole> Consoles() override { return {}; }
};

// A port mapping in which CORVATCH_COM1 alone is set, to `mapping`.
inline TEnvLookup MapCom1(std::string mapping) {
  return [mapping = std::move(mapping)](const std::string& name) -> std::optional<std::string> {
    if (name == "CORVATCH_COM1") return mapping;
    return std::nullopt;
  };
}

// COM1 mapped to one value, on the Linux platform, at the device's speed.
struct TNetPort {
  explicit TNetPort(std::string mapping)
      : Platform({}, MapCom1(std::move(mapping)), std::make_unique<TNoDevices>()), Port(Platform) {
    Port.SetPortNumber(1);
    Port.SetBaudRate(19200);
  }
  TPosixPlatform Platform;
  TCommPort Port;
};

// A loopback port free at the moment of asking: nobody listens on it.
inline uint16_t UnusedLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace NetPortTest
