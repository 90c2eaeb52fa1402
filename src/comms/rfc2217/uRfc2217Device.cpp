#include "uRfc2217Device.h"

#include "uComms.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>
#include <utility>

using namespace CommBits;

namespace {
constexpr std::string_view Scheme = "rfc2217://";
constexpr std::string_view Spelling = "give the terminal server as rfc2217://HOST:PORT";

bool IsHostChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_'; }
bool IsIpv6Char(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.'; }
bool IsZoneChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_'; }

std::nullopt_t Refuse(std::string* why, std::string text) {
  if (why) *why = std::move(text);
  return std::nullopt;
}

int Seconds(std::chrono::milliseconds ms) { return static_cast<int>((ms.count() + 999) / 1000); }

// How often a wait looks at the stop flag.
constexpr std::chrono::milliseconds StopSlice{20};
// The most one turn takes from the socket, whatever the limits say.
constexpr size_t MaxTurnBytes = 16384;
// The turns a call that does not wait takes to take in what has arrived.
constexpr int TakeInTurns = 8;
// The data kept, while opening, for the server's own words on a close.
constexpr size_t HeardBytes = 160;
// How long a close waits for the server to take what is owed to it.
constexpr std::chrono::milliseconds CloseFlush{100};

using TStopCheck = std::function<bool()>;

bool IsStopped(const TStopCheck& stopped) { return stopped && stopped(); }

std::string LostText(int error) {
  switch (error) {
    case ECONNRESET: return "connection lost: the server reset it";
    case EPIPE: return "connection lost: the server closed it";
    case ETIMEDOUT: return "connection lost: the link stopped carrying anything";
    default: return std::string("connection lost: ") + std::strerror(error);
  }
}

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
void Resolve(const TRfc2217Address& address, std::chrono::steady_clock::time_point deadline, const TStopCheck& stopped,
             TAddresses& out) {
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
    const auto left =
        std::min<std::chrono::steady_clock::duration>(deadline - std::chrono::steady_clock::now(), StopSlice);
    if (left <= std::chrono::steady_clock::duration::zero() || IsStopped(stopped)) break;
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
int Connect(const addrinfo* list, std::chrono::steady_clock::time_point deadline, const TStopCheck& stopped,
            int& error) {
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
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || IsStopped(stopped)) {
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

uint8_t ParityValue(uint8_t parity) {
  switch (parity) {
    case OddParity: return ComPort::ParityOdd;
    case EvenParity: return ComPort::ParityEven;
    case MarkParity: return ComPort::ParityMark;
    case SpaceParity: return ComPort::ParitySpace;
    default: return ComPort::ParityNone;
  }
}

uint8_t StopValue(uint8_t stopBits) {
  switch (stopBits) {
    case One5StopBits: return ComPort::StopOneAndHalf;
    case TwoStopBits: return ComPort::StopTwo;
    default: return ComPort::StopOne;
  }
}

uint8_t FlowValue(uint32_t flags) {
  if ((flags & FlagOutxCtsFlow) != 0) return ComPort::FlowHardware;
  if ((flags & (FlagOutX | FlagInX)) != 0) return ComPort::FlowXonXoff;
  return ComPort::FlowNone;
}

bool IsFlowValue(uint8_t value) {
  return (value >= ComPort::FlowNone && value <= ComPort::FlowHardware) ||
         (value >= ComPort::FlowDcd && value <= ComPort::FlowDsr);
}
}  // namespace

std::string TRfc2217Address::HostPort() const {
  const bool ipv6 = Host.find(':') != std::string::npos;
  return (ipv6 ? "[" + Host + "]" : Host) + ":" + std::to_string(Port);
}

std::string TRfc2217Address::Text() const { return std::string(Scheme) + HostPort(); }

bool IsRfc2217Target(std::string_view value) {
  value = TrimMapping(value);
  if (value.size() < Scheme.size()) return false;
  for (size_t i = 0; i < Scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(value[i])) != Scheme[i]) return false;
  }
  return true;
}

std::string Rfc2217TargetForDisplay(std::string_view value) {
  if (!IsRfc2217Target(value)) return std::string(value);
  const std::string_view trimmed = TrimMapping(value);
  const std::string_view rest = trimmed.substr(Scheme.size());
  const size_t at = rest.rfind('@');
  if (at == std::string_view::npos) return std::string(value);
  return std::string(trimmed.substr(0, Scheme.size())) + "***" + std::string(rest.substr(at));
}

std::optional<TRfc2217Address> ParseRfc2217Target(std::string_view value, std::string* why) {
  if (!IsRfc2217Target(value)) return Refuse(why, std::string(Spelling));
  std::string_view rest = TrimMapping(value).substr(Scheme.size());
  // Terminal servers are reached without logging in, and a password would
  // sit in the environment for anyone to read.
  if (rest.find('@') != std::string_view::npos) {
    return Refuse(why, "no user name or password is taken; " + std::string(Spelling));
  }
  TRfc2217Address address;
  std::string_view port;
  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return Refuse(why, "the IPv6 address has no closing ]");
    const std::string_view inside = rest.substr(1, close - 1);
    // A link-local address names its interface after "%" (written "%25"
    // in a URL): [fe80::1%eth0].
    const size_t percent = inside.find('%');
    const std::string_view host = inside.substr(0, percent);
    std::string_view zone;
    if (percent != std::string_view::npos) {
      zone = inside.substr(percent + 1);
      if (zone.substr(0, 2) == "25" && zone.size() > 2) zone.remove_prefix(2);
    }
    if (host.empty() || !std::all_of(host.begin(), host.end(), IsIpv6Char)) {
      return Refuse(why, "[" + std::string(inside) + "] is not an IPv6 address");
    }
    if (percent != std::string_view::npos &&
        (zone.empty() || zone.size() > 15 || !std::all_of(zone.begin(), zone.end(), IsZoneChar))) {
      return Refuse(why, "[" + std::string(inside) + "] has no interface name after %, as in [fe80::1%eth0]");
    }
    address.Host = std::string(host);
    if (!zone.empty()) address.Host += "%" + std::string(zone);
    rest.remove_prefix(close + 1);
    if (rest.empty() || rest.front() != ':') return Refuse(why, "no port: " + std::string(Spelling));
    port = rest.substr(1);
  } else {
    const size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return Refuse(why, "no port: " + std::string(Spelling));
    if (rest.find(':', colon + 1) != std::string_view::npos) {
      return Refuse(why, "an IPv6 address goes in brackets, as rfc2217://[::1]:PORT");
    }
    const std::string_view host = rest.substr(0, colon);
    if (host.empty()) return Refuse(why, "no host: " + std::string(Spelling));
    if (host.size() > 253 || !std::all_of(host.begin(), host.end(), IsHostChar)) {
      return Refuse(why, "\"" + std::string(host) + "\" is not a host name or address");
    }
    address.Host = std::string(host);
    port = rest.substr(colon + 1);
  }
  uint32_t number = 0;
  const bool digits = !port.empty() && port.size() <= 5 &&
                      std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits) {
    for (const char c : port) number = number * 10 + static_cast<uint32_t>(c - '0');
  }
  if (!digits || number == 0 || number > 65535) {
    return Refuse(why, "the port must be a number from 1 to 65535: " + std::string(Spelling));
  }
  address.Port = static_cast<uint16_t>(number);
  return address;
}

