#include "ScriptedServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstdlib>

namespace {
constexpr uint8_t Iac = 255, Dont = 254, Do = 253, Wont = 252, Will = 251, Sb = 250, Se = 240;
constexpr uint8_t ComPortOption = 44;

void SendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

std::string Verb(uint8_t verb, uint8_t option) {
  return {static_cast<char>(Iac), static_cast<char>(verb), static_cast<char>(option)};
}

std::string Doubled(const std::string& bytes) {
  std::string out;
  for (const char c : bytes) {
    out.push_back(c);
    if (static_cast<uint8_t>(c) == Iac) out.push_back(c);
  }
  return out;
}
}  // namespace

std::string TelnetData(const std::string& data) { return Doubled(data); }

std::string ComPortMessage(uint8_t serverCode, const std::string& value) {
  return std::string{static_cast<char>(Iac), static_cast<char>(Sb), static_cast<char>(ComPortOption),
                     static_cast<char>(serverCode)} +
         Doubled(value) + std::string{static_cast<char>(Iac), static_cast<char>(Se)};
}

std::vector<std::string> ValuesOf(const std::vector<TScriptedPeer::TCommand>& commands, uint8_t code) {
  std::vector<std::string> values;
  for (const auto& [c, value] : commands) {
    if (c == code) values.push_back(value);
  }
  return values;
}

