#include "SimTerminalServer.h"

#include "Clock.h"
#include "ScriptedPeer.h"
#include "uSimDevice.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace {
constexpr uint8_t NotifyModemState = 107;  // the server's code for the modem lines
constexpr char CtsAndDsr = 0x30;

// Sends all of bytes; false when the client has gone.
bool SendAll(int fd, const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}
}  // namespace

TSimTerminalServer::TSimTerminalServer() {
  FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (FListen < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(FListen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(FListen, 4) != 0 ||
      ::getsockname(FListen, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(FListen);
    FListen = -1;
    return;
  }
  FPort = ntohs(address.sin_port);
  FThread = std::thread([this] { Run(); });
}

TSimTerminalServer::~TSimTerminalServer() {
  FStop = true;
  if (FThread.joinable()) FThread.join();
  if (FListen >= 0) ::close(FListen);
}

void TSimTerminalServer::Run() {
  TSystemClock clock;
  TCorvatchSim sim(clock);
  TScriptedPeer peer(TServerScript{});
  // Every wait is short, so that the end of the test is seen soon.
  constexpr int PollMs = 5;
  while (!FStop) {
    pollfd waiting{FListen, POLLIN, 0};
    if (::poll(&waiting, 1, 50) <= 0) continue;
    const int fd = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++FConnections;
    FDrop = false;
    peer.Restart();
    size_t relayed = peer.Data().size();  // what the client sent before went to the device already
    bool linesSent = false;
    bool open = true;
    while (open && !FStop && !FDrop) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, PollMs) > 0) {
        uint8_t buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        std::string answers = peer.Take(buffer, static_cast<size_t>(n));
        // The lines are reported once the client has spoken, as a server
        // does once the option is agreed.
        if (!linesSent) answers += ComPortMessage(NotifyModemState, std::string(1, CtsAndDsr));
        linesSent = true;
        open = SendAll(fd, answers);
        const std::string data = peer.Data();
        if (data.size() > relayed) {
          sim.HostWrite(reinterpret_cast<const uint8_t*>(data.data()) + relayed, data.size() - relayed);
          relayed = data.size();
        }
      }
      uint8_t reply[4096];
      if (const size_t n = sim.Take(reply, sizeof reply); n > 0 && open)
        open = SendAll(fd, TelnetData(std::string(reinterpret_cast<const char*>(reply), n)));
    }
    ::close(fd);
  }
}