std::unique_ptr<TRfc2217Device> TRfc2217Device::Open(const TRfc2217Address& address, std::string* failure,
                                                     const TRfc2217Limits& limits) {
  const auto fail = [failure](std::string text) -> std::unique_ptr<TRfc2217Device> {
    if (failure) *failure = std::move(text);
    return nullptr;
  };
  if (failure) failure->clear();
  const auto deadline = TClock::now() + limits.Open;
  const std::string where = address.HostPort();
  const auto stopped = [&limits] { return IsStopped(limits.Stopped); };

  TAddresses addresses;
  Resolve(address, deadline, limits.Stopped, addresses);
  if (stopped()) return fail("stopped while reaching " + where);
  if (addresses.Error == EAI_INPROGRESS) {
    return fail(address.Host + " does not resolve: no answer from the name server within " +
                std::to_string(Seconds(limits.Open)) + " s; check the name server, or give the address");
  }
  if (addresses.Error != 0 || addresses.List == nullptr) {
    return fail(address.Host + " does not resolve (" + ::gai_strerror(addresses.Error) +
                "); check the host name, or give the address");
  }

  int error = 0;
  const int fd = Connect(addresses.List, deadline, limits.Stopped, error);
  if (fd < 0) {
    if (stopped()) return fail("stopped while reaching " + where);
    if (error == ECONNREFUSED) {
      return fail("cannot reach " + where + ": connection refused; is the terminal server running?");
    }
    if (error == ETIMEDOUT) {
      return fail("cannot reach " + where + ": no answer within " + std::to_string(Seconds(limits.Open)) +
                  " s; check the address, the network and any firewall between");
    }
    return fail("cannot reach " + where + ": " + std::strerror(error) + "; check the address and the network");
  }
  TuneSocket(fd, limits.DeadLink);

  std::unique_ptr<TRfc2217Device> device(new TRfc2217Device(fd, where, limits));
  std::string reason;
  if (!device->Negotiate(deadline, &reason)) return fail(reason);
  return device;
}

