/*
 * Makes TCP connections on Winsock within a caller's deadline and wraps each connected handle as a
 * TNetSocket. A connect runs in order: look the name up on a detached thread, try the addresses
 * found one after another, tune the socket, then hand it over. One deadline covers both the lookup
 * and the attempts, and both waits are cut into slices so that the stop check is noticed. Sockets
 * are non-blocking from before their connect onwards, so a caller pairs Wait with Send and
 * Receive, whose errors Lost sorts into kinds.
 */
#include "uWinsockNetwork.h"

#include "uStop.h"

// Winsock 2 first: the rest of the system's headers need its types, and
// windows.h would otherwise bring in the old Winsock.
#include <winsock2.h>

#include <mstcpip.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using TSteady = std::chrono::steady_clock;

// How often a wait looks at the stop check.
constexpr std::chrono::milliseconds StopSlice{StopSliceMs};

// The system's words for a Winsock error, without the trailing period and
// line end; its number when the system has none.
std::string ErrorText(int error) {
  char text[256] = {};
  const DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                   static_cast<DWORD>(error), 0, text, sizeof text, nullptr);
  std::string words(text, n);
  // FormatMessageA returns 0 when it has no text, which leaves words empty and leads to the
  // numbered fallback below.
  while (!words.empty() && (words.back() == '\r' || words.back() == '\n' || words.back() == '.' || words.back() == ' '))
    words.pop_back();
  return words.empty() ? "Winsock error " + std::to_string(error) : words;
}

// Sorts a Winsock error into the kinds a caller can act on. Only the default case fills Detail,
// since the other kinds speak for themselves.
TNetIo Lost(int error) {
  TNetIo io;
  switch (error) {
    case WSAECONNRESET: io.Kind = TNetIo::TKind::Reset; break;
    case WSAECONNABORTED:
    case WSAESHUTDOWN:
    case WSAENOTCONN: io.Kind = TNetIo::TKind::Closed; break;
    case WSAETIMEDOUT: io.Kind = TNetIo::TKind::DeadLink; break;
    default:
      io.Kind = TNetIo::TKind::Failed;
      io.Detail = ErrorText(error);
      break;
  }
  return io;
}

// Splits a wait into select's seconds and microseconds: 1,500,000 us becomes 1 s and 500,000 us. A
// negative wait, as from a deadline just passed, becomes zero, which makes select poll and return
// at once.
timeval Span(std::chrono::microseconds wait) {
  const auto us = std::max<int64_t>(0, wait.count());
  return {static_cast<long>(us / 1000000), static_cast<long>(us % 1000000)};
}

// Owns one connected, non-blocking handle and closes it on destruction; copying is barred because
// two owners would close it twice.
class TWinsockSocket final : public TNetSocket {
public:
  explicit TWinsockSocket(SOCKET socket) : FSocket(socket) {}
  ~TWinsockSocket() override { Close(); }
  TWinsockSocket(const TWinsockSocket&) = delete;
  TWinsockSocket& operator=(const TWinsockSocket&) = delete;

  TNetReady Wait(bool in, bool out, std::chrono::microseconds wait) override {
    if (FSocket == INVALID_SOCKET) return {};
    fd_set readable;
    fd_set writable;
    fd_set failed;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    if (in) FD_SET(FSocket, &readable);
    if (out) FD_SET(FSocket, &writable);
    // Watched whatever the caller asked for; trouble is then reported as readiness, so that the
    // caller's next Send or Receive runs and fetches the actual error.
    FD_SET(FSocket, &failed);
    timeval span = Span(wait);
    // Microseconds are rounded up to whole milliseconds: 1,500 us sleeps 2 ms, and 1 us sleeps 1
    // ms instead of turning into Sleep(0).
    if (!in && !out) {
      // Nothing to wait for but the time (select needs a socket in a set).
      ::Sleep(static_cast<DWORD>((wait.count() + 999) / 1000));
      return {};
    }
    if (::select(0, &readable, &writable, &failed, &span) <= 0) return {};
    const bool trouble = FD_ISSET(FSocket, &failed) != 0;
    return {in && (FD_ISSET(FSocket, &readable) != 0 || trouble),
            out && (FD_ISSET(FSocket, &writable) != 0 || trouble)};
  }

