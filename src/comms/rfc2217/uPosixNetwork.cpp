#include "uPosixNetwork.h"

#include "uStop.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

using TSteady = std::chrono::steady_clock;

// How often a wait looks at the stop check.
constexpr std::chrono::milliseconds StopSlice{StopSliceMs};

TNetIo Lost(int error) {
  TNetIo io;
  switch (error) {
    case ECONNRESET: io.Kind = TNetIo::TKind::Reset; break;
    case EPIPE: io.Kind = TNetIo::TKind::Closed; break;
    case ETIMEDOUT: io.Kind = TNetIo::TKind::DeadLink; break;
    default:
      io.Kind = TNetIo::TKind::Failed;
      io.Detail = std::strerror(error);
      break;
  }
  return io;
}

class TPosixSocket final : public TNetSocket {
public:
  explicit TPosixSocket(int fd) : FFd(fd) {}
  ~TPosixSocket() override { Close(); }
  TPosixSocket(const TPosixSocket&) = delete;
  TPosixSocket& operator=(const TPosixSocket&) = delete;

  TNetReady Wait(bool in, bool out, std::chrono::microseconds wait) override {
    if (FFd < 0) return {};
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::max(wait, wait.zero())).count();
    const timespec span{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    pollfd p{FFd, static_cast<short>((in ? POLLIN : 0) | (out ? POLLOUT : 0)), 0};
    if (::ppoll(&p, 1, &span, nullptr) <= 0) return {};  // the time is up, or a signal
    const bool trouble = (p.revents & (POLLERR | POLLHUP)) != 0;
    return {in && ((p.revents & POLLIN) != 0 || trouble), out && ((p.revents & POLLOUT) != 0 || trouble)};
  }

  TNetIo Send(const char* bytes, size_t size) override {
    const ssize_t n = ::send(FFd, bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return {n > 0 ? TNetIo::TKind::Moved : TNetIo::TKind::Nothing, static_cast<size_t>(n), {}};
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {};
    return Lost(errno);
  }

  TNetIo Receive(char* buffer, size_t size) override {
    const ssize_t n = ::recv(FFd, buffer, size, MSG_DONTWAIT);
    if (n > 0) return {TNetIo::TKind::Moved, static_cast<size_t>(n), {}};
    if (n == 0) return {TNetIo::TKind::Closed, 0, {}};
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {};
    return Lost(errno);
  }

  // A terminal server commonly sends with Nagle's algorithm on, so the
  // rest of a reply (or of its answers) waits for our acknowledgement of
  // the first segment. The kernel delays acknowledgements once the
  // connection looks interactive, which one answer followed at once by a
  // send is enough for (a purge's answer, then the query): each reply
  // would then stall for the delayed acknowledgement's 40 ms. The quick
  // mode does not last, so it is asked for after each read.
  void AcknowledgeNow() override {
    const int on = 1;
    ::setsockopt(FFd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
  }

  void Shutdown() override {
    if (FFd >= 0) ::shutdown(FFd, SHUT_RDWR);
  }

  bool Close() override {
    if (FFd < 0) return true;
    const int result = ::close(FFd);
    FFd = -1;
    return result == 0;
  }

private:
  int FFd;
};

// What a name lookup ended with: the addresses, or the resolver's error, or
// neither when the time ran out first.
struct TLookup {
  std::string Host;
  std::string Service;
  addrinfo Hints{};
  gaicb Request{};
};

struct TAddresses {
  addrinfo* List = nullptr;
  int Error = 0;  // the resolver's code; EAI_INPROGRESS when the time ran out
  ~TAddresses() {
    if (List) ::freeaddrinfo(List);
  }
};

// Looks the host up without letting a slow or unreachable name server
// hold the caller past the deadline: the lookup runs in the resolver's own
// background (getaddrinfo_a), and is given up when the time is over.
void Resolve(const TRfc2217Address& address, TSteady::time_point deadline, const TStopCheck& stopped, TAddresses& out) {
  auto lookup = std::make_unique<TLookup>();
  lookup->Host = address.Host;
  lookup->Service = std::to_string(address.Port);
  lookup->Hints.ai_family = AF_UNSPEC;
  lookup->Hints.ai_socktype = SOCK_STREAM;
  lookup->Hints.ai_flags = AI_NUMERICSERV;
  lookup->Request.ar_name = lookup->Host.c_str();
  lookup->Request.ar_service = lookup->Service.c_str();
  lookup->Request.ar_request = &lookup->Hints;
  gaicb* list[1] = {&lookup->Request};
  if (const int started = ::getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr); started != 0) {
    out.Error = started;
    return;
  }
  for (;;) {
    const int state = ::gai_error(&lookup->Request);
    if (state != EAI_INPROGRESS) {
      out.Error = state;
      out.List = state == 0 ? lookup->Request.ar_result : nullptr;
      return;
    }
    const auto left = std::min<TSteady::duration>(deadline - TSteady::now(), StopSlice);
    if (left <= TSteady::duration::zero() || StopAsked(stopped)) break;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec wait{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    ::gai_suspend(list, 1, &wait);
  }
  if (::gai_cancel(&lookup->Request) == EAI_NOTCANCELED) {
    // The resolver still writes into the request: it must outlive us. One
    // small record is left behind for a lookup that never ends.
    (void)lookup.release();
  } else if (::gai_error(&lookup->Request) == 0) {
    // It finished while being given up.
    out.List = lookup->Request.ar_result;
    return;
  }
  out.Error = EAI_INPROGRESS;
}

// Connects to the first address that takes the connection; -1, with the
// last address's error in error, when none does before the deadline.
int Connect(const addrinfo* list, TSteady::time_point deadline, const TStopCheck& stopped, int& error) {
  error = ETIMEDOUT;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      error = errno;
      continue;
    }
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return fd;
    if (errno != EINPROGRESS) {
      error = errno;
      ::close(fd);
      continue;
    }
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TSteady::now());
      if (left.count() <= 0 || StopAsked(stopped)) {
        ::close(fd);
        error = ETIMEDOUT;
        return -1;
      }
      pollfd p{fd, POLLOUT, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), StopSlice.count())));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) continue;
      int soError = 0;
      socklen_t length = sizeof soError;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &length) != 0) soError = errno;
      if (soError == 0) return fd;
      error = soError;
      ::close(fd);
      break;
    }
  }
  return -1;
}

