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

  TDeviceProtocol(TCommPort& port, TClock& clock) : FPort(port), FClock(clock) {}

  // FDeadline := tick count + ms, wrapping at 2^32.
  void SetTimeout(uint32_t ms);
  // Whether FDeadline has been reached; safe across the tick count's wrap.
  bool Expired();

  // Writes exactly the text's bytes: no line end, no terminator.
  void SendText(const std::string& text);

  // Reads one reply into the device status. True when it was complete.
  bool ReadReply();

  // Programs the device from the five list selections (0-based indexes of
  // the tables in uSettingsCodes.h). True when every step was confirmed.
  bool ApplySettings(int mode, int format, int pcSpeed, int dataSpeed, int parity);

  // Sends the step letter until the data settings show the wanted code at
  // the 1-based start position; at most budget + 1 sends.
  bool CycleUntil(int start, int budget, char stepLetter, const std::string& wanted);

  TCommPort& Port() { return FPort; }

  uint32_t FDeadline = 0;
  // The device status as the last reply left it.
  TDeviceStatus FStatus;

private:
  TCommPort& FPort;
  TClock& FClock;
};