  TNetIo Send(const char* bytes, size_t size) override {
    // The cap of 1 MiB keeps the size within int. A send may also take fewer bytes than offered,
    // so the caller must go on from the count returned.
    const int n = ::send(FSocket, bytes, static_cast<int>(std::min<size_t>(size, 1 << 20)), 0);
    if (n >= 0) return {n > 0 ? TNetIo::TKind::Moved : TNetIo::TKind::Nothing, static_cast<size_t>(n), {}};
    const int error = ::WSAGetLastError();
    // A full send buffer is no loss of the connection, so it must not reach Lost.
    if (error == WSAEWOULDBLOCK || error == WSAEINTR) return {};
    return Lost(error);
  }

  TNetIo Receive(char* buffer, size_t size) override {
    const int n = ::recv(FSocket, buffer, static_cast<int>(std::min<size_t>(size, 1 << 20)), 0);
    if (n > 0) return {TNetIo::TKind::Moved, static_cast<size_t>(n), {}};
    // Zero bytes is how recv tells of the peer's orderly close. An empty buffer would give zero
    // too, so size must be above 0.
    if (n == 0) return {TNetIo::TKind::Closed, 0, {}};
    const int error = ::WSAGetLastError();
    if (error == WSAEWOULDBLOCK || error == WSAEINTR) return {};
    return Lost(error);
  }

  void Shutdown() override {
    // Ends the traffic both ways but keeps the handle, which Close must still release.
    if (FSocket != INVALID_SOCKET) ::shutdown(FSocket, SD_BOTH);
  }

  bool Close() override {
    if (FSocket == INVALID_SOCKET) return true;
    const int result = ::closesocket(FSocket);
    // Cleared even when closesocket fails, so a second Close, or the destructor after one, does
    // not touch a handle value the system may have given out again.
    FSocket = INVALID_SOCKET;
    return result == 0;
  }

private:
  SOCKET FSocket;
};

// A name lookup on a thread of its own: Winsock's getaddrinfo cannot be
// given a time. A lookup given up is left to end by itself; it owns what
// it fills, shared with the caller while the caller waits.
struct TLookup {
  std::mutex Mutex;
  std::condition_variable Done;
  bool Finished = false;
  int Error = 0;
  addrinfo* List = nullptr;
  // Runs when the last holder lets go, be it the lookup thread or the caller, so a list that
  // arrives after the caller gave up is still freed.
  ~TLookup() {
    if (List) ::freeaddrinfo(List);
  }
};

std::shared_ptr<TLookup> Resolve(const TRfc2217Address& address, TSteady::time_point deadline,
                                 const TStopCheck& stopped) {
  auto lookup = std::make_shared<TLookup>();
  // Host and port are copied into the thread, as address may be gone by the time an abandoned
  // lookup ends.
  std::thread([lookup, host = address.Host, service = std::to_string(address.Port)] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const int error = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    // Taken only after getaddrinfo has returned; held during it, the lock would keep the waiting
    // caller from waking at its deadline.
    std::lock_guard lock(lookup->Mutex);
    lookup->Error = error;
    lookup->List = error == 0 ? list : nullptr;
    lookup->Finished = true;
    lookup->Done.notify_all();
  }).detach();
  std::unique_lock lock(lookup->Mutex);
  while (!lookup->Finished && TSteady::now() < deadline && !StopAsked(stopped)) {
    // Sleeps for the time left or one slice, whichever is shorter. The loop tests Finished again,
    // so a spurious wake does no harm.
    lookup->Done.wait_for(lock, std::min<TSteady::duration>(deadline - TSteady::now(), StopSlice));
  }
  // Null means time ran out or a stop was asked; a failed lookup still comes back, with its Error
  // set.
  return lookup->Finished ? lookup : nullptr;
}