TRfc2217Device::TRfc2217Device(int fd, std::string where, const TRfc2217Limits& limits)
    : FFd(fd), FWhere(std::move(where)), FLimits(limits) {}

TRfc2217Device::~TRfc2217Device() {
  if (FFd >= 0) Close();
}

bool TRfc2217Device::Negotiate(TClock::time_point deadline, std::string* failure) {
  const std::string remedy = "; make it an RFC 2217 port of the terminal server (in ser2net: telnet(rfc2217))";
  using Telnet::OptBinary;
  const auto settled = [this] {
    return FCodec.ComPortRefused() ||
           (FCodec.ComPortAgreed() && FCodec.Local(OptBinary) != TTelnetCodec::TOption::Asked &&
            FCodec.Remote(OptBinary) != TTelnetCodec::TOption::Asked);
  };
  const bool done = Owe(FCodec.Start()) && TurnUntil(deadline, settled);
  if (!done) {
    if (Stopped()) {
      *failure = "stopped while negotiating with " + FWhere;
    } else if (FGone) {
      *failure = FWhere + ": " + FGoneReason + " during the telnet negotiation";
      if (FGoneReason.rfind("connection lost", 0) == 0) *failure += remedy;
    } else {
      *failure = FWhere + " does not speak RFC 2217: no answer to the telnet negotiation within " +
                 std::to_string(Seconds(FLimits.Open)) + " s" + remedy;
    }
    return false;
  }
  if (FCodec.ComPortRefused()) {
    *failure = FWhere + " does not speak RFC 2217: it refused the com-port option" + remedy;
    return false;
  }
  // Without binary transmission a server may send CR as CR NUL and take
  // 0xFF or CR differently: the device's bytes would not pass unchanged.
  if (FCodec.Local(OptBinary) != TTelnetCodec::TOption::Yes || FCodec.Remote(OptBinary) != TTelnetCodec::TOption::Yes) {
    const char* way = FCodec.Remote(OptBinary) != TTelnetCodec::TOption::Yes ? "from it" : "to it";
    *failure = FWhere + " refused binary transmission " + way +
               " (telnet option 0), so the device's bytes would not pass unchanged; allow binary mode on the "
               "terminal server";
    return false;
  }
  // A receive purge first: whether it is answered before the answers to
  // what follows tells whether the server answers purges at all. Then the
  // lines the port watches, and the receive errors its gate reads.
  const uint8_t modemMask = ComPort::ModemCts | ComPort::ModemDsr | ComPort::ModemDeltaCts | ComPort::ModemDeltaDsr;
  const uint8_t lineMask = ComPort::LineOverrun | ComPort::LineParity | ComPort::LineFraming | ComPort::LineBreak;
  FPurgeProbe = true;
  ++FPurgeAnswersDue;
  if (!Owe(TTelnetCodec::ComPortCommand(ComPort::PurgeData, ComPort::PurgeReceive) +
           TTelnetCodec::ComPortCommand(ComPort::SetModemStateMask, modemMask) +
           TTelnetCodec::ComPortCommand(ComPort::SetLineStateMask, lineMask))) {
    *failure = FWhere + ": " + FGoneReason;
    return false;
  }
  Turn(TClock::now());
  return true;
}

