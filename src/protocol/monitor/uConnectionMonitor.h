#pragma once
// The connection monitor: one device session, from the port chosen to the
// result known.
//
// The window runs one pass per tick of its timer; corvatchctl's watch,
// query and program run their passes in a loop of their own. All of them
// go through this class, so the port's opening (the first time and after
// its device went), a device's arrival, its query and programming, its
// departure and a port that goes away are handled by one set of rules and
// told in one set of words.
//
// Each pass reads CTS and DSR. When both are up and the device has not yet
// been handled, it pauses for the device to power up, sends the status
// query, reads the reply and programs the device when asked to on arrival;
// the device then counts as connected until a line drops. When a line is
// down, the device is absent and the view is told so on every pass. A
// port whose device has gone for good (an adapter pulled, a network link
// closed, its path now leading elsewhere) is closed and opened again when
// it is back, with a bounded back-off and at once when its watch sees a
// change, until the owner closes it; an arrival after that is handled as
// any other.
//
// The monitor holds an explicit state (TMonitorState) and reports each
// change of it to the view, then each arrival's outcome (TOutcome); the
// view draws them and never calls back into a pass. A stop (the program
// asked to end) ends its waits with EStopped.

#include "Clock.h"
#include "uComms.h"
#include "uProtocol.h"
#include "uSettingsCodes.h"
#include "uStop.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class TPortWatch;

// Where the port and the device stand.
enum class TLinkState {
  PortClosed,    // the port is closed
  Connecting,    // a network port is being opened
  Waiting,       // the port is open and a line is down: no device
  Asking,        // a device has arrived: the pause and the status query
  Present,       // the device answered the status query
  NoReply,       // the status query got no complete reply
  Programming,   // the device is being programmed
  NotConfirmed,  // a step of the programming was not confirmed
  LinkLost,      // the port's device has gone; the port is opened again when it is back
  PortAbsent,    // the port would not open at the start, and is waited for
  OpenFailed     // the port would not open
};

struct TMonitorState {
  TLinkState State = TLinkState::PortClosed;
  // Connecting: the address ("host:port"). LinkLost, PortAbsent: the
  // latest try's reason, in plain words. OpenFailed: the whole line.
  // Present: the device's data settings code ("3O7"). Text from outside,
  // as it came.
  std::string Detail;
  // A programming step that was not confirmed: in NotConfirmed, and kept
  // after the device leaves (Waiting, LinkLost) until the next arrival or
  // open, so that a unit left half-programmed is never forgotten unsaid.
  TDeviceProtocol::TProgramStep Unconfirmed = TDeviceProtocol::TProgramStep::None;
  bool PortOpen = false;
  // The modem lines as last read; LinesKnown false while the port is
  // closed or when its driver cannot read them.
  bool LinesKnown = false;
  bool Cts = false;
  bool Dsr = false;
  bool operator==(const TMonitorState&) const = default;
};

// What came of one arrival (or of a programming run from the window's
// button), or why a session that stops after its first arrival had none.
struct TOutcome {
  enum class TKind {
    None,          // nothing yet
    Complete,      // the status query got a complete reply
    Programmed,    // and every programming step was confirmed
    NotConfirmed,  // a programming step was not confirmed (Step)
    NoReply,       // the status query got no complete reply
    NoDevice,      // CTS and DSR stayed down until the deadline
    OpenFailed     // the port would not open (Failure)
  };
  TKind Kind = TKind::None;
  bool ProgramAsked = false;
  TDeviceProtocol::TProgramStep Step = TDeviceProtocol::TProgramStep::None;
  // The device went during the exchange: its lines went down, or the
  // port's device went (End says how, Failure in the driver's words).
  bool DeviceWent = false;
  TDeviceEnd End = TDeviceEnd::None;
  // OpenFailed: why, in the platform's words (empty when it cannot tell).
  // Otherwise: what the port's device said of its last failure.
  std::string Failure;
  // NoDevice: the lines were waited for (a deadline was given).
  bool Waited = false;
  // The device's status as this arrival's last complete reply gave it;
  // empty when none was complete. An incomplete reply's values are never
  // here.
  TDeviceStatus Device;
  // The last reply as it arrived, complete or not.
  std::string ReplyText;

  bool Answered() const { return Kind == TKind::Complete || Kind == TKind::Programmed || Kind == TKind::NotConfirmed; }
};

