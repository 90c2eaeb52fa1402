// The control block's bit fields against our flags word: the packing must
// be exact, as the port sets the word as a whole.

#include "uWin32Dcb.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

using namespace CommBits;

namespace {
// The bit-field word as the system reads it: the DWORD after BaudRate.
uint32_t RawFlagsWord(const DCB& dcb) {
  uint32_t word = 0;
  std::memcpy(&word, reinterpret_cast<const char*>(&dcb) + offsetof(DCB, BaudRate) + sizeof(DWORD), sizeof word);
  return word;
}

void SetRawFlagsWord(DCB& dcb, uint32_t word) {
  std::memcpy(reinterpret_cast<char*>(&dcb) + offsetof(DCB, BaudRate) + sizeof(DWORD), &word, sizeof word);
}
}  // namespace

TEST(Win32Dcb, FlagsWordIsTheBitFieldWordBothWays) {
  std::vector<uint32_t> words = {0x0, 0x1013, 0x1011, 0x3033, 0xFFFFFFFFu, 0x00007FFF, 0xFFFF8000u};
  for (int bit = 0; bit < 32; ++bit) words.push_back(1u << bit);
  for (uint32_t word : words) {
    DCB dcb{};
    Win32Dcb::SetFlags(dcb, word);
    EXPECT_EQ(RawFlagsWord(dcb), word) << std::hex << word;

    DCB raw{};
    SetRawFlagsWord(raw, word);
    EXPECT_EQ(Win32Dcb::Flags(raw), word) << std::hex << word;
  }
}

TEST(Win32Dcb, OpenFlagsAreBinaryParityDtrAndRtsEnabledOnly) {
  DCB dcb{};
  Win32Dcb::SetFlags(dcb, 0xFFFFFFFFu);  // every flag set before, so each must be cleared
  Win32Dcb::SetFlags(dcb, 0x1013);
  EXPECT_EQ(dcb.fBinary, 1u);
  EXPECT_EQ(dcb.fParity, 1u);
  EXPECT_EQ(dcb.fDtrControl, static_cast<DWORD>(DTR_CONTROL_ENABLE));
  EXPECT_EQ(dcb.fRtsControl, static_cast<DWORD>(RTS_CONTROL_ENABLE));
  EXPECT_EQ(dcb.fOutxCtsFlow | dcb.fOutxDsrFlow | dcb.fDsrSensitivity | dcb.fTXContinueOnXoff | dcb.fOutX | dcb.fInX |
                dcb.fErrorChar | dcb.fNull | dcb.fAbortOnError | dcb.fDummy2,
            0u);
}

TEST(Win32Dcb, EveryFieldRoundTripsAndReservedWordsStay) {
  TCommState state;
  state.BaudRate = 19200;
  state.Flags = 0x1013;
  state.XonLim = 2048;
  state.XoffLim = 512;
  state.ByteSize = 7;
  state.Parity = MarkParity;
  state.StopBits = One5StopBits;
  state.XonChar = 0x21;
  state.XoffChar = 0x22;
  state.ErrorChar = 0x23;
  state.EofChar = 0x1A;
  state.EvtChar = '\n';

  DCB dcb{};
  dcb.wReserved1 = 0x5A5A;  // as the driver returned it
  Win32Dcb::FromState(state, dcb);
  EXPECT_EQ(dcb.DCBlength, sizeof(DCB));
  EXPECT_EQ(dcb.BaudRate, 19200u);
  EXPECT_EQ(dcb.ByteSize, 7);
  EXPECT_EQ(dcb.Parity, MARKPARITY);
  EXPECT_EQ(dcb.StopBits, ONE5STOPBITS);
  EXPECT_EQ(dcb.wReserved1, 0x5A5A);
  EXPECT_EQ(Win32Dcb::ToState(dcb), state);
}
