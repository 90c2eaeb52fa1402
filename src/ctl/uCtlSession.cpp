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

namespace {

// After a watched path appears, its device may still refuse to open for a
// moment (the system sets its owner and mode just after making it): so
// many looks are given to it before the refusal counts.
constexpr int OpenLooksAfterAppearing = 8;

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
      return "'" + PortNameForDisplay(targets[i]) + "' and '" + shown + "' are the same port; give it once";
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
      FPath(System::DevicePath(FTarget)),
      FSystemClock(std::make_unique<TSystemClock>()),
      FClock(*FSystemClock) {
  FSystem = System::TargetPlatform(FTarget, [this]() -> std::unique_ptr<TCommDevice> {
    if (!FSim) FSim = std::make_shared<TCorvatchSim>(FClock);
    return OpenSimDevice(FSim, FClock);
  });
  Build(*FSystem, trace, std::move(progress));
}

Ctl::TPortSession::TPortSession(std::string label, TCommPlatform& platform, int number, TClock& clock, TTraceLog* trace,
                                const TStopSignal& stop, TProgress progress, std::string path)
    : FTarget(std::move(label)),
      FLabel(PortNameForDisplay(FTarget)),
      FNumber(number),
      FStop(stop),
      FPath(std::move(path)),
      FClock(clock) {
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
  FProtocol->FOnSend = [this, progress = std::move(progress)](const std::string& command) {
    CheckStop();
    if (FPhase.load() == TPhase::Idle && command == DeviceQuery::StatusQuery) FPhase = TPhase::Querying;
    if (progress) progress(FLabel, command);
  };
}

Ctl::TPortSession::~TPortSession() {
  // The port first: its device may be the simulated one.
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
  // A clock the caller moves moves only when slept on: in short steps, so
  // that a stop raised meanwhile is seen as soon as on real time.
  constexpr uint32_t Step = 20;
  const uint64_t until = FClock.NowMicros() + uint64_t{ms} * 1000;
  for (;;) {
    CheckStop();
    const uint64_t now = FClock.NowMicros();
    if (now >= until) return;
    FClock.SleepMicros(std::min<uint64_t>(until - now, Step * 1000));
  }
}

bool Ctl::TPortSession::Open(TPortReport& report) {
  report.Port = FLabel;
  try {
    SetUpPort(*FPort, FNumber);
    if (FPort->Open()) {
      FOpenedDevice = FPath.empty() ? 0 : System::DeviceNumber(FPath);
      return true;
    }
    report.Problem = FPort->OpenFailure().empty() ? "could not be opened" : FPort->OpenFailure();
  } catch (const ECommPort& e) {
    report.Problem = SettingsRefusedText(e.what());
  }
  // An open that a stop cut short failed because of the stop.
  CheckStop();
  report.Exit = ExitCannotOpen;
  return false;
}

bool Ctl::TPortSession::OpenWhenThere(TPortReport& report, const TEventSink& sink) {
  bool waited = false;
  int looksLeft = OpenLooksAfterAppearing;
  for (;;) {
    if (Open(report)) {
      report.Exit = ExitDone;
      report.Problem.clear();
      if (waited) sink(TEvent::Opened, report);
      return true;
    }
    if (FPath.empty()) return false;
    if (System::Missing(FPath)) {
      looksLeft = OpenLooksAfterAppearing;
      if (!waited) {
        waited = true;
        report.Problem = "nothing is at " + PortNameForDisplay(FPath) + " yet";
        sink(TEvent::Waiting, report);
      }
    } else if (!waited || --looksLeft <= 0) {
      return false;  // there, and refused: the reason stands
    }
    SleepStoppable(static_cast<uint32_t>(DeviceQuery::MonitorIntervalMs));
  }
}

bool Ctl::TPortSession::DeviceLeftPath() const {
  if (FPath.empty()) return false;
  if (System::Missing(FPath)) return true;
  // Something else there now: a new terminal made at the same link.
  const uint64_t now = System::DeviceNumber(FPath);
  return FOpenedDevice != 0 && now != 0 && now != FOpenedDevice;
}

bool Ctl::TPortSession::LinesUp() { return FPort->CTS() && FPort->DSR(); }

void Ctl::TPortSession::Arrival(bool settle, const TSettings* settings, TPortReport& report, bool linesUp) {
  // The settle, the query and any programming share one time budget, as
  // an arrival in the window does.
  const TDeviceExchange exchange(*FProtocol);
  if (settle) SleepStoppable(DeviceQuery::ArrivalDelayMs);
  FPhase = TPhase::Querying;
  // Only this arrival's complete replies count.
  FProtocol->FLastComplete = {};
  report.Answered = DeviceQuery::QueryStatus(*FProtocol);
  CheckStop();  // asked for during the reply: the settings are untouched
  report.ProgramAsked = settings != nullptr;
  report.Programmed = false;
  if (report.Answered && settings != nullptr) {
    FPhase = TPhase::Programming;
    FProgrammingStarted = true;
    report.Programmed = FProtocol->ApplySettings(settings->Mode, settings->Format, settings->PCSpeed,
                                                 settings->DataSpeed, settings->Parity);
  }
  FPhase = TPhase::Idle;
  Judge(report, linesUp);
}

void Ctl::TPortSession::Judge(TPortReport& report, bool linesUp) {
  // A reply cut short (the device silent or gone mid-line) shows nothing
  // of its own: the details are those of the last complete reply.
  report.Device = report.Answered ? FProtocol->FLastComplete : TDeviceStatus{};
  report.ReplyText = FProtocol->FReplyText;
  report.Exit = ExitDone;
  report.Problem.clear();
  const bool failed = !report.Answered || (report.ProgramAsked && !report.Programmed);
  // Lines up before and down now: the device was unplugged or unpowered
  // during the exchange, which no remedy about the port would mend.
  const bool gone = failed && linesUp && (FPort->DeviceGone() || !LinesUp());
  // A device that can tell why it failed (a network port whose connection
  // was lost) says so; no remedy about the port or the Corvatch applies.
  const std::string deviceFailure = failed ? FPort->DeviceFailure() : std::string();
  if (!report.Answered) {
    report.Exit = ExitIncomplete;
    report.Problem = !deviceFailure.empty() ? "no complete reply to the status query: " + deviceFailure
                     : gone ? "no complete reply to the status query: the device went away (CTS and DSR went down) "
                              "during the reply"
                            : "no complete reply to the status query (is this the right port? was the Corvatch "
                              "unpowered before it was plugged in?)";
  } else if (report.ProgramAsked && !report.Programmed) {
    report.Exit = ExitNotConfirmed;
    report.Problem = NotConfirmedText(FProtocol->FUnconfirmed);
    if (!deviceFailure.empty()) {
      report.Problem += "; " + deviceFailure;
    } else if (gone) {
      report.Problem += "; the device went away (CTS and DSR went down) during programming";
    }
  }
}

Ctl::TPortReport Ctl::TPortSession::Run(double waitSeconds, const TSettings* settings, bool ignoreLines) {
  TPortReport report;
  if (!Open(report)) return report;
  bool settle = false;
  if (!ignoreLines && !LinesUp()) {
    const uint64_t until = FClock.NowMicros() + static_cast<uint64_t>(std::llround(waitSeconds * 1e6));
    while (!LinesUp()) {
      if (FClock.NowMicros() >= until) {
        report.Exit = ExitNoDevice;
        report.Problem = waitSeconds > 0 ? "no device: CTS and DSR stayed down for the wait"
                                         : "no device: CTS and DSR are down (--wait SECONDS waits for them, "
                                           "--ignore-lines asks all the same)";
        return report;
      }
      SleepStoppable(static_cast<uint32_t>(DeviceQuery::MonitorIntervalMs));
    }
    settle = true;  // the device came during the wait: let it power up
  }
  Arrival(settle, settings, report, !ignoreLines);
  // A stop asked for during the last reply is still a stop.
  CheckStop();
  return report;
}

// The watch's side of the connection monitor: counts what it sees, asks
// for the programming, and tells the sink.
class Ctl::TPortSession::TWatchView final : public TMonitorView {
public:
  TWatchView(TPortSession& session, const TSettings* settings, const TEventSink& sink, TPortReport& report)
      : S(session), FSettings(settings), FSink(sink), R(report) {}