void TRfc2217Device::Gone(std::string reason) {
  if (FGone) return;
  FGone = true;
  FGoneReason = std::move(reason);
  if (FOpening) {
    const std::string heard = HeardText();
    if (!heard.empty()) FGoneReason += "; it said \"" + heard + "\"";
  }
  FData.clear();
  FDataStart = 0;
  FOutbox.clear();
  FOutboxStart = 0;
  FErrors = 0;
  FModem = 0;
  FPurgeAwaited = false;
  FPurgeAnswersDue = 0;
  // Nothing more is taken from a server that is done with, or hostile.
  if (FFd >= 0) ::shutdown(FFd, SHUT_RDWR);
}

bool TRfc2217Device::Fail(std::string reason) {
  FFailure = std::move(reason);
  return false;
}

std::string TRfc2217Device::LastFailure() const { return FGone ? FGoneReason : FFailure; }

std::string TRfc2217Device::HeardText() const {
  // The last line with something printable in it, printable bytes only.
  std::string line;
  std::string last;
  for (const char c : FHeard) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\r' || c == '\n') {
      if (!line.empty()) last = line;
      line.clear();
    } else if (u >= 0x20 && u < 0x7F) {
      line.push_back(c);
    }
  }
  if (!line.empty()) last = line;
  while (!last.empty() && last.back() == ' ') last.pop_back();
  return last;
}

bool TRfc2217Device::Owe(const std::string& bytes) {
  if (FGone) return false;
  if (Owed() + bytes.size() > FLimits.Outbox) {
    Gone("connection dropped: the server stopped taking what it was sent, with more than " +
         std::to_string(FLimits.Outbox / 1024) +
         " KiB owed to it (a server that keeps asking without reading is "
         "not served)");
    return false;
  }
  if (FOutboxStart > 0 && FOutboxStart >= FOutbox.size() / 2) {
    FOutbox.erase(0, FOutboxStart);
    FOutboxStart = 0;
  }
  FOutbox += bytes;
  return true;
}

bool TRfc2217Device::Turn(TClock::time_point deadline, bool anyway) {
  if (FGone || FFd < 0) return false;
  const bool wantIn = anyway || Queued() < FQueueLimit;
  const bool wantOut = Owed() > 0;
  // The stop flag is looked at between slices of the wait.
  auto until = deadline;
  if (FLimits.Stopped) until = std::min(until, TClock::now() + StopSlice);
  const auto left =
      std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(until - TClock::now()).count());
  const timespec wait{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
  pollfd p{FFd, static_cast<short>((wantIn ? POLLIN : 0) | (wantOut ? POLLOUT : 0)), 0};
  const int ready = ::ppoll(&p, 1, &wait, nullptr);
  if (ready <= 0) return false;  // the time is up, or a signal: the caller looks again

  bool moved = false;
  if ((p.revents & (POLLOUT | POLLERR | POLLHUP)) != 0 && wantOut) {
    const ssize_t n = ::send(FFd, FOutbox.data() + FOutboxStart, Owed(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      moved = true;
      FOutboxStart += static_cast<size_t>(n);
      if (FOutboxStart == FOutbox.size()) {
        FOutbox.clear();
        FOutboxStart = 0;
      }
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      Gone(LostText(errno));
      return false;
    }
  }
  if ((p.revents & (POLLIN | POLLERR | POLLHUP)) == 0 || !wantIn) return moved;
  // Never more data than the queue has room for (the rest waits in the
  // socket), unless the caller awaits an answer behind it.
  size_t take = FLimits.TurnBytes;
  if (!anyway) take = std::min(take, FQueueLimit - Queued());
  uint8_t buffer[MaxTurnBytes];
  take = std::min(take, sizeof buffer);
  const ssize_t n = ::recv(FFd, buffer, take, MSG_DONTWAIT);
  if (n == 0) {
    Gone("connection lost: the server closed it");
    return false;
  }
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) Gone(LostText(errno));
    return moved;
  }
  // Acknowledge what was just taken at once, every time. A terminal server
  // commonly sends with Nagle's algorithm on, so the rest of a reply (or of
  // its answers) waits for our acknowledgement of the first segment. The
  // kernel delays acknowledgements once the connection looks interactive,
  // which one answer followed at once by a send is enough for (a purge's
  // answer, then the query): each reply would then stall for the delayed
  // acknowledgement's 40 ms. The quick mode does not last, so it is asked
  // for after each read.
  const int on = 1;
  ::setsockopt(FFd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
  std::string data;
  std::string reply;
  std::vector<TComPortMessage> messages;
  FCodec.Receive({buffer, static_cast<size_t>(n)}, data, reply, messages);
  if (!reply.empty() && !Owe(reply)) return false;
  Accept(data, messages);
  return true;
}