// A dead peer sends nothing, so nothing would ever tell us: keepalive
// probes find it while idle, and the user timeout while data waits to be
// acknowledged. Small writes go out at once: a command is four bytes.
void TuneSocket(int fd, std::chrono::seconds deadLink) {
  const int on = 1;
  const int idle = std::max(1, static_cast<int>(deadLink.count() / 3));
  const int interval = std::max(1, static_cast<int>(deadLink.count() / 6));
  const int count = 4;
  const unsigned userTimeout = static_cast<unsigned>(deadLink.count()) * 1000u;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
}

}  // namespace

TNetConnect TPosixNetwork::Connect(const TRfc2217Address& address, std::chrono::milliseconds within,
                                   std::chrono::seconds deadLink, const std::function<bool()>& stopped) {
  using TFailure = TNetConnect::TFailure;
  const auto deadline = TSteady::now() + within;
  TAddresses addresses;
  Resolve(address, deadline, stopped, addresses);
  if (StopAsked(stopped)) return TNetConnect::Failed(TFailure::Stopped);
  if (addresses.Error == EAI_INPROGRESS) return TNetConnect::Failed(TFailure::NameTimedOut);
  if (addresses.Error != 0 || addresses.List == nullptr) {
    return TNetConnect::Failed(TFailure::NameUnknown, ::gai_strerror(addresses.Error));
  }
  int error = 0;
  const int fd = ::Connect(addresses.List, deadline, stopped, error);
  if (fd < 0) {
    if (StopAsked(stopped)) return TNetConnect::Failed(TFailure::Stopped);
    if (error == ECONNREFUSED) return TNetConnect::Failed(TFailure::Refused);
    if (error == ETIMEDOUT) return TNetConnect::Failed(TFailure::TimedOut);
    return TNetConnect::Failed(TFailure::Other, std::strerror(error));
  }
  TuneSocket(fd, deadLink);
  TNetConnect result;
  result.Socket = std::make_unique<TPosixSocket>(fd);
  return result;
}

TNetwork& SystemNetwork() {
  static TPosixNetwork network;
  return network;
}
