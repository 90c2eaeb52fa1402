#include "uConnectionMonitor.h"

#include "uDeviceQuery.h"

#include <algorithm>
#include <utility>

namespace {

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
  if (state.Unconfirmed == TDeviceProtocol::TProgramStep::None) return {};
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

std::string NotConfirmedText(TDeviceProtocol::TProgramStep step) {
  return std::string("programming not confirmed: ") + UnconfirmedStepText(step);
}

std::string LinkStateText(const TMonitorState& state) {
  switch (state.State) {
    case TLinkState::PortClosed: return "port closed";
    case TLinkState::Connecting: return "connecting to " + state.Detail + "...";
    case TLinkState::Waiting:
      if (state.Unconfirmed != TDeviceProtocol::TProgramStep::None) return "device gone: " + LeftUnconfirmed(state);
      return "waiting for the Corvatch" + LinesDown(state);
    case TLinkState::Asking: return "asking the Corvatch...";
    case TLinkState::Present: return "device present";
    case TLinkState::NoReply: return "no complete reply";
    case TLinkState::Programming: return "programming...";
    case TLinkState::NotConfirmed: return NotConfirmedText(state.Unconfirmed);
    case TLinkState::LinkLost: {
      std::string text = "link lost: " + (state.Detail.empty() ? std::string("the device has gone") : state.Detail);
      if (state.Unconfirmed != TDeviceProtocol::TProgramStep::None) text += "; " + LeftUnconfirmed(state);
      return text + "; reconnecting";
    }
    case TLinkState::OpenFailed: return state.Detail;
  }
  return {};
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

void TConnectionMonitor::Opening() {
  if (!FOptions.Network) return;
  TMonitorState next;
  next.State = TLinkState::Connecting;
  next.Detail = FOptions.Address;
  Set(std::move(next));
}

void TConnectionMonitor::PortChanged(const std::string& failure) {
  FConnected = false;
  FReopening = false;
  FGapMs = ReopenFirstMs;
  TMonitorState next;
  if (FPort.IsOpen()) {
    next.State = TLinkState::Waiting;
  } else if (!failure.empty()) {
    next.State = TLinkState::OpenFailed;
    next.Detail = failure;
  }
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

void TConnectionMonitor::Leave() {
  const bool justLeft = FConnected;
  if (FConnected) {
    FConnected = false;
    FView.ConnectedChanged(false);
  }
  FView.Absent(justLeft);
}

uint32_t TConnectionMonitor::LongestReopenGapMs() const {
  return FOptions.Network ? ReopenMaxNetworkMs : ReopenMaxLocalMs;
}

void TConnectionMonitor::LoseLink() {
  std::string reason = FPort.DeviceFailure();
  Leave();
  FPort.Close();
  FReopening = true;
  FGapMs = ReopenFirstMs;
  FNextTryMicros = FClock.NowMicros() + uint64_t{FGapMs} * 1000;
  TMonitorState next = FState;
  next.State = TLinkState::LinkLost;
  next.Detail = std::move(reason);
  next.LinesKnown = false;
  next.Cts = next.Dsr = false;
  Set(std::move(next));
}

bool TConnectionMonitor::TryReopen() {
  const TMonitorState lost = FState;
  if (FOptions.Network) {
    TMonitorState connecting = lost;
    connecting.State = TLinkState::Connecting;
    connecting.Detail = FOptions.Address;
    Set(std::move(connecting));
  }
  if (FOptions.BeforeReopen) FOptions.BeforeReopen();
  bool opened = false;
  try {
    opened = FPort.Open();
  } catch (const ECommPort&) {
    // Back, but refusing a serial port's settings: not back yet.
    opened = false;
  }
  if (opened) {
    if (FOptions.Reopened) FOptions.Reopened();
    FReopening = false;
    FGapMs = ReopenFirstMs;
    TMonitorState waiting = lost;
    waiting.State = TLinkState::Waiting;
    waiting.Detail.clear();
    Set(std::move(waiting));
    return true;
  }
  FGapMs = std::min(FGapMs * 2, LongestReopenGapMs());
  FNextTryMicros = FClock.NowMicros() + uint64_t{FGapMs} * 1000;
  Set(lost);
  return false;
}

bool TConnectionMonitor::Pass() {
  if (FBusy) return true;
  const TBusy busy(FBusy);
  if (!FPort.IsOpen()) {
    if (!FReopening) return false;
    if (FClock.NowMicros() < FNextTryMicros) return true;
    if (!TryReopen()) return true;
  }
  if (FPort.DeviceGone() || (FOptions.Moved && FOptions.Moved())) {
    LoseLink();
    return true;
  }
  TMonitorState next = FState;
  if (ReadLines(next)) {
    if (!FConnected) {
      next.State = TLinkState::Asking;
      next.Detail.clear();
      next.Unconfirmed = TDeviceProtocol::TProgramStep::None;
      Set(std::move(next));
      FView.Arriving();
      {
        // The pause, the query and any programming share one time budget.
        const TDeviceExchange exchange(FProtocol);
        SleepStoppable(FClock, DeviceQuery::ArrivalDelayMs, FOptions.Stopped);
        const bool complete = DeviceQuery::QueryStatus(FProtocol);
        SetState(complete ? TLinkState::Present : TLinkState::NoReply);
        FView.Answered(complete);
      }
      // Also after a failed query: the device counts as arrived, and no
      // new query goes out until a line drops or the port is opened again.
      FConnected = true;
      FView.ConnectedChanged(true);
    } else {
      Set(std::move(next));
    }
  } else {
    next.State = TLinkState::Waiting;
    next.Detail.clear();
    Set(std::move(next));
    Leave();
  }
  return true;
}

bool TConnectionMonitor::Program(int mode, int format, int pcSpeed, int dataSpeed, int parity) {
  SetState(TLinkState::Programming);
  // A click's programming gets a time budget of its own; within an arrival
  // it shares the arrival's.
  const TDeviceExchange exchange(FProtocol);
  const bool programmed = FProtocol.ApplySettings(mode, format, pcSpeed, dataSpeed, parity);
  TMonitorState next = FState;
  next.State = programmed ? TLinkState::Present : TLinkState::NotConfirmed;
  next.Detail.clear();
  next.Unconfirmed = programmed ? TDeviceProtocol::TProgramStep::None : FProtocol.FUnconfirmed;
  Set(std::move(next));
  return programmed;
}
