#pragma once
// One port's work for corvatchctl: its own platform, port and protocol,
// run on a thread of its own. The connection monitor's rules come from the
// protocol layer (uDeviceQuery.h), as the window takes them.

#include "Clock.h"
#include "uComms.h"
#include "uCtlOptions.h"
#include "uProtocol.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>

class TTraceLog;
class TCorvatchSim;

namespace Ctl {

// What came of one port.
struct TPortReport {
  std::string Port;  // as given
  int Exit = ExitDone;
  std::string Problem;    // what went wrong, in plain words; empty when done
  bool Answered = false;  // a complete status reply arrived
  bool ProgramAsked = false;
  bool Programmed = false;  // every programming step was confirmed
  TDeviceStatus Device;     // the device's status as the last reply left it
  std::string ReplyText;    // that reply as it arrived
};

// What the watch reports, as it happens.
enum class TEvent { Arrived, Details, NoAnswer, Programmed, NotConfirmed, Departed };
using TEventSink = std::function<void(TEvent event, const TPortReport& report)>;

// Thrown out of a wait or before a command once a stop was asked for.
struct TStopped {};

class TPortSession {
public:
  // `target`: "COM3", an absolute device path, or "sim". `trace` (may be
  // null) records the port's traffic. `stop` is watched between steps.
  // `progress`, when set, is told each command as it goes out.
  using TProgress = std::function<void(const std::string& port, const std::string& command)>;
  TPortSession(std::string target, TTraceLog* trace, const std::atomic<bool>& stop, TProgress progress = {});
  // Over a platform and clock of the caller's (tests): `label` names the
  // port, `number` is its COM number on `platform`.
  TPortSession(std::string label, TCommPlatform& platform, int number, TClock& clock, TTraceLog* trace,
               const std::atomic<bool>& stop, TProgress progress = {});
  ~TPortSession();
  TPortSession(const TPortSession&) = delete;
  TPortSession& operator=(const TPortSession&) = delete;

  // query / program: open, wait up to `waitSeconds` for CTS and DSR,
  // settle when they came up during the wait, query, and program when
  // `settings` is given. Throws TStopped when stopped.
  TPortReport Run(double waitSeconds, const TSettings* settings);

  // watch: the connection monitor until stopped; returns the exit status
  // (ExitCannotOpen, or ExitDone once stopped).
  int Watch(const TSettings* settings, const TEventSink& sink, TPortReport& report);

  // What the session was doing when it was stopped, for the user.
  std::string StoppedState() const;

private:
  enum class TPhase { Idle, Querying, Programming };

  bool Open(TPortReport& report);
  bool LinesUp();
  void SleepStoppable(uint32_t ms);
  void CheckStop() const;
  // The arrival: settle when asked, then the query, then any programming.
  void Arrival(bool settle, const TSettings* settings, TPortReport& report);

  void Build(TCommPlatform& platform, TTraceLog* trace, TProgress progress);

  std::string FTarget;
  int FNumber = 1;
  const std::atomic<bool>& FStop;
  std::unique_ptr<TSystemClock> FSystemClock;
  TClock& FClock;
  std::shared_ptr<TCorvatchSim> FSim;
  std::unique_ptr<TCommPlatform> FSystem;
  std::unique_ptr<TCommPlatform> FTraced;
  std::unique_ptr<TCommPlatform> FStoppable;
  std::unique_ptr<TCommPort> FPort;
  std::unique_ptr<TDeviceProtocol> FProtocol;
  std::atomic<TPhase> FPhase{TPhase::Idle};
  bool FProgrammingStarted = false;
};

}  // namespace Ctl
