#pragma once
// The exchange with the device: commands out, status replies in.
//
// TDeviceProtocol holds what the main window gives the protocol: the port,
// the deadline clock and the six device-status strings. It reads none of
// the window's controls and never throws on a device's behaviour; results
// are Booleans. Device text stays as bytes (single-byte code page); it is
// decoded only for display.

#include "Clock.h"
#include "uComms.h"
#include "uReplyParser.h"

#include <cstdint>
#include <functional>
#include <string>

class TDeviceProtocol {
public:
  // Quiet periods of the reply wait.
  static constexpr uint32_t FirstByteTimeoutMs = 2000;  // no byte at all
  static constexpr uint32_t QuietTimeoutMs = 100;       // after the latest chunk
  // Bytes taken per read.
  static constexpr uint32_t ReceiveBufferSize = 240;
  // Bounds on one reply. A real status reply is a few hundred bytes sent
  // within about 0.2 s; a device that never pauses would otherwise keep the
  // window frozen and the reply text growing for ever. The reply is judged
  // on what arrived within these bounds.
  static constexpr uint32_t MaxReplyMs = 10000;
  static constexpr size_t MaxReplyBytes = 64 * 1024;
  // Tries of a step command beyond the first.
  static constexpr int StepBudget = 8;
  // Bound on one whole exchange: everything that one click of "Program" or
  // one device arrival sends and waits for, the window frozen throughout.
  // MaxReplyMs bounds each reply, but a device that never pauses would use
  // it up on every command of a programming run (up to 19 of them). A real
  // device's longest run, the arrival's pause and query included, takes
  // under 4 s.
  static constexpr uint32_t ExchangeBudgetMs = 10000;

  TDeviceProtocol(TCommPort& port, TClock& clock) : FPort(port), FClock(clock) {}

  // FDeadline := tick count + ms, wrapping at 2^32.
  void SetTimeout(uint32_t ms);
  // Whether FDeadline has been reached; safe across the tick count's wrap.
  bool Expired();

  // Writes exactly the text's bytes: no line end, no terminator.
  void SendText(const std::string& text);

  // Reads one reply into the device status. True when it was complete.
  // Within an exchange, the wait also ends when the exchange's budget is
  // spent, and a reply that ends so counts as incomplete. A last line
  // whose line end never came fills no field.
  bool ReadReply();

  // Starts the budget of one exchange, from now; EndExchange lifts it.
  void BeginExchange(uint32_t budgetMs = ExchangeBudgetMs);
  void EndExchange() { FInExchange = false; }
  bool InExchange() const { return FInExchange; }
  // Whether an exchange is running and its budget is used up.
  bool ExchangeSpent();

  // Programs the device from the five list selections (0-based indexes of
  // the tables in uSettingsCodes.h). True when every step was confirmed.
  bool ApplySettings(int mode, int format, int pcSpeed, int dataSpeed, int parity);

  // Sends the step letter until the data settings show the wanted code at
  // the 1-based start position; at most budget + 1 sends.
  bool CycleUntil(int start, int budget, char stepLetter, const std::string& wanted);

  TCommPort& Port() { return FPort; }

  // The step of the last ApplySettings that was not confirmed.
  enum class TProgramStep {
    None,       // every step was confirmed
    Command,    // mode, data format and PC speed (the settings command)
    DataSpeed,  // stepping the data speed
    Parity      // stepping the parity and bits
  };

  // The last reply's text as it arrived, every line ending in CR LF.
  const std::string& ReplyText() const { return FReplyText; }
  // The device status of the last complete reply, kept when later replies
  // are not: what a device cut off mid-exchange was last seen to hold.
  const TDeviceStatus& LastComplete() const { return FLastComplete; }
  // Forgets it: the session's owner does, when a device arrives or the
  // port changes, so that nothing of one device is shown for another.
  void ForgetLastComplete() { FLastComplete.Clear(); }
  // The step of the last ApplySettings that was not confirmed.
  TProgramStep Unconfirmed() const { return FUnconfirmed; }
  // Called with each command just before it goes out (for progress).
  void SetOnSend(std::function<void(const std::string& command)> onSend) { FOnSend = std::move(onSend); }

  uint32_t FDeadline = 0;
  // The device status as the last reply left it: the fields the reply
  // reader fills and the programmer reads.
  TDeviceStatus FStatus;

private:
  // The last reply's text as it arrived, every line ending in CR LF.
  std::string FReplyText;
  TDeviceStatus FLastComplete;
  TProgramStep FUnconfirmed = TProgramStep::None;
  std::function<void(const std::string& command)> FOnSend;

  // Milliseconds of the exchange's budget still to use; negative once
  // overrun. Meaningful only within an exchange.
  int64_t ExchangeLeftMs();

  TCommPort& FPort;
  TClock& FClock;
  bool FInExchange = false;
  uint32_t FExchangeStart = 0;
  uint32_t FExchangeBudget = 0;
};

// One exchange's budget for the life of a scope, lifted also when the
// scope is left by an exception. Within a running exchange it does
// nothing: the work joins that exchange's budget.
class TDeviceExchange {
public:
  explicit TDeviceExchange(TDeviceProtocol& protocol) : FProtocol(protocol), FOwner(!protocol.InExchange()) {
    if (FOwner) FProtocol.BeginExchange();
  }
  ~TDeviceExchange() {
    if (FOwner) FProtocol.EndExchange();
  }
  TDeviceExchange(const TDeviceExchange&) = delete;
  TDeviceExchange& operator=(const TDeviceExchange&) = delete;

private:
  TDeviceProtocol& FProtocol;
  bool FOwner;
};

// What a step that was not confirmed set, in words for a message:
// "programming not confirmed: " + this ("the data speed"). Empty for None.
const char* UnconfirmedStepText(TDeviceProtocol::TProgramStep step);
