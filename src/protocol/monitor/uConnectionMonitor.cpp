#include "uConnectionMonitor.h"

#include "uDeviceQuery.h"
#include "uPortWatch.h"

#include <algorithm>
#include <utility>

namespace {

using TStep = TDeviceProtocol::TProgramStep;

// Which of the device's lines are down, for the waiting state.
std::string LinesDown(const TMonitorState& state) {
  if (!state.LinesKnown) return {};
  if (!state.Cts && !state.Dsr) return ": CTS and DSR are down";
  if (!state.Cts) return ": CTS is down";
  if (!state.Dsr) return ": DSR is down";
  return {};
}

// A step left unconfirmed when the device went, said after the state.
std::string LeftUnconfirmed(const TMonitorState& state) {
  if (state.Unconfirmed == TStep::None) return {};
  return std::string("programming was not confirmed (") + UnconfirmedStepText(state.Unconfirmed) + ")";
}

// Marks the monitor busy for a scope: a pass or a programming run never
// starts inside another.
class TBusy {
public:
  explicit TBusy(bool& busy) : FBusy(busy) { FBusy = true; }
  ~TBusy() { FBusy = false; }
  TBusy(const TBusy&) = delete;
  TBusy& operator=(const TBusy&) = delete;

private:
  bool& FBusy;
};

}  // namespace

std::string NotConfirmedText(TStep step) {
  return std::string("programming not confirmed: ") + UnconfirmedStepText(step);
}

std::string LinkStateText(const TMonitorState& state) {
  switch (state.State) {
    case TLinkState::PortClosed: return "port closed";
    case TLinkState::Connecting: return "connecting to " + state.Detail + "...";
    case TLinkState::Waiting:
      if (state.Unconfirmed != TStep::None) return "device gone: " + LeftUnconfirmed(state);
      return "waiting for the Corvatch" + LinesDown(state);
    case TLinkState::Asking: return "asking the Corvatch...";
    case TLinkState::Present: {
      // The data settings in words; a code the tables do not hold is left
      // unsaid (the details show it as it came).
      const std::string settings = SpellDataSettings(state.Detail);
      return settings.empty() ? std::string("device present") : "device present: " + settings;
    }
    case TLinkState::NoReply: return "no complete reply";
    case TLinkState::Programming: return "programming...";
    case TLinkState::NotConfirmed: return NotConfirmedText(state.Unconfirmed);
    case TLinkState::LinkLost: {
      std::string text = "link lost: " + (state.Detail.empty() ? std::string("the device has gone") : state.Detail);
      if (state.Unconfirmed != TStep::None) text += "; " + LeftUnconfirmed(state);
      return text + "; reconnecting";
    }
    case TLinkState::PortAbsent:
      return "waiting for the port" + (state.Detail.empty() ? std::string() : ": " + state.Detail);
    case TLinkState::OpenFailed: return state.Detail;
  }
  return {};
}

std::string OutcomeText(const TOutcome& outcome) {
  using TKind = TOutcome::TKind;
  switch (outcome.Kind) {
    case TKind::None:
    case TKind::Complete:
    case TKind::Programmed: return {};
    case TKind::NoReply:
      // A device that can tell why it failed (a network port whose
      // connection was lost) says so; no remedy about the port applies.
      if (!outcome.Failure.empty()) return "no complete reply to the status query: " + outcome.Failure;
      if (outcome.DeviceWent)
        return "no complete reply to the status query: the device went away (CTS and DSR went down) during the reply";
      return "no complete reply to the status query (is this the right port? was the Corvatch unpowered before it "
             "was plugged in?)";
    case TKind::NotConfirmed: {
      std::string text = NotConfirmedText(outcome.Step);
      if (!outcome.Failure.empty()) {
        text += "; " + outcome.Failure;
      } else if (outcome.DeviceWent) {
        text += "; the device went away (CTS and DSR went down) during programming";
      }
      return text;
    }
    case TKind::NoDevice:
      return outcome.Waited ? "no device: CTS and DSR stayed down for the wait"
                            : "no device: CTS and DSR are down (--wait SECONDS waits for them, --ignore-lines asks "
                              "all the same)";
    case TKind::OpenFailed: return OpenFailureText({}, outcome.Failure);
  }
  return {};
}

std::string OpenFailureText(const std::string& label, const std::string& reason) {
  if (label.empty()) return reason.empty() ? "could not be opened" : reason;
  return reason.empty() ? label + " could not be opened." : label + ": " + reason;
}

std::string SettingsRefusedText(const std::string& what) {
  return "cannot be used as a serial port: it opened, but refused its settings (" + what + "); is its device there?";
}

void SetUpPort(TCommPort& port, int number) {
  port.SetPortNumber(number);
  port.SetBaudRate(DeviceQuery::LineSpeed);
  port.FParity = 'N';
  port.FDataBits = 8;
}

