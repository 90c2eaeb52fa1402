/*
 * Puts the scripted peer behind a real socket, on one background thread that serves one client at
 * a time. Calls from the test don't touch the client's socket: they queue an action under FMutex
 * and write a byte to the FWake pipe, which ends the thread's poll. Bytes from the client go
 * through FPeer.Take, and the answers go straight back. Actions posted while no client is
 * connected stay queued until a connection takes them.
 */
#include "ScriptedServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstdlib>

namespace {
void SendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // send may take just part of the bytes, hence the loop. MSG_NOSIGNAL makes a write to a closed
    // connection return an error instead of raising a SIGPIPE that would end the test.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}
}  // namespace

int ListenOnLoopback(int backlog, uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port in address is still 0, so bind picks a free one and getsockname reads it back.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    std::abort();
  port = ntohs(address.sin_port);
  return fd;
}

TScriptedServer::TScriptedServer(TScript script) : FPeer(std::move(script)) {
  FListen = ListenOnLoopback(4, FPort);
  if (::pipe2(FWake, O_CLOEXEC) != 0) std::abort();
  FThread = std::thread([this] { Run(); });
}

TScriptedServer::~TScriptedServer() {
  {
    std::lock_guard lock(FMutex);
    // Set before the pipe write, so the woken thread finds it. The descriptors are closed after
    // the join because the thread uses them until then.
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
void TScriptedServer::SendData(const std::string& data) { SendRaw(TelnetData(data)); }

void TScriptedServer::Notify(uint8_t serverCode, uint8_t value) {
  SendRaw(ComPortMessage(serverCode, std::string(1, static_cast<char>(value))));
}

void TScriptedServer::Drop(bool reset) { Post({reset ? TAction::Reset : TAction::Close, {}}); }
void TScriptedServer::PauseReading(bool paused) { Post({paused ? TAction::Pause : TAction::Resume, {}}); }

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
      // Serve may already have drained the destructor's wake byte; without this check the next
      // poll could wait forever, and the join with it.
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
      // Lingering for zero seconds makes close send a reset instead of an orderly end.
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
      // Taken out in one swap so that sending, which can block, happens without the lock and Post
      // need not wait for it.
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
    // poll reports hangups and errors even when no events are requested, so FPaused is checked
    // again to leave the socket unread.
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