// Connects to the first address that takes the connection; INVALID_SOCKET,
// with the last address's error in error, when none does in time.
SOCKET Connect(const addrinfo* list, TSteady::time_point deadline, const TStopCheck& stopped, int& error) {
  // Stands when the list is empty.
  error = WSAETIMEDOUT;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    const SOCKET s =
        ::WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
      error = ::WSAGetLastError();
      continue;
    }
    // Must come before connect, which then returns at once with WSAEWOULDBLOCK and leaves the
    // waiting to the loop below.
    u_long nonBlocking = 1;
    ::ioctlsocket(s, FIONBIO, &nonBlocking);
    if (::connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == 0) return s;
    if (const int started = ::WSAGetLastError(); started != WSAEWOULDBLOCK) {
      error = started;
      ::closesocket(s);
      continue;
    }
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - TSteady::now());
      if (left.count() <= 0 || StopAsked(stopped)) {
        ::closesocket(s);
        // A stop gives the same error as a timeout; the caller asks the stop check again to tell
        // them apart.
        error = WSAETIMEDOUT;
        return INVALID_SOCKET;
      }
      fd_set writable;
      fd_set failed;
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      FD_SET(s, &writable);
      // Winsock reports a failed connect in this set, not in the writable one.
      FD_SET(s, &failed);
      timeval span = Span(std::min<std::chrono::microseconds>(left, StopSlice));
      if (::select(0, nullptr, &writable, &failed, &span) <= 0) continue;
      int soError = 0;
      int length = sizeof soError;
      if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &length) != 0) {
        soError = ::WSAGetLastError();
      }
      if (soError == 0 && FD_ISSET(s, &writable)) return s;
      error = soError != 0 ? soError : WSAECONNREFUSED;
      ::closesocket(s);
      // Leaves only the waiting loop; the next address is tried with whatever time is left.
      break;
    }
  }
  return INVALID_SOCKET;
}

// A dead peer sends nothing, so nothing would ever tell us: keepalive
// probes find it while idle. Small writes go out at once: a command is
// four bytes.
void TuneSocket(SOCKET s, std::chrono::seconds deadLink) {
  const BOOL on = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  tcp_keepalive keepalive{};
  keepalive.onoff = 1;
  // With a deadLink of 30 s, probing starts after 10 s of silence and repeats every 5 s. The floor
  // of 1 s keeps a small deadLink from dividing down to 0.
  keepalive.keepalivetime = static_cast<ULONG>(std::max<int64_t>(1, deadLink.count() / 3) * 1000);
  keepalive.keepaliveinterval = static_cast<ULONG>(std::max<int64_t>(1, deadLink.count() / 6) * 1000);
  DWORD returned = 0;
  ::WSAIoctl(s, SIO_KEEPALIVE_VALS, &keepalive, sizeof keepalive, nullptr, 0, &returned, nullptr, nullptr);
}

}  // namespace

TWinsockNetwork::TWinsockNetwork() {
  WSADATA data;
  FStarted = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

TWinsockNetwork::~TWinsockNetwork() {
  // Balances only a WSAStartup that succeeded.
  if (FStarted) ::WSACleanup();
}

TNetConnect TWinsockNetwork::Connect(const TRfc2217Address& address, std::chrono::milliseconds within,
                                     std::chrono::seconds deadLink, const std::function<bool()>& stopped) {
  using TFailure = TNetConnect::TFailure;
  if (!FStarted) return TNetConnect::Failed(TFailure::Other, "Winsock did not start");
  const auto deadline = TSteady::now() + within;
  const std::shared_ptr<TLookup> lookup = Resolve(address, deadline, stopped);
  // Asked before the null test, because a stopped lookup also comes back null and would be
  // reported as a name timeout.
  if (StopAsked(stopped)) return TNetConnect::Failed(TFailure::Stopped);
  if (!lookup) return TNetConnect::Failed(TFailure::NameTimedOut);
  if (lookup->Error != 0 || lookup->List == nullptr) {
    return TNetConnect::Failed(TFailure::NameUnknown, ErrorText(lookup->Error));
  }
  int error = 0;
  // The leading :: picks the helper above; a plain Connect would find this member function. The
  // list belongs to lookup, which has to live until this returns.
  const SOCKET s = ::Connect(lookup->List, deadline, stopped, error);
  if (s == INVALID_SOCKET) {
    if (StopAsked(stopped)) return TNetConnect::Failed(TFailure::Stopped);
    if (error == WSAECONNREFUSED) return TNetConnect::Failed(TFailure::Refused);
    if (error == WSAETIMEDOUT) return TNetConnect::Failed(TFailure::TimedOut);
    return TNetConnect::Failed(TFailure::Other, ErrorText(error));
  }
  TuneSocket(s, deadLink);
  TNetConnect result;
  // From here the handle belongs to the TWinsockSocket.
  result.Socket = std::make_unique<TWinsockSocket>(s);
  return result;
}

TNetwork& SystemNetwork() {
  // Built on the first call, so Winsock is not started until a network is wanted.
  static TWinsockNetwork network;
  return network;
}