void TRfc2217Device::TakeIn() {
  // A few turns at most: a server that floods cannot hold the caller.
  for (int i = 0; i < TakeInTurns && Turn(TClock::now()); ++i) {
  }
}

template <typename Done>
bool TRfc2217Device::TurnUntil(TClock::time_point deadline, Done done, bool anyway) {
  for (;;) {
    if (done()) return true;
    if (FGone || Stopped() || TClock::now() >= deadline) return false;
    Turn(deadline, anyway);
  }
}

void TRfc2217Device::Accept(const std::string& data, const std::vector<TComPortMessage>& messages) {
  // Data and messages in the order they came: the answer to a purge
  // separates the data it threw away from what came after.
  size_t taken = 0;
  const auto take = [&](size_t upTo) {
    if (upTo <= taken) return;
    Keep(std::string_view(data).substr(taken, upTo - taken));
    taken = upTo;
  };
  for (const TComPortMessage& message : messages) {
    take(message.At);
    Handle(message);
    if (FGone) return;
  }
  take(data.size());
}

void TRfc2217Device::Keep(std::string_view data) {
  if (FOpening) {
    FHeard.append(data);
    if (FHeard.size() > HeardBytes) FHeard.erase(0, FHeard.size() - HeardBytes);
  }
  if (FPurgeAwaited) {
    FDropped += data.size();
    return;
  }
  // More than the queue holds comes only while an answer is awaited behind
  // it: lost as from a driver's full queue, and reported as such.
  const size_t room = FQueueLimit > Queued() ? FQueueLimit - Queued() : 0;
  if (data.size() > room) FErrors |= CeRxOver;
  if (FDataStart > 0 && FDataStart >= FData.size() / 2) {
    FData.erase(0, FDataStart);
    FDataStart = 0;
  }
  FData.append(data.substr(0, room));
}

