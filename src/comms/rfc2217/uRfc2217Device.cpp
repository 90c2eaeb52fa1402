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

using namespace CommBits;

namespace {
constexpr std::string_view Scheme = "rfc2217://";
constexpr std::string_view Spelling = "give the terminal server as rfc2217://HOST:PORT";

bool IsHostChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_'; }
bool IsIpv6Char(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.'; }

std::nullopt_t Refuse(std::string* why, std::string text) {
  if (why) *why = std::move(text);
  return std::nullopt;
}

int Seconds(std::chrono::milliseconds ms) { return static_cast<int>((ms.count() + 999) / 1000); }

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
void Resolve(const TRfc2217Address& address, std::chrono::steady_clock::time_point deadline, TAddresses& out) {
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
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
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
int Connect(const addrinfo* list, std::chrono::steady_clock::time_point deadline, int& error) {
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
      if (left.count() <= 0) {
        ::close(fd);
        error = ETIMEDOUT;
        return -1;
      }
      pollfd p{fd, POLLOUT, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), INT_MAX)));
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
    const std::string_view host = rest.substr(1, close - 1);
    if (host.empty() || !std::all_of(host.begin(), host.end(), IsIpv6Char)) {
      return Refuse(why, "[" + std::string(host) + "] is not an IPv6 address");
    }
    address.Host = std::string(host);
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

  TAddresses addresses;
  Resolve(address, deadline, addresses);
  if (addresses.Error == EAI_INPROGRESS) {
    return fail(address.Host + " does not resolve: no answer from the name server within " +
                std::to_string(Seconds(limits.Open)) + " s; check the name server, or give the address");
  }
  if (addresses.Error != 0 || addresses.List == nullptr) {
    return fail(address.Host + " does not resolve (" + ::gai_strerror(addresses.Error) +
                "); check the host name, or give the address");
  }

  int error = 0;
  const int fd = Connect(addresses.List, deadline, error);
  if (fd < 0) {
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

  std::unique_ptr<TRfc2217Device> device(new TRfc2217Device(fd, limits));
  std::string reason;
  if (!device->Negotiate(deadline, where, &reason)) return fail(reason);
  return device;
}

TRfc2217Device::TRfc2217Device(int fd, const TRfc2217Limits& limits) : FFd(fd), FLimits(limits) {}

TRfc2217Device::~TRfc2217Device() {
  if (FFd >= 0) Close();
}

bool TRfc2217Device::Negotiate(TClock::time_point deadline, const std::string& where, std::string* failure) {
  const std::string remedy = "; make it an RFC 2217 port of the terminal server (in ser2net: telnet(rfc2217))";
  if (!Send(FCodec.Start())) {
    *failure = where + " does not speak RFC 2217: it closed the connection" + remedy;
    return false;
  }
  for (;;) {
    Pump();
    if (FCodec.ComPortAgreed()) break;
    if (FCodec.ComPortRefused()) {
      *failure = where + " does not speak RFC 2217: it refused the com-port option" + remedy;
      return false;
    }
    if (FGone) {
      *failure = where + " does not speak RFC 2217: it closed the connection" + remedy;
      return false;
    }
    if (!PollIn(deadline)) {
      *failure = where + " does not speak RFC 2217: no answer to the telnet negotiation within " +
                 std::to_string(Seconds(FLimits.Open)) + " s" + remedy;
      return false;
    }
  }
  // The lines the port watches, and the receive errors its gate reads.
  const uint8_t modemMask = ComPort::ModemCts | ComPort::ModemDsr | ComPort::ModemDeltaCts | ComPort::ModemDeltaDsr;
  const uint8_t lineMask = ComPort::LineOverrun | ComPort::LineParity | ComPort::LineFraming | ComPort::LineBreak;
  if (!Send(TTelnetCodec::ComPortCommand(ComPort::SetModemStateMask, modemMask) +
            TTelnetCodec::ComPortCommand(ComPort::SetLineStateMask, lineMask))) {
    *failure = where + " closed the connection just after the negotiation; try again";
    return false;
  }
  return true;
}

void TRfc2217Device::GoneNow() {
  FGone = true;
  FData.clear();
  FDataStart = 0;
  FErrors = 0;
  FModem = 0;
  FPurgesUnanswered = 0;
}

void TRfc2217Device::Pump() {
  uint8_t buffer[4096];
  while (!FGone) {
    const ssize_t n = ::recv(FFd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0) {
      GoneNow();
      return;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) GoneNow();
      return;
    }
    std::string data;
    std::string reply;
    std::vector<TComPortMessage> messages;
    FCodec.Receive({buffer, static_cast<size_t>(n)}, data, reply, messages);
    if (!reply.empty()) Send(reply);
    // Data and messages in the order they came: the answer to a purge
    // separates the data it threw away from what came after.
    size_t taken = 0;
    const auto take = [&](size_t upTo) {
      if (upTo <= taken) return;
      const bool dropping = FPurgesUnanswered > 0 && TClock::now() - FPurgeSent < FLimits.Purge;
      if (!dropping) {
        FPurgesUnanswered = 0;
        // A full queue overflows as a driver's does: the rest is lost, and
        // the loss is a receive error.
        const size_t room = FQueueLimit > Queued() ? FQueueLimit - Queued() : 0;
        if (upTo - taken > room) FErrors |= CeRxOver;
        FData.append(data, taken, std::min(room, upTo - taken));
      }
      taken = upTo;
    };
    for (const TComPortMessage& message : messages) {
      take(message.At);
      Handle(message);
    }
    take(data.size());
    if (FDataStart > 0 && FDataStart == FData.size()) {
      FData.clear();
      FDataStart = 0;
    }
  }
}