// The state in words, as both programs say it: "Port closed", "Waiting for
// the Corvatch: DSR is down", "device present: 300 baud, 7 data bits, odd
// parity", "programming not confirmed: the data speed",
// "link lost: <reason>; reconnecting". Lower-case first, as a line of
// corvatchctl reads; the window's status bar starts it with a capital.
std::string LinkStateText(const TMonitorState& state);

// "programming not confirmed: " and the step, the one wording of it.
std::string NotConfirmedText(TDeviceProtocol::TProgramStep step);

// What went wrong with an outcome, in plain words with the remedy: "no
// complete reply to the status query (is this the right port? ...)";
// empty for Complete, Programmed and None.
std::string OutcomeText(const TOutcome& outcome);

// A port that would not open: "COM3: REASON", or "COM3 could not be
// opened." when the platform cannot tell why; without a label, the reason
// alone ("could not be opened").
std::string OpenFailureText(const std::string& label, const std::string& reason);

// What the monitor tells its owner. Every call happens on the monitor's
// thread, from inside Open, Pass or Program; none may call back into the
// monitor.
class TMonitorView {
public:
  virtual ~TMonitorView() = default;
  // The state changed; the pass may block right after, so a window paints
  // it now.
  virtual void StateChanged(const TMonitorState& state) = 0;
  // An arrival, or a programming run, has ended so.
  virtual void Outcome(const TOutcome& outcome) { (void)outcome; }
  // The device counts as connected now (after its arrival's outcome), or
  // no longer.
  virtual void ConnectedChanged(bool connected) { (void)connected; }
  // A line is down or the device has gone: what was read from it no longer
  // holds. Called on every pass that finds it absent; justLeft on the
  // first, when it had been connected.
  virtual void Absent(bool justLeft) { (void)justLeft; }
};

// The port's set-up before it is opened: its number, the line's speed,
// no parity and 8 data bits, the same for every program.
void SetUpPort(TCommPort& port, int number);

// Why a port that opened is not used: it refused a serial port's settings
// (what: the port's message, "SetCommState error"), as Wine does for a COM
// port whose device is missing.
std::string SettingsRefusedText(const std::string& what);

class TConnectionMonitor {
  enum class TPhase { Idle, Pausing, Querying, Programming };

public:
  // Back-off of the reopening: the first try this long after the device
  // went, each later one twice as long after the one before, up to the
  // kind's longest gap.
  static constexpr uint32_t ReopenFirstMs = 500;
  static constexpr uint32_t ReopenMaxLocalMs = 2000;
  static constexpr uint32_t ReopenMaxNetworkMs = 8000;

  struct TOptions {
    // The port's name as the user knows it ("COM3"), for the words of a
    // failed open; empty: the reason alone.
    std::string Label;
    // A network port: its opening is said first (Connecting, with Address),
    // and a lost link is tried again with the longer back-off.
    bool Network = false;
    std::string Address;  // "host:port", for Connecting
    // A port found on the machine (not named by a path or an address): the
    // platform looks for devices again before each try to reopen it.
    bool Found = false;
    // Where the port's device appears (may be null): whether the path may
    // be opened, whether the device opened has moved, and a change that
    // may mean it is back.
    std::shared_ptr<TPortWatch> Watch;
    // Called before each try to open the port again (a found port: the
    // platform looks for its devices again).
    std::function<void()> BeforeReopen;
    // Ends the monitor's waits (the arrival's pause); the port's own waits
    // end through its device (StoppablePlatform).
    TStopCheck Stopped;

    // The session. Programs every device that arrives with these.
    std::optional<TSettings> ProgramOnArrival;
    // Asks at the first pass, whatever CTS and DSR say.
    bool IgnoreLines = false;
    // A port that will not open at the start is waited for, as a port
    // whose device went is, instead of failing.
    bool WaitForPort = false;
    // Ends after the first arrival's outcome, or once Deadline has passed
    // since Open (a port waited for, CTS and DSR down): a query.
    bool OneShot = false;
    uint32_t DeadlineMs = 0;
    // Pauses for the device to power up even when its lines were up at the
    // first look after the port opened. A one-shot query leaves it out: a
    // device found up is powered already.
    bool PauseWhenFoundUp = true;
  };

  TConnectionMonitor(TCommPort& port, TDeviceProtocol& protocol, TClock& clock, TMonitorView& view);
  ~TConnectionMonitor();
  TConnectionMonitor(const TConnectionMonitor&) = delete;
  TConnectionMonitor& operator=(const TConnectionMonitor&) = delete;

  // What COMn of `platform` leads to, as every program sets up its port:
  // the label, whether it is a network port, whether it was found, and its
  // watch.
  static TOptions PortOptions(TCommPlatform& platform, int number);

