#pragma once
// One port's work for corvatchctl: its own platform, port and protocol,
// run on a thread of its own. The connection monitor's rules come from the
// protocol layer (uDeviceQuery.h), as the window takes them.

#include "Clock.h"
#include "uComms.h"
#include "uConnectionMonitor.h"
#include "uCtlOptions.h"
#include "uCtlStop.h"
#include "uProtocol.h"
#include "uStop.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class TTraceLog;
class TCorvatchSim;

namespace Ctl {

// What a watch saw of one port's devices.
struct TWatchCounts {
  int Arrivals = 0;
  int Answered = 0;  // a complete reply to the status query
  int NoAnswer = 0;
  int Programmed = 0;  // every step confirmed (--apply)
  int NotConfirmed = 0;
  int Lost = 0;  // the port's device went away for good and was waited for
  // The serial numbers of the units whose programming was not confirmed,
  // each once, as the device sent them.
  std::vector<std::string> UnconfirmedUnits;
};

// What came of one port.
struct TPortReport {
  std::string Port;  // as given
  int Exit = ExitDone;
  std::string Problem;    // what went wrong, in plain words; empty when done
  bool Answered = false;  // a complete status reply arrived
  bool ProgramAsked = false;
  bool Programmed = false;  // every programming step was confirmed
  // The device's status as the last complete reply gave it; empty when no
  // reply was complete. An incomplete reply's values are never here.
  TDeviceStatus Device;
  std::string ReplyText;  // the last reply as it arrived, complete or not
  TWatchCounts Counts;    // watch only
};

// What the watch reports, as it happens. Opened: the port opened (at the
// start, and again after its device went); State: where the port and the
// device stand now, in the window's words (the report's Problem), said
// once per change; Waiting: the port is not there yet, and is waited for;
// Lost: the port's device went away for good (the path gone or leading
// elsewhere, the network link closed), and is waited for; Arrived: a
// device's lines came up, and it is being asked; then its outcome.
enum class TEvent { Arrived, Details, NoAnswer, Programmed, NotConfirmed, Departed, Waiting, Lost, Opened, State };
using TEventSink = std::function<void(TEvent event, const TPortReport& report)>;

// The event's word in the watch's lines and its JSON: "arrived", "lost"...
const char* EventWord(TEvent event);

// Thrown out of a wait or before a command once a stop was asked for.
using TStopped = EStopped;

// The ports of one command, checked before any is opened: an rfc2217://
// value that is no network port's address, or a port given twice (by the
// same name, or by names, links or mappings that lead to one device).
// Empty when they are fine; else the usage error, in plain words, without
// any credentials a value held.
std::string CheckTargets(const std::vector<std::string>& targets);

class TPortSession {
public:
  // `target`: "COM3", a device path, rfc2217://HOST:PORT or "sim", as
  // CheckTargets has passed it. `trace` (may be null) records the port's
  // traffic. `stop` is watched between steps and ends every wait.
  // `progress`, when set, is told each command as it goes out.
  using TProgress = std::function<void(const std::string& port, const std::string& command)>;
  TPortSession(std::string target, TTraceLog* trace, const TStopSignal& stop, TProgress progress = {});
  // Over a platform and clock of the caller's (tests): `label` names the
  // port, `number` is its COM number on `platform`.
  TPortSession(std::string label, TCommPlatform& platform, int number, TClock& clock, TTraceLog* trace,
               const TStopSignal& stop, TProgress progress = {});
  ~TPortSession();
  TPortSession(const TPortSession&) = delete;
  TPortSession& operator=(const TPortSession&) = delete;

  // query / program: one arrival through the connection monitor: open
  // (waiting up to `waitSeconds` for a port that is not there yet), wait
  // up to `waitSeconds` for CTS and DSR, settle when they came up during
  // the wait, query, and program when `settings` is given. With
  // `ignoreLines` the query goes out at once, whatever CTS and DSR say.
  // Throws TStopped when stopped.
  TPortReport Run(double waitSeconds, const TSettings* settings, bool ignoreLines = false);

  // watch: the connection monitor until stopped; returns the exit status
  // (once stopped, the worst of what it saw: ExitDone, ExitIncomplete for
  // a unit that did not answer, ExitNotConfirmed for one whose
  // programming was not confirmed). A port that is not there at the start
  // (a path, a COM number with nothing mapped yet, a server that refuses
  // or does not answer) is waited for, and one whose device went away is
  // closed and opened again when it is back. `report.Counts` counts what
  // happened.
  int Watch(const TSettings* settings, const TEventSink& sink, TPortReport& report);

  // What the session was doing when it was stopped, for the user.
  std::string StoppedState() const;

private:
  class TWatchView;
  class TQuietView;

  // The monitor's options for this port, the session's own added.
  TConnectionMonitor::TOptions Options() const;
  // Runs the monitor's passes until it ends, sleeping until each is due.
  void Loop(TConnectionMonitor& monitor);
  // Sleeps ms, or less once the stop is raised (then throws TStopped).
  void SleepStoppable(uint32_t ms);
  void CheckStop() const;
  // The report of an outcome, in the port's words.
  void Judge(const TOutcome& outcome, TPortReport& report) const;

  void Build(TCommPlatform& platform, TTraceLog* trace, TProgress progress);

  std::string FTarget;
  std::string FLabel;  // the target as shown: credentials hidden, controls visible
  int FNumber = 1;
  const TStopSignal& FStop;
  std::unique_ptr<TSystemClock> FSystemClock;
  TClock& FClock;
  std::shared_ptr<TCorvatchSim> FSim;
  std::unique_ptr<TCommPlatform> FSystem;
  TCommPlatform* FBase = nullptr;  // the platform the port's devices come from, untraced
  std::unique_ptr<TCommPlatform> FTraced;
  std::unique_ptr<TCommPlatform> FStoppable;
  std::unique_ptr<TCommPort> FPort;
  std::unique_ptr<TDeviceProtocol> FProtocol;
  // The command's view and monitor, kept until the session ends, so that
  // a stop can be said in the words of where it found the session.
  std::unique_ptr<TMonitorView> FView;
  std::unique_ptr<TConnectionMonitor> FMonitor;
  TProgress FProgress;
};

}  // namespace Ctl