TConnectionMonitor::TConnectionMonitor(TCommPort& port, TDeviceProtocol& protocol, TClock& clock, TMonitorView& view)
    : FPort(port), FProtocol(protocol), FClock(clock), FView(view) {}

TConnectionMonitor::~TConnectionMonitor() = default;

TConnectionMonitor::TOptions TConnectionMonitor::PortOptions(TCommPlatform& platform, int number) {
  TOptions options;
  const TPortInfo info = platform.DescribePort(number);
  options.Label = "COM" + std::to_string(number);
  options.Network = info.Network;
  options.Address = info.Device;
  options.Found = info.Found;
  options.Watch = platform.WatchPort(number);
  // Only a found device may come back under another name; a path or an
  // address is tried as it is, without looking through every device.
  if (info.Found) options.BeforeReopen = [&platform] { platform.RefreshPorts(); };
  return options;
}

void TConnectionMonitor::SetOptions(TOptions options) { FOptions = std::move(options); }

void TConnectionMonitor::Set(TMonitorState state) {
  if (state == FState) return;
  FState = std::move(state);
  FView.StateChanged(FState);
}

void TConnectionMonitor::SetState(TLinkState state, std::string detail) {
  TMonitorState next = FState;
  next.State = state;
  next.Detail = std::move(detail);
  Set(std::move(next));
}

bool TConnectionMonitor::ReadLines(TMonitorState& state) {
  const uint32_t lines = FPort.ModemStatus();
  // A driver that cannot read the lines reports every bit set.
  state.LinesKnown = lines != CommBits::MaxDword;
  state.Cts = (lines & CommBits::MsCtsOn) != 0;
  state.Dsr = (lines & CommBits::MsDsrOn) != 0;
  return state.Cts && state.Dsr;
}

std::optional<std::string> TConnectionMonitor::TryOpen(bool again) {
  if (FOptions.Watch) {
    std::string refusal = FOptions.Watch->Refusal(again);
    if (!refusal.empty()) return refusal;
  }
  if (again && FOptions.BeforeReopen) FOptions.BeforeReopen();
  SetUpPort(FPort, FNumber);
  try {
    if (FPort.Open()) return std::nullopt;
  } catch (const ECommPort& e) {
    // Back, but refusing a serial port's settings: not back yet, unless
    // this is the first open of a port that is not waited for.
    if (!again && !FOptions.WaitForPort) throw;
    return SettingsRefusedText(e.what());
  }
  return FPort.OpenFailure();
}

bool TConnectionMonitor::Open(int number) {
  FNumber = number;
  FConnected = false;
  FReopening = false;
  FFinished = false;
  FOutcome = {};
  FProgrammed = false;
  FPhase = TPhase::Idle;
  FGapMs = ReopenFirstMs;
  FStartMicros = FClock.NowMicros();
  FProtocol.ForgetLastComplete();
  if (FOptions.Network) {
    TMonitorState connecting;
    connecting.State = TLinkState::Connecting;
    connecting.Detail = FOptions.Address;
    Set(std::move(connecting));
  }
  std::optional<std::string> why;
  try {
    why = TryOpen(false);
  } catch (const ECommPort& e) {
    FailOpen(SettingsRefusedText(e.what()));
    throw;
  }
  if (!why) {
    EnterOpen();
    return true;
  }
  if (FOptions.WaitForPort) {
    FReopening = true;
    ScheduleTry();
    TMonitorState absent;
    absent.State = TLinkState::PortAbsent;
    absent.Detail = *why;
    Set(std::move(absent));
    return false;
  }
  FailOpen(std::move(*why));
  return false;
}

void TConnectionMonitor::FailOpen(std::string failure) {
  FOutcome.Kind = TOutcome::TKind::OpenFailed;
  FOutcome.Failure = std::move(failure);
  FFinished = FOptions.OneShot;
  TMonitorState failed;
  failed.State = TLinkState::OpenFailed;
  failed.Detail = OpenFailureText(FOptions.Label, FOutcome.Failure);
  Set(std::move(failed));
}

void TConnectionMonitor::EnterOpen() {
  if (FOptions.Watch) FOptions.Watch->Opened();
  FReopening = false;
  FConnected = false;
  FGapMs = ReopenFirstMs;
  FFirstLook = true;
  // A step left unconfirmed before the device went stays said.
  TMonitorState waiting;
  waiting.Unconfirmed = FState.Unconfirmed;
  waiting.State = TLinkState::Waiting;
  waiting.PortOpen = true;
  ReadLines(waiting);
  Set(std::move(waiting));
}