void TRfc2217Device::Handle(const TComPortMessage& message) {
  if (message.Command < ComPort::ServerOffset || message.Value.empty()) return;
  const uint8_t code = message.Command - ComPort::ServerOffset;
  // Any answer to what was sent after the purge at open, come before that
  // purge's answer: this server does not answer purges.
  if (FPurgeProbe && code != ComPort::PurgeData && code != ComPort::NotifyLineState &&
      code != ComPort::NotifyModemState) {
    FPurgeProbe = false;
    FPurgeAnswers = TKnown::No;
  }
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(message.Value[i]); };
  switch (code) {
    case ComPort::SetBaudRate:
      if (message.Value.size() >= 4) {
        FAnswers.BaudRate = uint32_t{byte(0)} << 24 | uint32_t{byte(1)} << 16 | uint32_t{byte(2)} << 8 | byte(3);
      }
      break;
    case ComPort::SetDataSize: FAnswers.DataSize = byte(0); break;
    case ComPort::SetParity: FAnswers.Parity = byte(0); break;
    case ComPort::SetStopSize: FAnswers.StopSize = byte(0); break;
    case ComPort::SetControl:
      // The same code answers DTR, RTS and break; only flow control is
      // waited for.
      if (IsFlowValue(byte(0))) FAnswers.Flow = byte(0);
      break;
    case ComPort::NotifyLineState: {
      const uint8_t line = byte(0);
      if ((line & ComPort::LineOverrun) != 0) FErrors |= CeOverrun;
      if ((line & ComPort::LineParity) != 0) FErrors |= CeRxParity;
      if ((line & ComPort::LineFraming) != 0) FErrors |= CeFrame;
      if ((line & ComPort::LineBreak) != 0) FErrors |= CeBreak;
      break;
    }
    case ComPort::NotifyModemState: FModem = byte(0); break;
    case ComPort::PurgeData:
      if (byte(0) != ComPort::PurgeReceive && byte(0) != ComPort::PurgeBoth) break;
      if (FPurgeAnswersDue > 0) --FPurgeAnswersDue;
      if (FPurgeProbe) {
        FPurgeProbe = false;
        FPurgeAnswers = TKnown::Yes;
      } else if (FPurgeAnswersDue == 0) {
        FPurgeAwaited = false;
      }
      break;
    default: break;
  }
}

bool TRfc2217Device::Setup(uint32_t inQueue, uint32_t) {
  FFailure.clear();
  FRemark.clear();
  // The server sizes its own queues; ours holds what the port asks for.
  if (inQueue > 0) FQueueLimit = inQueue;
  return !FGone;
}

bool TRfc2217Device::SetTimeouts(const TCommTimeouts&) {
  FFailure.clear();
  FRemark.clear();
  // Reads here always return at once with what has arrived, which is what
  // the port asks for; writes wait for the server to take them, within
  // their bound.
  return !FGone;
}

bool TRfc2217Device::GetState(TCommState& state) {
  FFailure.clear();
  FRemark.clear();
  state = FState;
  return !FGone;
}

bool TRfc2217Device::SetState(const TCommState& state) {
  FFailure.clear();
  FRemark.clear();
  if (FGone) return false;
  const uint8_t baud[4] = {static_cast<uint8_t>(state.BaudRate >> 24), static_cast<uint8_t>(state.BaudRate >> 16),
                           static_cast<uint8_t>(state.BaudRate >> 8), static_cast<uint8_t>(state.BaudRate)};
  const uint8_t parity = ParityValue(state.Parity);
  const uint8_t stop = StopValue(state.StopBits);
  const uint8_t flow = FlowValue(state.Flags);
  FAnswers = {};
  // All five in one segment; the server answers each with what is now in
  // force.
  if (!Owe(TTelnetCodec::ComPortCommand(ComPort::SetBaudRate, baud) +
           TTelnetCodec::ComPortCommand(ComPort::SetDataSize, state.ByteSize) +
           TTelnetCodec::ComPortCommand(ComPort::SetParity, parity) +
           TTelnetCodec::ComPortCommand(ComPort::SetStopSize, stop) +
           TTelnetCodec::ComPortCommand(ComPort::SetControl, flow)))
    return false;
  const auto answered = [&] {
    return FAnswers.BaudRate && FAnswers.DataSize && FAnswers.Parity && FAnswers.StopSize && FAnswers.Flow;
  };
  // The answers may sit behind a full receive queue's worth of data: read
  // on, as a driver's queue overflows.
  const bool done = TurnUntil(TClock::now() + FLimits.Confirm, answered, true);
  if (!done) {
    if (FGone) return false;
    if (Stopped()) return Fail("stopped while waiting for the server to confirm the settings");
    std::string missing;
    const auto note = [&missing](bool answeredOne, const char* name) {
      if (answeredOne) return;
      missing += missing.empty() ? "" : ", ";
      missing += name;
    };
    note(FAnswers.BaudRate.has_value(), "speed");
    note(FAnswers.DataSize.has_value(), "data bits");
    note(FAnswers.Parity.has_value(), "parity");
    note(FAnswers.StopSize.has_value(), "stop bits");
    note(FAnswers.Flow.has_value(), "flow control");
    return Fail("no answer from the server within " + std::to_string(Seconds(FLimits.Confirm)) + " s to the " +
                missing);
  }
  // An answer with another value is the server saying what it kept.
  std::string other;
  const auto compare = [&other](uint32_t asked, uint32_t kept, const char* name) {
    if (asked == kept) return;
    other += other.empty() ? "" : ", ";
    other += std::string(name) + " " + std::to_string(kept) + " instead of " + std::to_string(asked);
  };
  compare(state.BaudRate, *FAnswers.BaudRate, "speed");
  compare(state.ByteSize, *FAnswers.DataSize, "data bits");
  compare(parity, *FAnswers.Parity, "parity code");
  compare(stop, *FAnswers.StopSize, "stop bits code");
  compare(flow, *FAnswers.Flow, "flow control code");
  if (!other.empty()) return Fail("the server kept other values: " + other);
  FState = state;
  FOpening = false;
  FHeard.clear();
  FHeard.shrink_to_fit();
  return true;
}

