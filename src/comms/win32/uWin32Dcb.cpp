/*
 * Converts between the driver's DCB and the port's own state record, mostly by straight copy.
 * ToState packs the bit fields through Flags, and FromState spreads them out again through
 * SetFlags. The two flag functions must stay mirror images, since a state that is read, altered
 * and written back passes through both. Nothing here calls the driver or reports a failure.
 */
#include "uWin32Dcb.h"

using namespace CommBits;

namespace Win32Dcb {
namespace {
// Our flags word and the block's bit fields share one layout; so do the
// parity and stop-bit codes.
static_assert(FlagDtrControlMask == 0x30 && FlagRtsControlMask == 0x3000);
// Parity and stop bits are copied as plain numbers, so a differing code would set the wrong line
// format without any error; these checks stop the build instead.
static_assert(NOPARITY == NoParity && ODDPARITY == OddParity && EVENPARITY == EvenParity && MARKPARITY == MarkParity &&
              SPACEPARITY == SpaceParity);
static_assert(ONESTOPBIT == OneStopBit && ONE5STOPBITS == One5StopBits && TWOSTOPBITS == TwoStopBits);

// Yields exactly 0 or 1, because a one-bit field keeps only the lowest bit: fParity's mask is 2,
// and 2 stored directly would become 0.
constexpr DWORD Bit(uint32_t flags, uint32_t mask) { return (flags & mask) != 0 ? 1 : 0; }
}  // namespace

uint32_t Flags(const DCB& dcb) {
  uint32_t flags = 0;
  if (dcb.fBinary) flags |= FlagBinary;
  if (dcb.fParity) flags |= FlagParity;
  if (dcb.fOutxCtsFlow) flags |= FlagOutxCtsFlow;
  if (dcb.fOutxDsrFlow) flags |= FlagOutxDsrFlow;
  // Two bits wide: a field value of 2 shifts to 0x20, inside the 0x30 mask.
  flags |= (static_cast<uint32_t>(dcb.fDtrControl) << 4) & FlagDtrControlMask;
  if (dcb.fDsrSensitivity) flags |= FlagDsrSensitivity;
  if (dcb.fTXContinueOnXoff) flags |= FlagTxContinueOnXoff;
  if (dcb.fOutX) flags |= FlagOutX;
  if (dcb.fInX) flags |= FlagInX;
  if (dcb.fErrorChar) flags |= FlagErrorChar;
  if (dcb.fNull) flags |= FlagNull;
  flags |= (static_cast<uint32_t>(dcb.fRtsControl) << 12) & FlagRtsControlMask;
  if (dcb.fAbortOnError) flags |= FlagAbortOnError;
  flags |= static_cast<uint32_t>(dcb.fDummy2) << 15;
  return flags;
}

void SetFlags(DCB& dcb, uint32_t flags) {
  dcb.fBinary = Bit(flags, FlagBinary);
  dcb.fParity = Bit(flags, FlagParity);
  dcb.fOutxCtsFlow = Bit(flags, FlagOutxCtsFlow);
  dcb.fOutxDsrFlow = Bit(flags, FlagOutxDsrFlow);
  dcb.fDtrControl = (flags & FlagDtrControlMask) >> 4;
  dcb.fDsrSensitivity = Bit(flags, FlagDsrSensitivity);
  dcb.fTXContinueOnXoff = Bit(flags, FlagTxContinueOnXoff);
  dcb.fOutX = Bit(flags, FlagOutX);
  dcb.fInX = Bit(flags, FlagInX);
  dcb.fErrorChar = Bit(flags, FlagErrorChar);
  dcb.fNull = Bit(flags, FlagNull);
  dcb.fRtsControl = (flags & FlagRtsControlMask) >> 12;
  dcb.fAbortOnError = Bit(flags, FlagAbortOnError);
  // Bits 15 to 31 are the top of the word, so the shift alone isolates them, and bits without a
  // meaning here survive a round trip.
  dcb.fDummy2 = flags >> 15;
}

void FromState(const TCommState& state, DCB& dcb) {
  dcb.DCBlength = sizeof(DCB);
  dcb.BaudRate = state.BaudRate;
  SetFlags(dcb, state.Flags);
  dcb.XonLim = state.XonLim;
  dcb.XoffLim = state.XoffLim;
  dcb.ByteSize = state.ByteSize;
  dcb.Parity = state.Parity;
  dcb.StopBits = state.StopBits;
  dcb.XonChar = state.XonChar;
  dcb.XoffChar = state.XoffChar;
  dcb.ErrorChar = state.ErrorChar;
  dcb.EofChar = state.EofChar;
  dcb.EvtChar = state.EvtChar;
}

TCommState ToState(const DCB& dcb) {
  TCommState state;
  state.BaudRate = dcb.BaudRate;
  state.Flags = Flags(dcb);
  state.XonLim = dcb.XonLim;
  state.XoffLim = dcb.XoffLim;
  state.ByteSize = dcb.ByteSize;
  state.Parity = dcb.Parity;
  state.StopBits = dcb.StopBits;
  state.XonChar = dcb.XonChar;
  state.XoffChar = dcb.XoffChar;
  state.ErrorChar = dcb.ErrorChar;
  state.EofChar = dcb.EofChar;
  state.EvtChar = dcb.EvtChar;
  return state;
}

}  // namespace Win32Dcb