void TRfc2217Device::Handle(const TComPortMessage& message) {
  if (message.Command < ComPort::ServerOffset || message.Value.empty()) return;
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(message.Value[i]); };
  switch (message.Command - ComPort::ServerOffset) {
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
      if ((byte(0) == ComPort::PurgeReceive || byte(0) == ComPort::PurgeBoth) && FPurgesUnanswered > 0) {
        --FPurgesUnanswered;
      }
      break;
    default: break;
  }
}

bool TRfc2217Device::PollIn(TClock::time_point deadline) {
  for (;;) {
    // To the nanosecond: a wait rounded to whole milliseconds would end
    // early, or late.
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - TClock::now()).count();
    if (left <= 0) return false;
    const timespec wait{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
    pollfd p{FFd, POLLIN, 0};
    const int ready = ::ppoll(&p, 1, &wait, nullptr);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

bool TRfc2217Device::Send(const std::string& bytes) {
  size_t sent = 0;
  while (!FGone && sent < bytes.size()) {
    const ssize_t n = ::send(FFd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The send buffer is full: wait for room, with no time limit as the
      // port's writes have none; a dead link ends it by the user timeout.
      // What arrives meanwhile is taken in, so neither side stalls.
      pollfd p{FFd, POLLIN | POLLOUT, 0};
      if (::poll(&p, 1, -1) > 0 && (p.revents & POLLIN) != 0) Pump();
      continue;
    }
    GoneNow();
  }
  return !FGone;
}

bool TRfc2217Device::Setup(uint32_t inQueue, uint32_t) {
  // The server sizes its own queues; ours holds what the port asks for.
  if (inQueue > 0) FQueueLimit = inQueue;
  return !FGone;
}

bool TRfc2217Device::SetTimeouts(const TCommTimeouts&) {
  // Reads here always return at once with what has arrived, and writes
  // have no time limit, which is what the port asks for.
  return !FGone;
}

bool TRfc2217Device::GetState(TCommState& state) {
  state = FState;
  return !FGone;
}

bool TRfc2217Device::SetState(const TCommState& state) {
  if (FGone) return false;
  const uint8_t baud[4] = {static_cast<uint8_t>(state.BaudRate >> 24), static_cast<uint8_t>(state.BaudRate >> 16),
                           static_cast<uint8_t>(state.BaudRate >> 8), static_cast<uint8_t>(state.BaudRate)};
  const uint8_t parity = ParityValue(state.Parity);
  const uint8_t stop = StopValue(state.StopBits);
  const uint8_t flow = FlowValue(state.Flags);
  FAnswers = {};
  // All five in one segment; the server answers each with what is now in
  // force.
  if (!Send(TTelnetCodec::ComPortCommand(ComPort::SetBaudRate, baud) +
            TTelnetCodec::ComPortCommand(ComPort::SetDataSize, state.ByteSize) +
            TTelnetCodec::ComPortCommand(ComPort::SetParity, parity) +
            TTelnetCodec::ComPortCommand(ComPort::SetStopSize, stop) +
            TTelnetCodec::ComPortCommand(ComPort::SetControl, flow)))
    return false;
  const auto deadline = TClock::now() + FLimits.Confirm;
  const auto answered = [&] {
    return FAnswers.BaudRate && FAnswers.DataSize && FAnswers.Parity && FAnswers.StopSize && FAnswers.Flow;
  };
  for (;;) {
    Pump();
    if (answered()) break;
    if (FGone || !PollIn(deadline)) return false;
  }
  // An answer with another value is the server saying what it kept.
  if (*FAnswers.BaudRate != state.BaudRate || *FAnswers.DataSize != state.ByteSize || *FAnswers.Parity != parity ||
      *FAnswers.StopSize != stop || *FAnswers.Flow != flow)
    return false;
  FState = state;
  return true;
}

bool TRfc2217Device::Escape(TEscape function) {
  // Sent without waiting for the answer: the port does not look at the
  // result, and a pseudo-terminal behind the server has no lines to set.
  uint8_t value = 0;
  switch (function) {
    case TEscape::SetRts: value = ComPort::RtsOn; break;
    case TEscape::ClrRts: value = ComPort::RtsOff; break;
    case TEscape::SetDtr: value = ComPort::DtrOn; break;
    case TEscape::ClrDtr: value = ComPort::DtrOff; break;
  }
  return !FGone && Send(TTelnetCodec::ComPortCommand(ComPort::SetControl, value));
}

bool TRfc2217Device::Purge(uint32_t flags) {
  if (FGone) return false;
  const bool receive = (flags & (PurgeRxAbort | PurgeRxClear)) != 0;
  const bool transmit = (flags & (PurgeTxAbort | PurgeTxClear)) != 0;
  if (!receive && !transmit) return true;
  if (receive) {
    Pump();
    FData.clear();
    FDataStart = 0;
  }
  const uint8_t value = receive && transmit ? ComPort::PurgeBoth
                        : receive           ? ComPort::PurgeReceive
                                            : ComPort::PurgeTransmit;
  if (!Send(TTelnetCodec::ComPortCommand(ComPort::PurgeData, value))) return false;
  if (receive) {
    ++FPurgesUnanswered;
    FPurgeSent = TClock::now();
  }
  return true;
}

bool TRfc2217Device::ClearError(uint32_t& errors, TComStat& stat) {
  Pump();
  errors = FErrors;
  FErrors = 0;
  stat = TComStat{};
  stat.cbInQue = static_cast<uint32_t>(Queued());
  return true;
}

bool TRfc2217Device::GetModemStatus(uint32_t& status) {
  Pump();
  // Nothing notified yet: the server has no lines to report (a
  // pseudo-terminal behind it), and the caller's all-present stands.
  if (!FModem) return false;
  status = *FModem & (MsCtsOn | MsDsrOn | MsRingOn | MsRlsdOn);
  return true;
}

TIoStatus TRfc2217Device::Write(const uint8_t* buffer, uint32_t count, uint32_t& written, TCommEvent&) {
  written = 0;
  if (FGone) return TIoStatus::Failed;
  std::string out;
  TTelnetCodec::EncodeData({buffer, count}, out);
  if (!Send(out)) return TIoStatus::Failed;
  written = count;
  return TIoStatus::Completed;
}

TIoStatus TRfc2217Device::Read(uint8_t* buffer, uint32_t count, uint32_t& read, TCommEvent&) {
  Pump();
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
  if (FFd < 0) return true;
  const int result = ::close(FFd);
  FFd = -1;
  FGone = true;
  return result == 0;
}

void TRfc2217Device::WaitForInput(uint32_t ms) {
  const auto deadline = TClock::now() + std::chrono::milliseconds(ms);
  Pump();
  // Telnet commands alone do not end the wait; data does.
  while (!FGone && Queued() == 0) {
    if (!PollIn(deadline)) return;
    Pump();
  }
  // A gone server: sleep the rest, as on a gone local device, so a
  // caller's polling loop does not spin.
  if (FGone) std::this_thread::sleep_until(deadline);
}
