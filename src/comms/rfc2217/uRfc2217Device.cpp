#include "uRfc2217Device.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>

using namespace CommBits;

namespace {

int Seconds(std::chrono::milliseconds ms) { return static_cast<int>((ms.count() + 999) / 1000); }

// The most one turn takes from the socket, whatever the limits say.
constexpr size_t MaxTurnBytes = TRfc2217Pump::MaxTurnBytes;
// The data kept, while opening, for the server's own words on a close.
constexpr size_t HeardBytes = 160;
// How long a close waits for the server to take what is owed to it.
constexpr std::chrono::milliseconds CloseFlush{100};

// The words for a connection lost as the socket reported it.
std::string LostText(const TNetIo& io) {
  switch (io.Kind) {
    case TNetIo::TKind::Reset: return "connection lost: the server reset it";
    case TNetIo::TKind::Closed: return "connection lost: the server closed it";
    case TNetIo::TKind::DeadLink: return "connection lost: the link stopped carrying anything";
    default: return "connection lost: " + io.Detail;
  }
}

// Whether what a server said while the port was being opened is that
// somebody else holds its port (ser2net: "Port already in use").
bool SaysPortIsHeld(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text.find("in use") != std::string::npos || text.find("busy") != std::string::npos;
}

// Not the device, nor the server's set-up: somebody else has the port.
std::string HeldReason(const std::string& heard) {
  return "the terminal server holds the port for another connection (another user or program is connected to "
         "it); it said \"" +
         heard + "\"; end that connection, or try again once it has ended";
}

// The longest run of sequences the port owes at once: the five settings
// of a SetState, every value byte doubled.
size_t LongestOwed() {
  const uint8_t escapes[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  return TTelnetCodec::ComPortCommand(ComPort::SetBaudRate, escapes).size() +
         4 * TTelnetCodec::ComPortCommand(ComPort::SetDataSize, 0xFF).size();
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

std::string Rfc2217LimitsProblem(const TRfc2217Limits& limits) {
  const auto positive = [](auto span, const char* name) -> std::string {
    if (span.count() > 0) return {};
    return std::string("the ") + name + " time is " + std::to_string(span.count()) + "; give a time above zero";
  };
  for (const std::string& problem :
       {positive(limits.Open, "opening"), positive(limits.Confirm, "confirmation"),
        positive(limits.PurgeAnswer, "purge answer"), positive(limits.DeadLink, "dead-link")}) {
    if (!problem.empty()) return problem;
  }
  if (limits.TurnBytes == 0 || limits.TurnBytes > MaxTurnBytes) {
    return "the turn size is " + std::to_string(limits.TurnBytes) + " bytes; give 1 to " + std::to_string(MaxTurnBytes);
  }
  if (limits.Outbox < LongestOwed()) {
    return "the outbox holds " + std::to_string(limits.Outbox) + " bytes, less than the " +
           std::to_string(LongestOwed()) + " the settings take as telnet sequences";
  }
  return {};
}

std::unique_ptr<TRfc2217Device> TRfc2217Device::Open(TNetwork& network, TClock& clock, const TRfc2217Address& address,
                                                     std::string* failure, const TRfc2217Limits& limits) {
  const auto fail = [failure](std::string text) -> std::unique_ptr<TRfc2217Device> {
    if (failure) *failure = std::move(text);
    return nullptr;
  };
  if (failure) failure->clear();
  if (const std::string problem = Rfc2217LimitsProblem(limits); !problem.empty()) {
    return fail("the network port's limits are refused: " + problem);
  }
  const TMoment deadline =
      clock.NowMicros() +
      static_cast<TMoment>(std::chrono::duration_cast<std::chrono::microseconds>(limits.Open).count());
  const std::string where = address.HostPort();
  TNetConnect reached = network.Connect(address, limits.Open, limits.DeadLink, limits.Stopped);
  using TFailure = TNetConnect::TFailure;
  switch (reached.Failure) {
    case TFailure::None: break;
    case TFailure::Stopped: return fail("stopped while reaching " + where);
    case TFailure::NameTimedOut:
      return fail(address.Host + " does not resolve: no answer from the name server within " +
                  std::to_string(Seconds(limits.Open)) + " s; check the name server, or give the address");
    case TFailure::NameUnknown:
      return fail(address.Host + " does not resolve (" + reached.Detail +
                  "); check the host name, or give the address");
    case TFailure::Refused:
      return fail("cannot reach " + where + ": connection refused; is the terminal server running?");
    case TFailure::TimedOut:
      return fail("cannot reach " + where + ": no answer within " + std::to_string(Seconds(limits.Open)) +
                  " s; check the address, the network and any firewall between");
    case TFailure::Other:
      return fail("cannot reach " + where + ": " + reached.Detail + "; check the address and the network");
  }
  if (!reached.Socket) return fail("cannot reach " + where + "; check the address and the network");

  std::unique_ptr<TRfc2217Device> device(new TRfc2217Device(std::move(reached.Socket), clock, where, limits));
  std::string reason;
  if (!device->Negotiate(deadline, &reason)) return fail(reason);
  return device;
}

std::unique_ptr<TRfc2217Device> OpenRfc2217Device(TNetwork& network, const TRfc2217Address& address,
                                                  std::string* failure, const TRfc2217Limits& limits) {
  static TSystemClock clock;
  return TRfc2217Device::Open(network, clock, address, failure, limits);
}

TRfc2217Device::TRfc2217Device(std::unique_ptr<TNetSocket> socket, TClock& clock, std::string where,
                               const TRfc2217Limits& limits)
    : FClock(clock),
      FWhere(std::move(where)),
      FLimits(limits),
      FPump(std::move(socket), clock, {limits.Outbox, limits.TurnBytes, limits.Stopped}, *this) {}

TRfc2217Device::~TRfc2217Device() {
  if (FPump.HasSocket()) Close();
}

bool TRfc2217Device::Negotiate(TMoment deadline, std::string* failure) {
  const std::string remedy = "; make it an RFC 2217 port of the terminal server (in ser2net: telnet(rfc2217))";
  using Telnet::OptBinary;
  const auto settled = [this] {
    const TTelnetCodec& codec = FPump.Codec();
    return codec.ComPortRefused() || (codec.ComPortAgreed() && codec.Local(OptBinary) != TTelnetCodec::TOption::Asked &&
                                      codec.Remote(OptBinary) != TTelnetCodec::TOption::Asked);
  };
  const bool done = FPump.Owe(FPump.Codec().Start()) && FPump.TurnUntil(deadline, settled);
  // A server whose port another connection holds agrees to everything,
  // says so and closes: what came with its answers tells.
  if (done) FPump.TakeIn();
  const std::string heard = HeardText();
  if (SaysPortIsHeld(heard)) {
    *failure = FWhere + ": " + HeldReason(heard);
    return false;
  }
  if (FPump.Ended() && !Stopped()) {
    *failure = FWhere + ": " + FGoneReason + " during the telnet negotiation";
    // Dropped here (the server took nothing): no more to say.
    if (FPump.End() != TRfc2217Pump::TEnd::Lost) return false;
    // A server that resets a connection it will not serve may lose its
    // words with it (the reset drops what it had not sent yet).
    *failure += heard.empty() ? ": another connection may hold the port (end it, or try again once it has ended), "
                                "or it is not an RFC 2217 port of the terminal server (in ser2net: telnet(rfc2217))"
                              : remedy;
    return false;
  }
  if (!done) {
    if (Stopped()) {
      *failure = "stopped while negotiating with " + FWhere;
    } else {
      *failure = FWhere + " does not speak RFC 2217: no answer to the telnet negotiation within " +
                 std::to_string(Seconds(FLimits.Open)) + " s" + remedy;
    }
    return false;
  }
  const TTelnetCodec& codec = FPump.Codec();
  if (codec.ComPortRefused()) {
    *failure = FWhere + " does not speak RFC 2217: it refused the com-port option" + remedy;
    return false;
  }
  // Without binary transmission a server may send CR as CR NUL and take
  // 0xFF or CR differently: the device's bytes would not pass unchanged.
  if (codec.Local(OptBinary) != TTelnetCodec::TOption::Yes || codec.Remote(OptBinary) != TTelnetCodec::TOption::Yes) {
    const char* way = codec.Remote(OptBinary) != TTelnetCodec::TOption::Yes ? "from it" : "to it";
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
  if (!FPump.Owe(TTelnetCodec::ComPortCommand(ComPort::PurgeData, ComPort::PurgeReceive) +
                 TTelnetCodec::ComPortCommand(ComPort::SetModemStateMask, modemMask) +
                 TTelnetCodec::ComPortCommand(ComPort::SetLineStateMask, lineMask))) {
    *failure = FWhere + ": " + FGoneReason;
    return false;
  }
  FPump.Turn(Now());
  return true;
}

void TRfc2217Device::Ended() {
  if (FPump.End() == TRfc2217Pump::TEnd::Lost) {
    FGoneReason = LostText(FPump.Loss());
  } else {
    FGoneReason = "connection dropped: the server stopped taking what it was sent, with more than " +
                  std::to_string(FLimits.Outbox / 1024) +
                  " KiB owed to it (a server that keeps asking without reading is "
                  "not served)";
  }
  if (FOpening) {
    const std::string heard = HeardText();
    if (!heard.empty() && SaysPortIsHeld(heard)) {
      FGoneReason = HeldReason(heard);
    } else if (!heard.empty()) {
      FGoneReason += "; it said \"" + heard + "\"";
    }
  }
  FModem = 0;
  FPurgeAwaited = false;
  FPurgeAnswersDue = 0;
}

TDeviceEnd TRfc2217Device::EndKind() const {
  if (!Gone()) return TDeviceEnd::None;
  switch (FPump.End()) {
    case TRfc2217Pump::TEnd::Lost:
      switch (FPump.Loss().Kind) {
        case TNetIo::TKind::Closed: return TDeviceEnd::ServerClosed;
        case TNetIo::TKind::Reset: return TDeviceEnd::ServerReset;
        case TNetIo::TKind::DeadLink: return TDeviceEnd::DeadLink;
        default: return TDeviceEnd::Failed;
      }
    case TRfc2217Pump::TEnd::Overfull: return TDeviceEnd::Failed;
    case TRfc2217Pump::TEnd::Closed:
    case TRfc2217Pump::TEnd::None: break;
  }
  return TDeviceEnd::None;
}

bool TRfc2217Device::Fail(std::string reason) {
  FFailure = std::move(reason);
  return false;
}

std::string TRfc2217Device::LastFailure() const { return Gone() ? FGoneReason : FFailure; }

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

void TRfc2217Device::Arrived(const std::string& data, const std::vector<TComPortMessage>& messages) {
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
    if (FPump.Ended()) return;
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
  const size_t room = Room();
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
  // The answer to the oldest command of its kind still unanswered: it
  // counts only when that command is the last one sent.
  const auto answer = [this](TSetting setting, uint32_t value) {
    if (FAnswersDue[setting] == 0) return;  // nothing asked: the server's own notice
    if (--FAnswersDue[setting] == 0) FAnswers[setting] = value;
  };
  switch (code) {
    case ComPort::SetBaudRate:
      if (message.Value.size() >= 4) {
        answer(Baud, uint32_t{byte(0)} << 24 | uint32_t{byte(1)} << 16 | uint32_t{byte(2)} << 8 | byte(3));
      }
      break;
    case ComPort::SetDataSize: answer(DataSize, byte(0)); break;
    case ComPort::SetParity: answer(Parity, byte(0)); break;
    case ComPort::SetStopSize: answer(StopSize, byte(0)); break;
    case ComPort::SetControl:
      // The same code answers DTR, RTS and break; only flow control is
      // waited for.
      if (IsFlowValue(byte(0))) answer(Flow, byte(0));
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
  if (FPump.Ended()) return Fail(FGoneReason);
  // The server sizes its own queues; ours holds what the port asks for.
  if (inQueue > 0) FQueueLimit = inQueue;
  return true;
}

bool TRfc2217Device::SetTimeouts(const TCommTimeouts&) {
  FFailure.clear();
  FRemark.clear();
  // Reads here always return at once with what has arrived, which is what
  // the port asks for; writes wait for the server to take them, within
  // their bound.
  if (FPump.Ended()) return Fail(FGoneReason);
  return true;
}

bool TRfc2217Device::GetState(TCommState& state) {
  FFailure.clear();
  FRemark.clear();
  state = FState;
  if (FPump.Ended()) return Fail(FGoneReason);
  return true;
}

bool TRfc2217Device::SetState(const TCommState& state) {
  FFailure.clear();
  FRemark.clear();
  if (FPump.Ended()) return Fail(FGoneReason);
  const uint8_t baud[4] = {static_cast<uint8_t>(state.BaudRate >> 24), static_cast<uint8_t>(state.BaudRate >> 16),
                           static_cast<uint8_t>(state.BaudRate >> 8), static_cast<uint8_t>(state.BaudRate)};
  const uint8_t parity = ParityValue(state.Parity);
  const uint8_t stop = StopValue(state.StopBits);
  const uint8_t flow = FlowValue(state.Flags);
  for (int setting = 0; setting < Settings; ++setting) {
    FAnswers[setting].reset();
    ++FAnswersDue[setting];
  }
  // All five in one segment; the server answers each with what is now in
  // force.
  if (!FPump.Owe(TTelnetCodec::ComPortCommand(ComPort::SetBaudRate, baud) +
                 TTelnetCodec::ComPortCommand(ComPort::SetDataSize, state.ByteSize) +
                 TTelnetCodec::ComPortCommand(ComPort::SetParity, parity) +
                 TTelnetCodec::ComPortCommand(ComPort::SetStopSize, stop) +
                 TTelnetCodec::ComPortCommand(ComPort::SetControl, flow)))
    return Fail(FGoneReason);
  const auto answered = [&] {
    return std::all_of(std::begin(FAnswers), std::end(FAnswers), [](const auto& a) { return a.has_value(); });
  };
  // The answers may sit behind a full receive queue's worth of data: read
  // on, as a driver's queue overflows.
  const bool done = FPump.TurnUntil(After(FLimits.Confirm), answered, true);
  if (!done) {
    if (FPump.Ended()) return Fail(FGoneReason);
    if (Stopped()) return Fail("stopped while waiting for the server to confirm the settings");
    std::string missing;
    const char* names[Settings] = {"speed", "data bits", "parity", "stop bits", "flow control"};
    for (int setting = 0; setting < Settings; ++setting) {
      if (FAnswers[setting]) continue;
      missing += missing.empty() ? "" : ", ";
      missing += names[setting];
    }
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
  compare(state.BaudRate, *FAnswers[Baud], "speed");
  compare(state.ByteSize, *FAnswers[DataSize], "data bits");
  compare(parity, *FAnswers[Parity], "parity code");
  compare(stop, *FAnswers[StopSize], "stop bits code");
  compare(flow, *FAnswers[Flow], "flow control code");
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
  if (FPump.Ended()) return Fail(FGoneReason);
  // Sent without waiting for the answer: the port does not look at the
  // result, and a pseudo-terminal behind the server has no lines to set.
  uint8_t value = 0;
  switch (function) {
    case TEscape::SetRts: value = ComPort::RtsOn; break;
    case TEscape::ClrRts: value = ComPort::RtsOff; break;
    case TEscape::SetDtr: value = ComPort::DtrOn; break;
    case TEscape::ClrDtr: value = ComPort::DtrOff; break;
  }
  if (!FPump.Owe(TTelnetCodec::ComPortCommand(ComPort::SetControl, value))) return Fail(FGoneReason);
  FPump.Turn(Now());
  return !FPump.Ended() || Fail(FGoneReason);
}

bool TRfc2217Device::Purge(uint32_t flags) {
  FFailure.clear();
  FRemark.clear();
  const bool receive = (flags & (PurgeRxAbort | PurgeRxClear)) != 0;
  const bool transmit = (flags & (PurgeTxAbort | PurgeTxClear)) != 0;
  if (FPump.Ended()) {
    // Nobody reads what came before the end: the loss shows from now on.
    if (receive) {
      FData.clear();
      FDataStart = 0;
      FLossShown = true;
    }
    return Fail(FGoneReason);
  }
  if (!receive && !transmit) return true;
  size_t dropped = 0;
  size_t unsent = 0;
  if (receive) {
    FPump.TakeIn();
    dropped = Queued();
    FData.clear();
    FDataStart = 0;
  }
  // Written data not yet sent goes; what is owed to the server stays.
  if (transmit) unsent = FPump.DropUnsentData();
  const std::string unsentRemark =
      unsent > 0 ? std::to_string(unsent) + " bytes of written data dropped before they were sent" : "";
  const auto withUnsent = [&unsentRemark](std::string remark) {
    if (unsentRemark.empty()) return remark;
    return remark.empty() ? unsentRemark : remark + "; " + unsentRemark;
  };
  const uint8_t value = receive && transmit ? ComPort::PurgeBoth
                        : receive           ? ComPort::PurgeReceive
                                            : ComPort::PurgeTransmit;
  if (!FPump.Owe(TTelnetCodec::ComPortCommand(ComPort::PurgeData, value))) return Fail(FGoneReason);
  if (receive) ++FPurgeAnswersDue;
  if (!receive || FPurgeAnswers != TKnown::Yes) {
    // Nothing is dropped that the server will not delimit.
    FPump.Turn(Now());
    FRemark = withUnsent(dropped > 0 ? std::to_string(dropped) + " bytes dropped from the receive queue" : "");
    return !FPump.Ended() || Fail(FGoneReason);
  }
  // What the server sent before it carried the purge out is dropped, up to
  // its answer, for a short time at most.
  FPurgeAwaited = true;
  FDropped = 0;
  const bool answered = FPump.TurnUntil(
      After(FLimits.PurgeAnswer), [this] { return !FPurgeAwaited; }, true);
  FPurgeAwaited = false;
  std::string remark;
  if (dropped + FDropped > 0) {
    remark = std::to_string(dropped + FDropped) + " bytes dropped (" + std::to_string(FDropped) +
             " sent by the server before it purged)";
  }
  if (!answered && !FPump.Ended() && !Stopped()) {
    // Late or never: later data is kept rather than lost.
    FPurgeAnswers = TKnown::No;
    remark += std::string(remark.empty() ? "" : "; ") + "no answer to the purge within " +
              std::to_string(FLimits.PurgeAnswer.count()) + " ms: data is no longer dropped after purges";
  }
  FRemark = withUnsent(remark);
  return !FPump.Ended() || Fail(FGoneReason);
}

bool TRfc2217Device::ClearError(uint32_t& errors, TComStat& stat) {
  FFailure.clear();
  FRemark.clear();
  FPump.TakeIn();
  errors = FErrors;
  FErrors = 0;
  stat = TComStat{};
  stat.cbInQue = static_cast<uint32_t>(Queued());
  stat.cbOutQue = static_cast<uint32_t>(FPump.Owed());
  return true;
}

bool TRfc2217Device::GetModemStatus(uint32_t& status) {
  FFailure.clear();
  FRemark.clear();
  FPump.TakeIn();
  // Whoever looks at the lines is told of the loss, read or not.
  if (FPump.Ended()) FLossShown = true;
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
  if (FPump.Ended()) {
    FFailure = FGoneReason;
    return TIoStatus::Failed;
  }
  // Appended a piece at a time, whole sequences each, while the outbox is
  // under half full: the other half is for answers. The write waits for
  // the server to take data, but not for one that takes nothing for the
  // confirmation time, and never past the dead-link time in all.
  const TMoment last = After(FLimits.DeadLink);
  TMoment stall = After(FLimits.Confirm);
  const size_t half = FLimits.Outbox / 2;
  std::string piece;
  while (written < count) {
    // A piece that fits the room left, never more than a turn's worth; one
    // rich in 0xFF (two bytes each on the wire) is cut to half the room.
    const size_t room = half > FPump.Owed() ? half - FPump.Owed() : 0;
    uint32_t size = static_cast<uint32_t>(std::min<size_t>({count - written, FLimits.TurnBytes, room}));
    piece.clear();
    TTelnetCodec::EncodeData({buffer + written, size}, piece);
    if (piece.size() > room) {
      size = static_cast<uint32_t>(room / 2);
      piece.clear();
      TTelnetCodec::EncodeData({buffer + written, size}, piece);
    }
    if (size > 0) {
      if (!FPump.Owe(piece, true)) break;
      written += size;
      continue;
    }
    const size_t owed = FPump.Owed();
    const TMoment deadline = std::min(stall, last);
    if (FPump.Ended() || Stopped() || Now() >= deadline) break;
    FPump.Turn(deadline);
    if (FPump.Owed() < owed) stall = After(FLimits.Confirm);
  }
  FPump.Turn(Now());
  if (FPump.Ended()) {
    FFailure = FGoneReason;
    return written > 0 ? TIoStatus::Completed : TIoStatus::Failed;
  }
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
  FPump.TakeIn();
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
  if (!FPump.HasSocket()) return true;
  // What is owed goes out if the server takes it soon.
  const bool closed = FPump.Close(After(CloseFlush));
  if (FPump.End() == TRfc2217Pump::TEnd::Closed) FGoneReason = "closed";
  FLossShown = true;
  return closed;
}

void TRfc2217Device::WaitForInput(uint32_t ms) {
  FFailure.clear();
  FRemark.clear();
  const TMoment deadline = After(std::chrono::milliseconds(ms));
  // Telnet commands alone do not end the wait; data does.
  FPump.TurnUntil(deadline, [this] { return Queued() > 0; });
  if (Queued() > 0) return;
  // A gone server: sleep the rest, as on a gone local device, so a
  // caller's polling loop does not spin.
  const TMoment slice = FLimits.Stopped ? TMoment{StopSliceMs} * 1000 : deadline;
  for (TMoment now = Now(); FPump.Ended() && !Stopped() && now < deadline; now = Now()) {
    FClock.SleepMicros(std::min(deadline - now, slice));
  }
}
