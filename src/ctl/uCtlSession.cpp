#include "uCtlSession.h"

#include "uConnectionMonitor.h"
#include "uCtlSystem.h"
#include "uDeviceQuery.h"
#include "uDeviceRelay.h"
#include "uPortNameDisplay.h"
#include "uRfc2217Address.h"
#include "uSimDevice.h"
#include "uTrace.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <utility>

namespace {

// Every target is reached as COM<n> of a platform of its own; a device
// path or "sim" through a mapping of COM1 that only this platform sees, so
// the same rules apply as to CORVATCH_COM1 (absolute paths only, never the
// console).
int TargetNumber(const std::string& target) {
  if (MapsToSimulated(target)) return 1;
  const int n = ComPortNumber(target);
  return n > 0 ? n : 1;
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

const char* Ctl::EventWord(TEvent event) {
  switch (event) {
    case TEvent::Arrived: return "arrived";
    case TEvent::Details: return "details";
    case TEvent::NoAnswer: return "no-answer";
    case TEvent::Programmed: return "programmed";
    case TEvent::NotConfirmed: return "not-confirmed";
    case TEvent::Departed: return "departed";
    case TEvent::Waiting: return "waiting";
    case TEvent::Lost: return "lost";
    case TEvent::Opened: return "opened";
    case TEvent::State: return "state";
  }
  return "";
}

std::string Ctl::CheckTargets(const std::vector<std::string>& targets) {
  std::vector<System::TTargetKey> keys;
  System::TTargetResolver resolver(targets.size() > 1);
  for (const std::string& target : targets) {
    // Taken as a path, an empty name would map COM1 to nothing, and the
    // reason would speak of a variable nobody set.
    if (TrimMapping(target).empty()) return std::string("an empty port name was given: give ") + System::PortKinds();
    System::TTargetKey key;
    if (IsRfc2217Target(target)) {
      // Parsed here, as what the user typed; mapped to COM1 only after.
      std::string why;
      const std::optional<TRfc2217Address> address = ParseRfc2217Target(target, &why);
      // The value may hold a password: it is shown without one.
      if (!address) return "the network port '" + PortNameForDisplay(target) + "' is refused: " + why;
      key.Name = address->Text();
    } else if (std::string refused = resolver.Resolve(target, key); !refused.empty()) {
      return refused;
    }
    for (size_t i = 0; i < keys.size(); ++i) {
      if (!keys[i].Same(key)) continue;
      const std::string shown = PortNameForDisplay(target);
      if (Upper(targets[i]) == Upper(target)) return "'" + shown + "' is given twice; give each port once";
      std::string same = "'";
      same += PortNameForDisplay(targets[i]);
      same += "' and '" + shown + "' are the same port; give it once";
      return same;
    }
    keys.push_back(std::move(key));
  }
  return {};
}

Ctl::TPortSession::TPortSession(std::string target, TTraceLog* trace, const TStopSignal& stop, TProgress progress)
    : FTarget(std::move(target)),
      FLabel(PortNameForDisplay(FTarget)),
      FNumber(TargetNumber(FTarget)),
      FStop(stop),
      FSystemClock(std::make_unique<TSystemClock>()),
      FClock(*FSystemClock) {
  FSystem = System::TargetPlatform(FTarget, [this]() -> std::unique_ptr<TCommDevice> {
    if (!FSim) FSim = std::make_shared<TCorvatchSim>(FClock);
    return OpenSimDevice(FSim, FClock);
  });
  Build(*FSystem, trace, std::move(progress));
}

Ctl::TPortSession::TPortSession(std::string label, TCommPlatform& platform, int number, TClock& clock, TTraceLog* trace,
                                const TStopSignal& stop, TProgress progress)
    : FTarget(std::move(label)), FLabel(PortNameForDisplay(FTarget)), FNumber(number), FStop(stop), FClock(clock) {
  Build(platform, trace, std::move(progress));
}

void Ctl::TPortSession::Build(TCommPlatform& platform, TTraceLog* trace, TProgress progress) {
  FBase = &platform;
  TCommPlatform* used = &platform;
  if (trace != nullptr) {
    FTraced = std::make_unique<TTracePlatform>(platform, *trace, FLabel);
    used = FTraced.get();
  }
  // Ctrl+C must not wait for a reply to run its course (two seconds for a
  // silent device, the whole exchange budget for one that never stops
  // talking), nor for a network port's negotiation.
  FStoppable = StoppablePlatform(*used, [this] { return FStop.Raised(); });
  FPort = std::make_unique<TCommPort>(*FStoppable);
  FProtocol = std::make_unique<TDeviceProtocol>(*FPort, FClock);
  FProgress = std::move(progress);
  FProtocol->SetOnSend([this](const std::string& command) {
    CheckStop();
    if (FProgress) FProgress(FLabel, command);
  });
}

Ctl::TPortSession::~TPortSession() {
  // The port first: its device may be the simulated one.
  FMonitor.reset();
  FProtocol.reset();
  FPort.reset();
}

void Ctl::TPortSession::CheckStop() const {
  if (FStop.Raised()) throw TStopped{};
}

void Ctl::TPortSession::SleepStoppable(uint32_t ms) {
  // On real time, one wait that the stop ends at once.
  if (FSystemClock) {
    if (FStop.Wait(std::chrono::milliseconds(ms))) throw TStopped{};
    return;
  }
  // A clock the caller moves moves only when slept on: in the stop's
  // slices, so that a stop raised meanwhile is seen as soon as on real time.
  ::SleepStoppable(FClock, ms, [this] { return FStop.Raised(); });
}

TConnectionMonitor::TOptions Ctl::TPortSession::Options() const {
  TConnectionMonitor::TOptions options = TConnectionMonitor::PortOptions(*FBase, FNumber);
  // corvatchctl names the port itself, before each of its lines.
  options.Label.clear();
  options.Stopped = [this] { return FStop.Raised(); };
  return options;
}

void Ctl::TPortSession::Loop(TConnectionMonitor& monitor) {
  while (monitor.Pass()) {
    const uint32_t due = monitor.NextPassInMs();
    // Waiting for the device to come back: a change where it appears is
    // looked for every slice, so that it is opened at once.
    if (monitor.Reopening() && monitor.Watch() != nullptr) {
      SleepStoppable(std::min(due, StopSliceMs));
    } else {
      SleepStoppable(due);
    }
  }
}

void Ctl::TPortSession::Judge(const TOutcome& outcome, TPortReport& report) const {
  report.Answered = outcome.Answered();
  report.ProgramAsked = outcome.ProgramAsked;
  report.Programmed = outcome.Kind == TOutcome::TKind::Programmed;
  report.Device = outcome.Device;
  report.ReplyText = outcome.ReplyText;
  report.Problem = OutcomeText(outcome);
  switch (outcome.Kind) {
    case TOutcome::TKind::NoReply: report.Exit = ExitIncomplete; break;
    case TOutcome::TKind::NotConfirmed: report.Exit = ExitNotConfirmed; break;
    case TOutcome::TKind::NoDevice: report.Exit = ExitNoDevice; break;
    case TOutcome::TKind::OpenFailed: report.Exit = ExitCannotOpen; break;
    case TOutcome::TKind::None:
    case TOutcome::TKind::Complete:
    case TOutcome::TKind::Programmed: report.Exit = ExitDone; break;
  }
}

// query and program need nothing of the monitor's news: the outcome tells.
class Ctl::TPortSession::TQuietView final : public TMonitorView {
public:
  void StateChanged(const TMonitorState&) override {}
};

Ctl::TPortReport Ctl::TPortSession::Run(double waitSeconds, const TSettings* settings, bool ignoreLines) {
  TPortReport report;
  report.Port = FLabel;
  FView = std::make_unique<TQuietView>();
  FMonitor = std::make_unique<TConnectionMonitor>(*FPort, *FProtocol, FClock, *FView);
  TConnectionMonitor::TOptions options = Options();
  if (settings != nullptr) options.ProgramOnArrival = *settings;
  options.IgnoreLines = ignoreLines;
  options.OneShot = true;
  options.DeadlineMs = static_cast<uint32_t>(std::llround(waitSeconds * 1000));
  // Asked to wait, a query waits for the port as for its lines.
  options.WaitForPort = waitSeconds > 0;
  options.PauseWhenFoundUp = false;
  FMonitor->SetOptions(std::move(options));
  try {
    FMonitor->Open(FNumber);
  } catch (const ECommPort&) {
    // Said in the outcome.
  }
  // An open that a stop cut short failed because of the stop.
  CheckStop();
  Loop(*FMonitor);
  Judge(FMonitor->LastOutcome(), report);
  // A stop asked for during the last reply is still a stop.
  CheckStop();
  return report;
}

// The watch's side of the connection monitor: says each change in the
// window's words, counts what it sees, and tells the sink.
class Ctl::TPortSession::TWatchView final : public TMonitorView {
public:
  TWatchView(const TPortSession& session, const TEventSink& sink, TPortReport& report)
      : S(session), FSink(sink), R(report) {}

  void StateChanged(const TMonitorState& state) override {
    if (state.PortOpen && !FOpen) Tell(TEvent::Opened, {});
    FOpen = state.PortOpen;
    const std::string text = LinkStateText(state);
    if (text == FSaid) return;
    switch (state.State) {
      case TLinkState::LinkLost:
        if (!FLost) ++R.Counts.Lost;
        FLost = true;
        Say(TEvent::Lost, text);
        break;
      case TLinkState::PortAbsent: Say(TEvent::Waiting, text); break;
      case TLinkState::Asking:
        ++R.Counts.Arrivals;
        Say(TEvent::Arrived, text);
        break;
      case TLinkState::Waiting:
      case TLinkState::Connecting: Say(TEvent::State, text); break;
      // The outcome says these, with the details.
      default: break;
    }
    if (state.State != TLinkState::LinkLost) FLost = false;
  }

  void Outcome(const TOutcome& outcome) override {
    S.Judge(outcome, R);
    if (!outcome.Answered()) {
      ++R.Counts.NoAnswer;
      FSink(TEvent::NoAnswer, R);
      return;
    }
    ++R.Counts.Answered;
    FSink(TEvent::Details, R);
    if (!R.ProgramAsked) return;
    if (R.Programmed) {
      ++R.Counts.Programmed;
      FSink(TEvent::Programmed, R);
      return;
    }
    ++R.Counts.NotConfirmed;
    std::vector<std::string>& units = R.Counts.UnconfirmedUnits;
    if (std::find(units.begin(), units.end(), R.Device.FSerial) == units.end()) units.push_back(R.Device.FSerial);
    FSink(TEvent::NotConfirmed, R);
  }

  void Absent(bool justLeft) override {
    if (justLeft) Tell(TEvent::Departed, {});
  }

private:
  void Say(TEvent event, const std::string& text) {
    FSaid = text;
    Tell(event, text);
  }
  void Tell(TEvent event, const std::string& text) {
    R.Problem = text;
    FSink(event, R);
    R.Problem.clear();
  }

  const TPortSession& S;
  const TEventSink& FSink;
  TPortReport& R;
  std::string FSaid;
  bool FOpen = false;
  bool FLost = false;
};

int Ctl::TPortSession::Watch(const TSettings* settings, const TEventSink& sink, TPortReport& report) {
  report.Port = FLabel;
  // Once stopped, the watch ends with the worst of what it saw.
  const auto worst = [&report] {
    const TWatchCounts& c = report.Counts;
    return c.NotConfirmed > 0 ? ExitNotConfirmed : c.NoAnswer > 0 ? ExitIncomplete : ExitDone;
  };
  FView = std::make_unique<TWatchView>(*this, sink, report);
  FMonitor = std::make_unique<TConnectionMonitor>(*FPort, *FProtocol, FClock, *FView);
  TConnectionMonitor::TOptions options = Options();
  if (settings != nullptr) options.ProgramOnArrival = *settings;
  options.WaitForPort = true;
  FMonitor->SetOptions(std::move(options));
  try {
    FMonitor->Open(FNumber);
    Loop(*FMonitor);
  } catch (const TStopped&) {
    // Stopped while asking or programming a device: said as such.
    if (FMonitor->Exchanging()) throw;
  }
  report.Exit = worst();
  report.Problem.clear();
  return report.Exit;
}

std::string Ctl::TPortSession::StoppedState() const {
  return FMonitor ? FMonitor->StoppedText() : "stopped; the device was not changed";
}
