#pragma once
// How the port's settings, modem lines and error counters translate
// between the classic communications interface and a Linux terminal.
//
// Every function here is pure: it works on a plain termios value or plain
// numbers and never touches a device, so each mapping can be checked on its
// own without hardware.

#include "CommDevice.h"

#include <termios.h>
#include <cstdint>

namespace PosixSettings {

// Raw mode: no line editing, echo, signals, character translation or
// output processing; receiver on; carrier detect ignored (the classic
// driver does not gate reads and writes on DCD either); no hardware or
// software flow control; a read returns at once with what has arrived.
void MakeRaw(termios& t);

// Sets both directions to bitsPerSecond. False for a speed the terminal
// interface has no constant for (and for 0, which would hang up the line).
bool SetSpeed(termios& t, uint32_t bitsPerSecond);
// The speed in bits per second; 0 when the constant is not one we know.
uint32_t GetSpeed(const termios& t);

// 5 to 8 data bits; anything else is refused.
bool SetDataBits(termios& t, uint8_t byteSize);
uint8_t GetDataBits(const termios& t);

// NoParity .. SpaceParity; mark and space use stick parity (CMSPAR).
bool SetParity(termios& t, uint8_t parity);
uint8_t GetParity(const termios& t);

// One or two stop bits. One and a half is refused: the classic driver
// refuses it with 7 or 8 data bits, which is all this tool ever asks for.
bool SetStopBits(termios& t, uint8_t stopBits);
uint8_t GetStopBits(const termios& t);

// The flags word: only parity checking (INPCK) has a terminal setting
// here. Flow control is never turned on, whatever the word asks, because
// the tool never asks for it.
void SetFlags(termios& t, uint32_t flags);

// All of the above applied to t in turn; false (t then half-changed) when
// any field is refused.
bool ApplyState(termios& t, const TCommState& state);
// The reverse: the fields a terminal knows, read from t, over base for the
// fields it does not know (flow-control limits, special characters, the
// rest of the flags word).
TCommState StateFromTermios(const termios& t, TCommState base);

// The modem-control bits of TIOCMGET as a modem status word.
uint32_t ModemStatusFromLines(int lines);

// The driver's receive error counters (a copy of the ones the kernel
// keeps, so callers need not include the kernel's headers).
struct TRxCounters {
  int Frame = 0;
  int Overrun = 0;
  int Parity = 0;
  int Break = 0;
  int BufferOverrun = 0;
  bool operator==(const TRxCounters&) const = default;
};

// The error mask for what changed between two readings of the counters.
// Any change counts: the counters are ints that may wrap.
uint32_t ErrorsBetween(const TRxCounters& before, const TRxCounters& now);

}  // namespace PosixSettings
