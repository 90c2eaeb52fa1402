#include "uCtlSession.h"

#include "uCommsPosix.h"
#include "uDeviceQuery.h"
#include "uDeviceRelay.h"
#include "uSimDevice.h"
#include "uTrace.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <system_error>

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

TEnvLookup TargetLookup(const std::string& target) {
  if (!MapsToSimulated(target) && ComPortNumber(target) > 0) return ProcessEnvironment;
  // A path typed in a shell may be relative to where it was typed.
  std::string value = target;
  if (!MapsToSimulated(target) && !IsRfc2217Target(target) && !target.empty() && target.front() != '/') {
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(target, error);
    if (!error) value = absolute.string();
  }
  return [value](const std::string& name) -> std::optional<std::string> {
    if (name == "CORVATCH_COM1") return value;
    return std::nullopt;
  };
}

// A device named by its path needs no search of the machine's devices (a
// few thousand file opens); the consoles are still read, so that none is
// ever opened.
class TConsolesOnly final : public TDeviceTree {
public:
  std::vector<TSerialDevice> Scan() override { return {}; }
  std::vector<TConsole> Consoles() override { return ReadConsoles("/"); }
};

// Ctrl+C must not wait for a reply to run its course (two seconds for a
// silent device, the whole exchange budget for one that never stops
// talking): once a stop is asked for, the next wait or read of the device
// throws TStopped, and waits are taken in short slices so that one comes
// soon. The reply reader takes a wait that ends early as any other and
// simply looks again. Closing still goes through.
class TStoppableDevice final : public TDeviceRelay {
public:
  static constexpr uint32_t SliceMs = 50;

  TStoppableDevice(std::unique_ptr<TCommDevice> inner, const std::atomic<bool>& stop)
      : TDeviceRelay(std::move(inner)), FStop(stop) {}

  TIoStatus Read(uint8_t* buffer, uint32_t count, uint32_t& read, TCommEvent& done) override {
    if (FStop.load()) throw Ctl::TStopped{};
    return TDeviceRelay::Read(buffer, count, read, done);
  }
  void WaitForInput(uint32_t ms) override {
    if (FStop.load()) throw Ctl::TStopped{};
    TDeviceRelay::WaitForInput(std::min(ms, SliceMs));
  }

private:
  const std::atomic<bool>& FStop;
};

// The port's reasons end with the window's remedy; for a device named by
// its path, one that speaks of the COM1 mapping does not apply.
std::string ForPath(std::string reason) {
  const size_t remedy = reason.rfind("; ");
  if (remedy != std::string::npos && (reason.find("CORVATCH_COM1", remedy) != std::string::npos ||
                                      reason.find("map COM1", remedy) != std::string::npos))
    reason.erase(remedy);
  return reason;
}

}  // namespace

Ctl::TPortSession::TPortSession(std::string target, TTraceLog* trace, const std::atomic<bool>& stop, TProgress progress)
    : FTarget(std::move(target)),
      FNumber(TargetNumber(FTarget)),
      FStop(stop),
      FSystemClock(std::make_unique<TSystemClock>()),
      FClock(*FSystemClock) {
  FSystem = std::make_unique<TPosixPlatform>(
      [this]() -> std::unique_ptr<TCommDevice> {
        if (!FSim) FSim = std::make_shared<TCorvatchSim>(FClock);
        return OpenSimDevice(FSim, FClock);
      },
      TargetLookup(FTarget), ComPortNumber(FTarget) > 0 ? nullptr : std::make_unique<TConsolesOnly>());
  Build(*FSystem, trace, std::move(progress));
}

Ctl::TPortSession::TPortSession(std::string label, TCommPlatform& platform, int number, TClock& clock, TTraceLog* trace,
                                const std::atomic<bool>& stop, TProgress progress)
    : FTarget(std::move(label)), FNumber(number), FStop(stop), FClock(clock) {
  Build(platform, trace, std::move(progress));
}

void Ctl::TPortSession::Build(TCommPlatform& platform, TTraceLog* trace, TProgress progress) {
  TCommPlatform* used = &platform;
  if (trace != nullptr) {
    FTraced = std::make_unique<TTracePlatform>(platform, *trace, FTarget);
    used = FTraced.get();
  }
  FStoppable = std::make_unique<TRelayPlatform>(*used, [this](std::unique_ptr<TCommDevice> device) {
    return std::unique_ptr<TCommDevice>(std::make_unique<TStoppableDevice>(std::move(device), FStop));
  });
  FPort = std::make_unique<TCommPort>(*FStoppable);
  FProtocol = std::make_unique<TDeviceProtocol>(*FPort, FClock);
  FProtocol->FOnSend = [this, progress = std::move(progress)](const std::string& command) {
    CheckStop();
    if (progress) progress(FTarget, command);
  };
}

