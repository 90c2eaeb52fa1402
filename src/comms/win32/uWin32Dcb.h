#pragma once
// The device control block of the Windows communications interface and
// our TCommState, field for field. The flags word of TCommState is the
// block's bit-field word exactly: bit 0 fBinary, bit 1 fParity, ... bits 12
// and 13 fRtsControl, bit 14 fAbortOnError, bits 15-31 fDummy2.

#include "CommDevice.h"

#include <windows.h>

namespace Win32Dcb {

// Writes every field that TCommState carries into dcb; the block's reserved
// words keep whatever dcb held (the values the driver returned).
void FromState(const TCommState& state, DCB& dcb);

TCommState ToState(const DCB& dcb);

// The bit-field word packed from the block's one-bit and two-bit fields.
uint32_t Flags(const DCB& dcb);
void SetFlags(DCB& dcb, uint32_t flags);

}  // namespace Win32Dcb