  void Attach(TConnectionMonitor& monitor) { FMonitor = &monitor; }

  void StateChanged(const TMonitorState& state) override {
    const bool lost = state.State == TLinkState::LinkLost || state.State == TLinkState::Connecting;
    if (state.State == TLinkState::LinkLost && !FLost) {
      FLost = true;
      ++R.Counts.Lost;
      R.Problem = LinkStateText(state);
      FSink(TEvent::Lost, R);
    } else if (FLost && !lost) {
      FLost = false;
      R.Problem.clear();
      FSink(TEvent::Opened, R);
    }
  }

  void Arriving() override {
    ++R.Counts.Arrivals;
    FSink(TEvent::Arrived, R);
    // The query begins when it goes out, after the pause (FOnSend): a stop
    // during the pause leaves the device untouched.
    // Only this arrival's complete replies count.
    S.FProtocol->FLastComplete = {};
  }

  void Answered(bool complete) override {
    R.Answered = complete;
    R.ProgramAsked = FSettings != nullptr;
    R.Programmed = false;
    S.CheckStop();  // asked for during the reply: the settings are untouched
    if (complete && FSettings != nullptr) {
      S.FPhase = TPhase::Programming;
      S.FProgrammingStarted = true;
      R.Programmed = FMonitor->Program(FSettings->Mode, FSettings->Format, FSettings->PCSpeed, FSettings->DataSpeed,
                                       FSettings->Parity);
    }
    S.FPhase = TPhase::Idle;
    S.Judge(R, true);
    if (!complete) {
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
    if (justLeft) FSink(TEvent::Departed, R);
  }

private:
  TPortSession& S;
  const TSettings* FSettings;
  const TEventSink& FSink;
  TPortReport& R;
  TConnectionMonitor* FMonitor = nullptr;
  bool FLost = false;
};

int Ctl::TPortSession::Watch(const TSettings* settings, const TEventSink& sink, TPortReport& report) {
  // Once stopped, the watch ends with the worst of what it saw.
  const auto worst = [&report] {
    const TWatchCounts& c = report.Counts;
    return c.NotConfirmed > 0 ? ExitNotConfirmed : c.NoAnswer > 0 ? ExitIncomplete : ExitDone;
  };
  TWatchView view(*this, settings, sink, report);
  TConnectionMonitor monitor(*FPort, *FProtocol, FClock, view);
  view.Attach(monitor);
  try {
    if (!OpenWhenThere(report, sink)) return report.Exit;
    TConnectionMonitor::TOptions options;
    const TPortInfo info = FBase->DescribePort(FNumber);
    options.Network = info.Network;
    options.Address = info.Device;
    options.Stopped = [this] { return FStop.Raised(); };
    options.Moved = [this] { return DeviceLeftPath(); };
    options.BeforeReopen = [this] { FBase->RefreshPorts(); };
    options.Reopened = [this] { FOpenedDevice = FPath.empty() ? 0 : System::DeviceNumber(FPath); };
    monitor.SetOptions(std::move(options));
    monitor.PortChanged();
    while (monitor.Pass()) SleepStoppable(static_cast<uint32_t>(DeviceQuery::MonitorIntervalMs));
  } catch (const TStopped&) {
    if (FPhase.load() != TPhase::Idle) throw;
  }
  report.Exit = worst();
  report.Problem.clear();
  return report.Exit;
}

std::string Ctl::TPortSession::StoppedState() const {
  switch (FPhase.load()) {
    case TPhase::Programming:
      return "stopped while programming: the device may hold some of the new settings and not others; query it "
             "before use";
    case TPhase::Querying: return "stopped during the status query: the device's settings were not changed";
    case TPhase::Idle: break;
  }
  return FProgrammingStarted ? "stopped; the device was programmed before" : "stopped; the device was not changed";
}
