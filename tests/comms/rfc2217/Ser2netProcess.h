#pragma once
// ser2net for the terminal-server tests and benchmark, relaying a loopback
// port with the telnet com-port option to a terminal device (corvatch-sim's,
// started with SpawnSupport::TSimProcess). It is stopped when its object
// goes, and dies with the test if the test dies first.

#include "NetPort.h"
#include "Spawn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace Ser2netTest {

using SpawnSupport::Spawn;
using SpawnSupport::Stop;

// Whether something listens on 127.0.0.1:port, as the kernel's table says;
// asked this way, no connection is made to it.
inline bool Listening(uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, state;
    fields >> slot >> address >> remote >> state;
    if (address == local && state == "0A") return true;
  }
  return false;
}

// ser2net in the foreground with a configuration of its own: one
// connection, telnet with the com-port option on 127.0.0.1:Port(), to
// device at 19200 8N1 without modem control.
class TSer2net {
public:
  // On `given` when not 0 (a terminal server started again where it was),
  // with a few tries while the old one's socket is let go.
  TSer2net(const std::string& program, const std::string& device, uint16_t given = 0) {
    uint16_t port = given;
    char folder[] = "/tmp/corvatch-ser2net-XXXXXX";
    if (::mkdtemp(folder) == nullptr) return;
    FFolder = folder;
    // The port is free when asked but may be taken before ser2net binds
    // it; then ser2net ends at once, and another port is tried.
    for (int attempt = 0; attempt < 3 && FPort == 0; ++attempt) {
      if (port == 0) port = NetPortTest::UnusedLoopbackPort();
      std::ofstream(Config()) << "%YAML 1.1\n---\n"
                              << "connection: &corvatch\n"
                              << "  accepter: telnet(rfc2217),tcp,127.0.0.1," << port << "\n"
                              << "  connector: serialdev," << device << ",19200n81,local\n";
      const int log = ::open(Log().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      // -d: foreground, log to stdout; -u: no UUCP lock files.
      FPid = Spawn({program, "-d", "-u", "-c", Config()}, log, log);
      ::close(log);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (std::chrono::steady_clock::now() < deadline) {
        if (Listening(port)) {
          FPort = port;
          break;
        }
        if (::waitpid(FPid, nullptr, WNOHANG) == FPid) {
          FPid = -1;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (FPort == 0) {
        Stop(FPid);
        FPid = -1;
        port = given;
        if (given != 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    }
  }
  ~TSer2net() {
    Stop(FPid);
    if (FFolder.empty()) return;
    ::unlink(Config().c_str());
    ::unlink(Log().c_str());
    ::rmdir(FFolder.c_str());
  }
  TSer2net(const TSer2net&) = delete;
  TSer2net& operator=(const TSer2net&) = delete;

  // 0 when it did not come up.
  uint16_t Port() const { return FPort; }
  std::string Mapping() const { return "rfc2217://127.0.0.1:" + std::to_string(FPort); }
  // Whether ser2net has device open now: it lets go of it a little after
  // its client has gone, and reads from it until then.
  bool Holds(const std::string& device) const {
    std::error_code error;
    const std::filesystem::path target = std::filesystem::canonical(device, error);
    if (error) return false;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(FPid) + "/fd", error)) {
      std::error_code unreadable;
      if (std::filesystem::read_symlink(fd.path(), unreadable) == target) return true;
    }
    return false;
  }
  // Waits, up to 5 s, until ser2net has let go of device: it takes one
  // connection at a time, and says "Port already in use" to the next one
  // until then. False when it still holds it.
  bool LetGo(const std::string& device) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (Holds(device)) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  std::string LogText() const {
    std::ifstream in(Log());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

private:
  std::string Config() const { return FFolder + "/ser2net.yaml"; }
  std::string Log() const { return FFolder + "/ser2net.log"; }

  std::string FFolder;
  pid_t FPid = -1;
  uint16_t FPort = 0;
};

}  // namespace Ser2netTest