TScriptedServer::TScriptedServer(TScript script) : FPeer(std::move(script)) {
  FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (FListen < 0 || ::bind(FListen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(FListen, 4) != 0 || ::getsockname(FListen, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe2(FWake, O_CLOEXEC) != 0)
    std::abort();
  FPort = ntohs(address.sin_port);
  FThread = std::thread([this] { Run(); });
}

TScriptedServer::~TScriptedServer() {
  {
    std::lock_guard lock(FMutex);
    FStop = true;
  }
  (void)!::write(FWake[1], "x", 1);
  FThread.join();
  ::close(FListen);
  ::close(FWake[0]);
  ::close(FWake[1]);
}

void TScriptedServer::Post(TAction action) {
  {
    std::lock_guard lock(FMutex);
    FActions.push_back(std::move(action));
  }
  (void)!::write(FWake[1], "x", 1);
}

void TScriptedServer::SendRaw(std::string bytes) { Post({TAction::Send, std::move(bytes)}); }
void TScriptedServer::SendData(const std::string& data) { SendRaw(Doubled(data)); }

void TScriptedServer::Notify(uint8_t serverCode, uint8_t value) {
  SendRaw(ComPortMessage(serverCode, std::string(1, static_cast<char>(value))));
}

void TScriptedServer::Drop(bool reset) { Post({reset ? TAction::Reset : TAction::Close, {}}); }
void TScriptedServer::PauseReading(bool paused) { Post({paused ? TAction::Pause : TAction::Resume, {}}); }

void TScriptedPeer::Restart() { FState = TState::Data; }

std::string TScriptedPeer::FailureOpening() const {
  return Verb(Do, 0) + Verb(Will, 0) + Verb(Will, 3) + Verb(Do, 3) + Verb(Do, ComPortOption) + FScript.FailureText;
}

int TScriptedPeer::Violations() {
  std::lock_guard lock(FMutex);
  return FViolations;
}

size_t TScriptedPeer::Heard() {
  std::lock_guard lock(FMutex);
  return FHeard;
}

std::vector<TScriptedPeer::TCommand> TScriptedPeer::Commands() {
  std::lock_guard lock(FMutex);
  return FCommands;
}

std::string TScriptedPeer::Data() {
  std::lock_guard lock(FMutex);
  return FData;
}

bool TScriptedPeer::WaitFor(const std::function<bool(const std::vector<TCommand>&, const std::string&)>& done) {
  std::unique_lock lock(FMutex);
  return FChanged.wait_for(lock, std::chrono::seconds(5), [&] { return done(FCommands, FData); });
}

bool TScriptedPeer::WaitForClient() {
  std::unique_lock lock(FMutex);
  return FChanged.wait_for(lock, std::chrono::seconds(5), [&] { return FHeard > 0; });
}

void TScriptedServer::Run() {
  for (;;) {
    pollfd p[2] = {{FListen, POLLIN, 0}, {FWake[0], POLLIN, 0}};
    ::poll(p, 2, -1);
    if (p[1].revents != 0) {
      char drain[64];
      (void)!::read(FWake[0], drain, sizeof drain);
      std::lock_guard lock(FMutex);
      if (FStop) return;
    }
    if (p[0].revents != 0) {
      const int fd = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) Serve(fd);
      std::lock_guard lock(FMutex);
      if (FStop) return;
    }
  }
}

void TScriptedServer::Serve(int fd) {
  FPeer.Restart();
  FPaused = false;
  if (!FPeer.Script().FailureText.empty()) {
    uint8_t opening[64];
    const ssize_t n = ::recv(fd, opening, sizeof opening, 0);
    if (n > 0) (void)FPeer.Take(opening, static_cast<size_t>(n));  // heard; its answers are not sent
    SendAll(fd, FPeer.FailureOpening());
    if (!FPeer.Script().FailureCloses) {
      const linger abortive{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    }
    ::close(fd);
    return;
  }
  for (;;) {
    std::deque<TAction> actions;
    {
      std::lock_guard lock(FMutex);
      if (FStop) break;
      actions.swap(FActions);
    }
    for (const TAction& action : actions) {
      if (action.Kind == TAction::Send) {
        SendAll(fd, action.Bytes);
        continue;
      }
      if (action.Kind == TAction::Pause || action.Kind == TAction::Resume) {
        FPaused = action.Kind == TAction::Pause;
        continue;
      }
      if (action.Kind == TAction::Reset) {
        const linger abortive{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
      }
      ::close(fd);
      return;
    }
    pollfd p[2] = {{fd, static_cast<short>(FPaused ? 0 : POLLIN), 0}, {FWake[0], POLLIN, 0}};
    ::poll(p, 2, -1);
    if (p[0].revents != 0 && !FPaused) {
      uint8_t buffer[4096];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      SendAll(fd, FPeer.Take(buffer, static_cast<size_t>(n)));
    }
    if (p[1].revents != 0) {
      char drain[64];
      (void)!::read(FWake[0], drain, sizeof drain);
    }
  }
  ::close(fd);
}

std::string TScriptedPeer::Take(const uint8_t* bytes, size_t n) {
  std::string answers;
  {
    std::lock_guard lock(FMutex);
    FHeard += n;
  }
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = bytes[i];
    switch (FState) {
      case TState::Data:
        if (b == Iac) {
          FState = TState::Iac;
        } else {
          std::lock_guard lock(FMutex);
          FData.push_back(static_cast<char>(b));
        }
        break;
      case TState::Iac:
        FState = TState::Data;
        if (b == Iac) {
          std::lock_guard lock(FMutex);
          FData.push_back(static_cast<char>(b));
        } else if (b >= Will && b <= Dont) {
          FVerb = b;
          FState = TState::Verb;
        } else if (b == Sb) {
          FState = TState::SbOption;
        } else if (b != 241 && b != Se) {
          // Not a command (NOP and a stray SE pass): bytes out of place.
          std::lock_guard lock(FMutex);
          ++FViolations;
        }
        break;
      case TState::Verb:
        FState = TState::Data;
        if (!FScript.Negotiate) break;
        if (FVerb == Will && b == ComPortOption) {
          answers += Verb(FScript.RefuseComPort ? Dont : Do, b);
        } else if (FVerb == Will) {
          answers += Verb((b == 0 && !FScript.RefuseBinary) || b == 3 ? Do : Dont, b);
        } else if (FVerb == Do) {
          answers += Verb((b == 0 && !FScript.RefuseBinary) || b == 3 ? Will : Wont, b);
        }
        break;
      case TState::SbOption:
        FSb.assign(1, static_cast<char>(b));
        FState = TState::SbData;
        break;
      case TState::SbData:
        if (b == Iac) {
          FState = TState::SbIac;
        } else {
          FSb.push_back(static_cast<char>(b));
        }
        break;
      case TState::SbIac:
        if (b == Iac) {
          FSb.push_back(static_cast<char>(b));
          FState = TState::SbData;
          break;
        }
        FState = TState::Data;
        if (b != Se) {
          std::lock_guard lock(FMutex);
          ++FViolations;
          break;
        }
        if (FSb.size() >= 2 && static_cast<uint8_t>(FSb[0]) == ComPortOption) {
          const uint8_t code = static_cast<uint8_t>(FSb[1]);
          std::string value = FSb.substr(2);
          {
            std::lock_guard lock(FMutex);
            FCommands.emplace_back(code, value);
          }
          if (code == 12) answers += Doubled(FScript.BeforePurgeAnswer);
          for (const auto& [kept, keptValue] : FScript.Keep) {
            if (kept == code) value = keptValue;
          }
          if (FScript.AnswerSettings && (code != 12 || FScript.AnswerPurges)) {
            if (code == 1 && FScript.AnswerBaud != 0) {
              const uint32_t baud = FScript.AnswerBaud;
              value = {static_cast<char>(baud >> 24), static_cast<char>(baud >> 16), static_cast<char>(baud >> 8),
                       static_cast<char>(baud)};
            }
            answers += std::string{static_cast<char>(Iac), static_cast<char>(Sb), static_cast<char>(ComPortOption),
                                   static_cast<char>(code + 100)} +
                       Doubled(value) + std::string{static_cast<char>(Iac), static_cast<char>(Se)};
          }
        }
        break;
    }
  }
  if (!FScript.OnData.empty()) {
    std::lock_guard lock(FMutex);
    if (const size_t at = FData.find("KVOT", FQueriesFrom); at != std::string::npos) {
      FQueriesFrom = at + 4;
      answers += Doubled(FScript.OnData);
    }
  }
  FChanged.notify_all();
  return answers;
}