bool TRfc2217Device::Escape(TEscape function) {
  FFailure.clear();
  FRemark.clear();
  // Sent without waiting for the answer: the port does not look at the
  // result, and a pseudo-terminal behind the server has no lines to set.
  uint8_t value = 0;
  switch (function) {
    case TEscape::SetRts: value = ComPort::RtsOn; break;
    case TEscape::ClrRts: value = ComPort::RtsOff; break;
    case TEscape::SetDtr: value = ComPort::DtrOn; break;
    case TEscape::ClrDtr: value = ComPort::DtrOff; break;
  }
  if (!Owe(TTelnetCodec::ComPortCommand(ComPort::SetControl, value))) return false;
  Turn(TClock::now());
  return !FGone;
}

bool TRfc2217Device::Purge(uint32_t flags) {
  FFailure.clear();
  FRemark.clear();
  if (FGone) return false;
  const bool receive = (flags & (PurgeRxAbort | PurgeRxClear)) != 0;
  const bool transmit = (flags & (PurgeTxAbort | PurgeTxClear)) != 0;
  if (!receive && !transmit) return true;
  size_t dropped = 0;
  if (receive) {
    TakeIn();
    dropped = Queued();
    FData.clear();
    FDataStart = 0;
  }
  const uint8_t value = receive && transmit ? ComPort::PurgeBoth
                        : receive           ? ComPort::PurgeReceive
                                            : ComPort::PurgeTransmit;
  if (!Owe(TTelnetCodec::ComPortCommand(ComPort::PurgeData, value))) return false;
  if (receive) ++FPurgeAnswersDue;
  if (!receive || FPurgeAnswers != TKnown::Yes) {
    // Nothing is dropped that the server will not delimit.
    Turn(TClock::now());
    if (dropped > 0) FRemark = std::to_string(dropped) + " bytes dropped from the receive queue";
    return !FGone;
  }
  // What the server sent before it carried the purge out is dropped, up to
  // its answer, for a short time at most.
  FPurgeAwaited = true;
  FDropped = 0;
  const bool answered = TurnUntil(
      TClock::now() + FLimits.PurgeAnswer, [this] { return !FPurgeAwaited; }, true);
  FPurgeAwaited = false;
  std::string remark;
  if (dropped + FDropped > 0) {
    remark = std::to_string(dropped + FDropped) + " bytes dropped (" + std::to_string(FDropped) +
             " sent by the server before it purged)";
  }
  if (!answered && !FGone && !Stopped()) {
    // Late or never: later data is kept rather than lost.
    FPurgeAnswers = TKnown::No;
    remark += std::string(remark.empty() ? "" : "; ") + "no answer to the purge within " +
              std::to_string(FLimits.PurgeAnswer.count()) + " ms: data is no longer dropped after purges";
  }
  FRemark = remark;
  return !FGone;
}