void TConnectionMonitor::PortChanged(const std::string& failure) {
  FConnected = false;
  FReopening = false;
  FFinished = false;
  FGapMs = ReopenFirstMs;
  FProtocol.ForgetLastComplete();
  TMonitorState next;
  if (FPort.IsOpen()) {
    next.State = TLinkState::Waiting;
    next.PortOpen = true;
  } else if (!failure.empty()) {
    next.State = TLinkState::OpenFailed;
    next.Detail = failure;
  }
  Set(std::move(next));
}

void TConnectionMonitor::Leave() {
  const bool justLeft = FConnected;
  if (FConnected) {
    FConnected = false;
    // What the device said no longer holds: nothing of it is shown for,
    // or programmed into, whatever comes next.
    FProtocol.ForgetLastComplete();
    FView.ConnectedChanged(false);
  }
  FView.Absent(justLeft);
}

uint32_t TConnectionMonitor::LongestReopenGapMs() const {
  return FOptions.Network ? ReopenMaxNetworkMs : ReopenMaxLocalMs;
}

void TConnectionMonitor::ScheduleTry() { FNextTryMicros = FClock.NowMicros() + uint64_t{FGapMs} * 1000; }

bool TConnectionMonitor::DeadlinePassed() const {
  return FClock.NowMicros() - FStartMicros >= uint64_t{FOptions.DeadlineMs} * 1000;
}

void TConnectionMonitor::LoseLink(std::string reason) {
  Leave();
  FPort.Close();
  FReopening = true;
  FGapMs = ReopenFirstMs;
  ScheduleTry();
  TMonitorState next = FState;
  next.State = TLinkState::LinkLost;
  next.Detail = std::move(reason);
  next.PortOpen = false;
  next.LinesKnown = false;
  next.Cts = next.Dsr = false;
  Set(std::move(next));
}

bool TConnectionMonitor::TryReopen() {
  const std::optional<std::string> why = TryOpen(true);
  if (!why) {
    EnterOpen();
    return true;
  }
  FGapMs = std::min(FGapMs * 2, LongestReopenGapMs());
  ScheduleTry();
  // The latest try's reason: said when it changes, not on every try.
  if (!why->empty()) {
    TMonitorState next = FState;
    next.Detail = *why;
    Set(std::move(next));
  }
  return false;
}

uint32_t TConnectionMonitor::NextPassInMs() const {
  constexpr uint32_t interval = DeviceQuery::MonitorIntervalMs;
  if (FPort.IsOpen() || !FReopening) return interval;
  const uint64_t now = FClock.NowMicros();
  if (FNextTryMicros <= now) return 0;
  const uint64_t left = (FNextTryMicros - now + 999) / 1000;
  return static_cast<uint32_t>(std::min<uint64_t>(left, interval));
}

void TConnectionMonitor::Finish(TOutcome outcome) {
  FOutcome = std::move(outcome);
  FFinished = true;
}

bool TConnectionMonitor::Pass() {
  if (FBusy) return true;
  if (FFinished) return false;
  const TBusy busy(FBusy);
  if (!FPort.IsOpen()) {
    if (!FReopening) return false;
    if (FOptions.OneShot && DeadlinePassed()) {
      TOutcome failed;
      failed.Kind = TOutcome::TKind::OpenFailed;
      failed.Failure = FState.Detail;
      Finish(std::move(failed));
      return false;
    }
    // A change where the device appears, or word of a new port, may mean
    // it is back: try at once.
    const bool told = std::exchange(FToldOfArrival, false);
    const bool changed = (FOptions.Watch && FOptions.Watch->Changed()) || told;
    if (!changed && FClock.NowMicros() < FNextTryMicros) return true;
    if (!TryReopen()) return true;
  }
  if (FPort.DeviceGone()) {
    LoseLink(FPort.DeviceFailure());
    return true;
  }
  if (FOptions.Watch) {
    if (std::string moved = FOptions.Watch->Moved(); !moved.empty()) {
      LoseLink(std::move(moved));
      return true;
    }
  }
  TMonitorState next = FState;
  const bool up = ReadLines(next);
  // The read of the lines is where a device pulled out is most often
  // found gone.
  if (FPort.DeviceGone()) {
    LoseLink(FPort.DeviceFailure());
    return true;
  }
  const bool firstLook = FFirstLook;
  FFirstLook = false;
  const bool ask = up || (FOptions.IgnoreLines && firstLook);
  if (ask) {
    if (!FConnected) {
      // A one-shot query finds a device that is up already powered; one
      // told to ignore the lines asks at once.
      const bool pause = !(FOptions.IgnoreLines || (firstLook && !FOptions.PauseWhenFoundUp));
      Arrive(pause, std::move(next));
      return !FFinished;
    }
    Set(std::move(next));
    return true;
  }
  Leave();
  next.State = TLinkState::Waiting;
  next.Detail.clear();
  Set(std::move(next));
  if (FOptions.OneShot && DeadlinePassed()) {
    TOutcome none;
    none.Kind = TOutcome::TKind::NoDevice;
    none.Waited = FOptions.DeadlineMs > 0;
    Finish(std::move(none));
    return false;
  }
  return true;
}