  // What the port leads to and what to do with it; set before Open.
  void SetOptions(TOptions options);
  // Whether (and with what) a device is programmed on arrival, changed at
  // any time between passes.
  void SetProgramOnArrival(std::optional<TSettings> settings) { FOptions.ProgramOnArrival = std::move(settings); }

  // Sets up COMn and opens it. True when open. When it will not open: the
  // state says why (OpenFailed, and the outcome too), or, when the port is
  // waited for, PortAbsent, and the passes try again. A port that opens but
  // refuses a serial port's settings raises ECommPort after the state says
  // so, unless it is waited for.
  bool Open(int number);
  // The owner closed the port, or tried to: the state follows (failure,
  // when given, is the whole line that says why an open failed), the
  // device counts as not connected, and a reopening ends.
  void PortChanged(const std::string& failure = {});

  // The system told of a port that arrived (an adapter plugged in, where it
  // tells at all): while the port is being opened again, the next pass
  // tries at once, whatever its watch says.
  void PortMayBeBack() { FToldOfArrival = FReopening; }

  // One pass. True while the monitor should go on (the port is open, or is
  // being opened again, and a one-shot session has no outcome yet); false
  // once the port is closed for good or the outcome is known.
  bool Pass();
  // When the next pass has something to do: the pass interval, or less
  // while a try to reopen is due sooner.
  uint32_t NextPassInMs() const;

  // Programs the device from the settings (the window's button), within
  // a time budget of its own; the state says Programming, then Present or
  // NotConfirmed, and the view is told the outcome. Nothing, and nothing
  // sent, while a pass or another programming run is going on.
  std::optional<TOutcome> Program(const TSettings& settings);

  // The device's lines have been seen up and its arrival handled.
  bool Connected() const { return FConnected; }
  const TMonitorState& State() const { return FState; }
  // The last outcome (None before the first).
  const TOutcome& LastOutcome() const { return FOutcome; }
  // The port's device went, or the port is waited for, and it is being
  // opened again.
  bool Reopening() const { return FReopening; }
  // A pass or a programming run is going on (an event handled during one
  // of its waits is inside it).
  bool Busy() const { return FBusy; }
  // The watch of the port's device, when it has one.
  TPortWatch* Watch() const { return FOptions.Watch.get(); }
  // The status query or a programming run has gone out and not ended:
  // where a stop leaves the device's state in doubt.
  bool Exchanging() const { return FPhase == TPhase::Querying || FPhase == TPhase::Programming; }
  // What the session was doing when a stop ended it, for the user.
  std::string StoppedText() const;

private:
  void Set(TMonitorState state);
  void SetState(TLinkState state, std::string detail = {});
  // The lines as the port reads them, into the state; true when both up.
  bool ReadLines(TMonitorState& state);
  // The port opened: waiting for a device, its lines read.
  void EnterOpen();
  // The first open failed (failure: why, in the port's words): the
  // outcome and the state say so.
  void FailOpen(std::string failure);
  // Tries to open the port: nothing when it opened, else why not (empty
  // when the platform cannot tell).
  std::optional<std::string> TryOpen(bool again);
  // The device is absent: no longer connected, and the view told.
  void Leave();
  void LoseLink(std::string reason);
  bool TryReopen();
  void ScheduleTry();
  void Arrive(bool pause, TMonitorState state);
  TOutcome RunProgram(const TSettings& settings);
  // An outcome of the current arrival, its status and reply filled.
  TOutcome Judge(TOutcome outcome, bool linesWereUp);
  void Finish(TOutcome outcome);
  // The gap that the tries to reopen grow to: longer for a network port.
  uint32_t LongestReopenGapMs() const;
  bool DeadlinePassed() const;

  TCommPort& FPort;
  TDeviceProtocol& FProtocol;
  TClock& FClock;
  TMonitorView& FView;
  TOptions FOptions;
  TMonitorState FState;
  TOutcome FOutcome;
  int FNumber = 1;
  bool FConnected = false;
  bool FReopening = false;
  bool FToldOfArrival = false;  // PortMayBeBack since the last pass
  bool FFinished = false;       // a one-shot session's outcome is known
  bool FFirstLook = false;      // the next look at the lines is the first since the port opened
  bool FProgrammed = false;     // a programming run was started in this session
  TPhase FPhase = TPhase::Idle;
  uint64_t FStartMicros = 0;
  uint64_t FNextTryMicros = 0;
  uint32_t FGapMs = ReopenFirstMs;
  bool FBusy = false;  // in a pass or a programming run
};
