#pragma once
// The connection monitor: what happens on an open port, pass by pass.
//
// The window runs one pass per tick of its timer, corvatchctl's watch one
// per look; both go through this class, so a device's arrival, its
// departure and a port that goes away are handled by one set of rules and
// told in one set of words.
//
// Each pass reads CTS and DSR. When both are up and the device has not yet
// been handled, it pauses for the device to power up, sends the status
// query and reads the reply, then tells the view, which shows the details
// and may program the device (Program); the device then counts as
// connected until a line drops. When a line is down, the device is absent
// and the view is told so on every pass. A port whose device has gone for
// good (an adapter pulled, a network link closed) is closed and opened
// again when it is back, with a bounded back-off, until the owner closes
// it; an arrival after that is handled as any other.
//
// The monitor holds an explicit state (TMonitorState) and reports each
// change of it to the view, which draws it; it never re-enters itself and
// never throws on a device's behaviour. A stop (the program asked to end)
// ends its waits with EStopped.

#include "Clock.h"
#include "uComms.h"
#include "uProtocol.h"
#include "uStop.h"

#include <cstdint>
#include <string>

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
  OpenFailed     // the port would not open
};

struct TMonitorState {
  TLinkState State = TLinkState::PortClosed;
  // Connecting: the address ("host:port"). LinkLost, OpenFailed: the
  // port's reason, in plain words. Text from outside, as it came.
  std::string Detail;
  // A programming step that was not confirmed: in NotConfirmed, and kept
  // after the device leaves (Waiting, LinkLost) until the next arrival or
  // open, so that a unit left half-programmed is never forgotten unsaid.
  TDeviceProtocol::TProgramStep Unconfirmed = TDeviceProtocol::TProgramStep::None;
  // The modem lines as last read; LinesKnown false while the port is
  // closed or when its driver cannot read them.
  bool LinesKnown = false;
  bool Cts = false;
  bool Dsr = false;
  bool operator==(const TMonitorState&) const = default;
};

// The state in words, as both programs say it: "Port closed", "Waiting for
// the Corvatch: DSR is down", "programming not confirmed: the data speed",
// "link lost: <reason>; reconnecting". Lower-case first, as a line of
// corvatchctl reads; the window's status bar starts it with a capital.
std::string LinkStateText(const TMonitorState& state);

// "programming not confirmed: " and the step, the one wording of it.
std::string NotConfirmedText(TDeviceProtocol::TProgramStep step);

// What the monitor tells its owner. Every call happens on the monitor's
// thread, from inside Pass or Program.
class TMonitorView {
public:
  virtual ~TMonitorView() = default;
  // The state changed; the pass may block right after, so a window paints
  // it now.
  virtual void StateChanged(const TMonitorState& state) = 0;
  // A device's lines came up: the pause and the query follow.
  virtual void Arriving() {}
  // The status query's reply has been read: complete or not. Within the
  // arrival's time budget: programming started from here shares it.
  virtual void Answered(bool complete) = 0;
  // The device counts as connected now (after Answered), or no longer.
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
public:
  // Back-off of the reopening: the first try this long after the device
  // went, each later one twice as long after the one before, up to the
  // kind's longest gap.
  static constexpr uint32_t ReopenFirstMs = 500;
  static constexpr uint32_t ReopenMaxLocalMs = 2000;
  static constexpr uint32_t ReopenMaxNetworkMs = 8000;

  struct TOptions {
    // A network port: its opening is said first (Connecting, with Address),
    // and a lost link is tried again with the longer back-off.
    bool Network = false;
    std::string Address;  // "host:port", for Connecting
    // Ends the monitor's waits (the arrival's pause); the port's own waits
    // end through its device (StoppablePlatform).
    TStopCheck Stopped;
    // True when the device opened is no longer the one at the port's name
    // (a new terminal made at the same link), which its driver cannot see
    // from the descriptor it holds. Empty: never.
    std::function<bool()> Moved;
    // Called before each try to open the port again: a platform that finds
    // its devices looks again, so a device plugged back in is found.
    std::function<void()> BeforeReopen;
    // Called once the port is open again.
    std::function<void()> Reopened;
  };

  TConnectionMonitor(TCommPort& port, TDeviceProtocol& protocol, TClock& clock, TMonitorView& view);
  TConnectionMonitor(const TConnectionMonitor&) = delete;
  TConnectionMonitor& operator=(const TConnectionMonitor&) = delete;

  // What the port leads to; set before it is opened.
  void SetOptions(TOptions options) { FOptions = std::move(options); }

  // The port's open is about to start: a network port says it is connecting.
  void Opening();
  // The owner opened or closed the port, or tried to: the state follows
  // (failure, when given, says why an open failed), the device counts as
  // not connected, and a reopening ends.
  void PortChanged(const std::string& failure = {});

  // One pass. True while the monitor should go on (the port is open, or is
  // being opened again); false once the port is closed for good.
  bool Pass();

  // Programs the device from the five selections, within the running
  // exchange's budget or one of its own; the state says Programming, then
  // Present or NotConfirmed. True when every step was confirmed.
  bool Program(int mode, int format, int pcSpeed, int dataSpeed, int parity);

  // The device's lines have been seen up and its arrival handled.
  bool Connected() const { return FConnected; }
  const TMonitorState& State() const { return FState; }
  // The port's device went, and the port is being opened again.
  bool Reopening() const { return FReopening; }

private:
  void Set(TMonitorState state);
  void SetState(TLinkState state, std::string detail = {});
  // The lines as the port reads them, into the state; true when both up.
  bool ReadLines(TMonitorState& state);
  // The device is absent: no longer connected, and the view told.
  void Leave();
  void LoseLink();
  bool TryReopen();
  // The gap that the tries to reopen grow to: longer for a network port.
  uint32_t LongestReopenGapMs() const;

  TCommPort& FPort;
  TDeviceProtocol& FProtocol;
  TClock& FClock;
  TMonitorView& FView;
  TOptions FOptions;
  TMonitorState FState;
  bool FConnected = false;
  bool FReopening = false;
  uint64_t FNextTryMicros = 0;
  uint32_t FGapMs = ReopenFirstMs;
  bool FBusy = false;  // in a pass
};