bool TRfc2217Device::ClearError(uint32_t& errors, TComStat& stat) {
  FFailure.clear();
  FRemark.clear();
  TakeIn();
  errors = FErrors;
  FErrors = 0;
  stat = TComStat{};
  stat.cbInQue = static_cast<uint32_t>(Queued());
  stat.cbOutQue = static_cast<uint32_t>(Owed());
  return true;
}

bool TRfc2217Device::GetModemStatus(uint32_t& status) {
  FFailure.clear();
  FRemark.clear();
  TakeIn();
  // Nothing notified yet: the server has no lines to report (a
  // pseudo-terminal behind it), and the caller's all-present stands.
  if (!FModem) return false;
  status = *FModem & (MsCtsOn | MsDsrOn | MsRingOn | MsRlsdOn);
  return true;
}

TIoStatus TRfc2217Device::Write(const uint8_t* buffer, uint32_t count, uint32_t& written, TCommEvent&) {
  FFailure.clear();
  FRemark.clear();
  written = 0;
  if (FGone) return TIoStatus::Failed;
  // Appended a piece at a time, whole sequences each, while the outbox is
  // under half full: the other half is for answers. The write waits for
  // the server to take data, but not for one that takes nothing for the
  // confirmation time, and never past the dead-link time in all.
  const auto last = TClock::now() + FLimits.DeadLink;
  auto stall = TClock::now() + FLimits.Confirm;
  std::string piece;
  while (written < count) {
    const uint32_t size = std::min<uint32_t>(count - written, static_cast<uint32_t>(FLimits.TurnBytes));
    piece.clear();
    TTelnetCodec::EncodeData({buffer + written, size}, piece);
    if (Owed() + piece.size() <= FLimits.Outbox / 2) {
      if (!Owe(piece)) break;
      written += size;
      continue;
    }
    const size_t owed = Owed();
    const auto deadline = std::min(stall, last);
    if (FGone || Stopped() || TClock::now() >= deadline) break;
    Turn(deadline);
    if (Owed() < owed) stall = TClock::now() + FLimits.Confirm;
  }
  Turn(TClock::now());
  if (FGone) return written > 0 ? TIoStatus::Completed : TIoStatus::Failed;
  if (written < count) {
    FFailure = Stopped() ? "stopped while writing"
                         : "the server took nothing for " + std::to_string(Seconds(FLimits.Confirm)) +
                               " s: " + std::to_string(written) + " of " + std::to_string(count) + " bytes written";
  }
  return TIoStatus::Completed;
}

TIoStatus TRfc2217Device::Read(uint8_t* buffer, uint32_t count, uint32_t& read, TCommEvent&) {
  FFailure.clear();
  FRemark.clear();
  TakeIn();
  read = static_cast<uint32_t>(std::min<size_t>(count, Queued()));
  if (read > 0) std::memcpy(buffer, FData.data() + FDataStart, read);
  FDataStart += read;
  if (FDataStart == FData.size()) {
    FData.clear();
    FDataStart = 0;
  }
  return TIoStatus::Completed;
}

bool TRfc2217Device::Close() {
  FFailure.clear();
  FRemark.clear();
  if (FFd < 0) return true;
  // What is owed goes out if the server takes it soon.
  if (!FGone) TurnUntil(TClock::now() + CloseFlush, [this] { return Owed() == 0; });
  const int result = ::close(FFd);
  FFd = -1;
  FGone = true;
  if (FGoneReason.empty()) FGoneReason = "closed";
  return result == 0;
}

void TRfc2217Device::WaitForInput(uint32_t ms) {
  FFailure.clear();
  FRemark.clear();
  const auto deadline = TClock::now() + std::chrono::milliseconds(ms);
  // Telnet commands alone do not end the wait; data does.
  TurnUntil(deadline, [this] { return Queued() > 0; });
  // A gone server: sleep the rest, as on a gone local device, so a
  // caller's polling loop does not spin.
  while (FGone && !Stopped() && TClock::now() < deadline) {
    std::this_thread::sleep_until(FLimits.Stopped ? std::min(deadline, TClock::now() + StopSlice) : deadline);
  }
}