void TConnectionMonitor::Arrive(bool pause, TMonitorState state) {
  state.State = TLinkState::Asking;
  state.Detail.clear();
  state.Unconfirmed = TStep::None;
  Set(std::move(state));
  // Only this arrival's complete replies count.
  FProtocol.ForgetLastComplete();
  TOutcome outcome;
  {
    // The pause, the query and any programming share one time budget.
    const TDeviceExchange exchange(FProtocol);
    FPhase = TPhase::Pausing;
    if (pause) SleepStoppable(FClock, DeviceQuery::ArrivalDelayMs, FOptions.Stopped);
    FPhase = TPhase::Querying;
    const bool complete = DeviceQuery::QueryStatus(FProtocol);
    // Asked for during the reply: the settings are left untouched.
    if (StopAsked(FOptions.Stopped)) throw EStopped{};
    if (complete && FOptions.ProgramOnArrival) {
      outcome = RunProgram(*FOptions.ProgramOnArrival);
    } else {
      outcome.Kind = complete ? TOutcome::TKind::Complete : TOutcome::TKind::NoReply;
      outcome.ProgramAsked = FOptions.ProgramOnArrival.has_value();
      SetState(complete ? TLinkState::Present : TLinkState::NoReply,
               complete ? FProtocol.LastComplete().FDataSettings : std::string());
    }
    FPhase = TPhase::Idle;
  }
  FOutcome = Judge(std::move(outcome), !FOptions.IgnoreLines);
  // Also after a failed query: the device counts as arrived, and no new
  // query goes out until a line drops or the port is opened again.
  FConnected = true;
  if (FOptions.OneShot) FFinished = true;
  FView.Outcome(FOutcome);
  FView.ConnectedChanged(true);
}

TOutcome TConnectionMonitor::RunProgram(const TSettings& settings) {
  FProgrammed = true;
  FPhase = TPhase::Programming;
  SetState(TLinkState::Programming);
  const bool programmed =
      FProtocol.ApplySettings(settings.Mode, settings.Format, settings.PCSpeed, settings.DataSpeed, settings.Parity);
  TOutcome outcome;
  outcome.ProgramAsked = true;
  outcome.Kind = programmed ? TOutcome::TKind::Programmed : TOutcome::TKind::NotConfirmed;
  outcome.Step = programmed ? TStep::None : FProtocol.Unconfirmed();
  TMonitorState next = FState;
  next.State = programmed ? TLinkState::Present : TLinkState::NotConfirmed;
  next.Detail = programmed ? FProtocol.LastComplete().FDataSettings : std::string();
  next.Unconfirmed = outcome.Step;
  Set(std::move(next));
  FPhase = TPhase::Idle;
  return outcome;
}

TOutcome TConnectionMonitor::Judge(TOutcome outcome, bool linesWereUp) {
  // A reply cut short (the device silent or gone mid-line) shows nothing
  // of its own: the details are those of the arrival's last complete one.
  outcome.Device = outcome.Answered() ? FProtocol.LastComplete() : TDeviceStatus{};
  outcome.ReplyText = FProtocol.ReplyText();
  const bool failed = outcome.Kind == TOutcome::TKind::NoReply || outcome.Kind == TOutcome::TKind::NotConfirmed;
  if (!failed) return outcome;
  outcome.Failure = FPort.DeviceFailure();
  outcome.End = FPort.DeviceEnd();
  // Lines up before and down now: the device was unplugged or unpowered
  // during the exchange, which no remedy about the port would mend.
  outcome.DeviceWent = linesWereUp && FPort.IsOpen() && (FPort.DeviceGone() || !(FPort.CTS() && FPort.DSR()));
  return outcome;
}

std::optional<TOutcome> TConnectionMonitor::Program(const TSettings& settings) {
  if (FBusy) return std::nullopt;
  const TBusy busy(FBusy);
  TOutcome outcome;
  {
    // A click's programming gets a time budget of its own.
    const TDeviceExchange exchange(FProtocol);
    outcome = RunProgram(settings);
  }
  FOutcome = Judge(std::move(outcome), FConnected);
  FView.Outcome(FOutcome);
  return FOutcome;
}

std::string TConnectionMonitor::StoppedText() const {
  switch (FPhase) {
    case TPhase::Programming:
      return "stopped while programming: the device may hold some of the new settings and not others; query it "
             "before use";
    case TPhase::Querying: return "stopped during the status query: the device's settings were not changed";
    case TPhase::Pausing:
    case TPhase::Idle: break;
  }
  return FProgrammed ? "stopped; the device was programmed before" : "stopped; the device was not changed";
}