Ctl::TPortSession::~TPortSession() {
  // The port first: its device may be the simulated one.
  FProtocol.reset();
  FPort.reset();
}

void Ctl::TPortSession::CheckStop() const {
  if (FStop.load()) throw TStopped{};
}

void Ctl::TPortSession::SleepStoppable(uint32_t ms) {
  // In short steps, so that Ctrl+C is obeyed at once.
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
  report.Port = FTarget;
  try {
    FPort->SetPortNumber(FNumber);
    FPort->SetBaudRate(DeviceQuery::LineSpeed);
    FPort->FParity = 'N';
    FPort->FDataBits = 8;
    if (FPort->Open()) return true;
    report.Problem = FPort->OpenFailure().empty() ? "could not be opened" : FPort->OpenFailure();
    if (FSystem && !MapsToSimulated(FTarget) && ComPortNumber(FTarget) == 0) report.Problem = ForPath(report.Problem);
  } catch (const ECommPort& e) {
    report.Problem = e.what();
  }
  report.Exit = ExitCannotOpen;
  return false;
}

bool Ctl::TPortSession::LinesUp() { return FPort->CTS() && FPort->DSR(); }

void Ctl::TPortSession::Arrival(bool settle, const TSettings* settings, TPortReport& report) {
  // The settle, the query and any programming share one time budget, as
  // an arrival in the window does.
  const TDeviceExchange exchange(*FProtocol);
  if (settle) SleepStoppable(DeviceQuery::ArrivalDelayMs);
  FPhase = TPhase::Querying;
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
  report.Device = FProtocol->FStatus;
  report.ReplyText = FProtocol->FReplyText;
  report.Exit = ExitDone;
  report.Problem.clear();
  if (!report.Answered) {
    report.Exit = ExitIncomplete;
    report.Problem =
        "no complete reply to the status query (is this the right port? was the Corvatch unpowered "
        "before it was plugged in?)";
  } else if (report.ProgramAsked && !report.Programmed) {
    report.Exit = ExitNotConfirmed;
    switch (FProtocol->FUnconfirmed) {
      case TDeviceProtocol::TProgramStep::Command:
        report.Problem = "programming not confirmed: the mode, data format and PC speed command";
        break;
      case TDeviceProtocol::TProgramStep::DataSpeed:
        report.Problem = "programming not confirmed: the data speed";
        break;
      default: report.Problem = "programming not confirmed: the data parity and bits"; break;
    }
  }
}

Ctl::TPortReport Ctl::TPortSession::Run(double waitSeconds, const TSettings* settings) {
  TPortReport report;
  if (!Open(report)) return report;
  bool settle = false;
  if (!LinesUp()) {
    const uint64_t until = FClock.NowMicros() + static_cast<uint64_t>(std::llround(waitSeconds * 1e6));
    while (!LinesUp()) {
      if (FClock.NowMicros() >= until) {
        report.Exit = ExitNoDevice;
        report.Problem = waitSeconds > 0 ? "no device: CTS and DSR stayed down for the wait"
                                         : "no device: CTS and DSR are down (--wait SECONDS waits for them)";
        return report;
      }
      SleepStoppable(static_cast<uint32_t>(DeviceQuery::MonitorIntervalMs));
    }
    settle = true;  // the device came during the wait: let it power up
  }
  Arrival(settle, settings, report);
  // A stop asked for during the last reply is still a stop.
  CheckStop();
  return report;
}

int Ctl::TPortSession::Watch(const TSettings* settings, const TEventSink& sink, TPortReport& report) {
  if (!Open(report)) return report.Exit;
  bool connected = false;
  try {
    for (;;) {
      if (LinesUp()) {
        if (!connected) {
          connected = true;
          sink(TEvent::Arrived, report);
          Arrival(true, settings, report);
          if (!report.Answered) {
            sink(TEvent::NoAnswer, report);
          } else {
            sink(TEvent::Details, report);
            if (report.ProgramAsked) sink(report.Programmed ? TEvent::Programmed : TEvent::NotConfirmed, report);
          }
        }
      } else if (connected) {
        connected = false;
        sink(TEvent::Departed, report);
      }
      SleepStoppable(static_cast<uint32_t>(DeviceQuery::MonitorIntervalMs));
    }
  } catch (const TStopped&) {
    report.Exit = ExitDone;
    report.Problem.clear();
    if (FPhase.load() != TPhase::Idle) throw;
  }
  return ExitDone;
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
