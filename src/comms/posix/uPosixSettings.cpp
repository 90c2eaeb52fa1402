#include "uPosixSettings.h"

#include <sys/ioctl.h>

using namespace CommBits;

namespace PosixSettings {

namespace {
struct TSpeed {
  uint32_t BitsPerSecond;
  speed_t Code;
};

// The speeds Linux has constants for (B0 is left out: it hangs up the line).
constexpr TSpeed Speeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};
}  // namespace

void MakeRaw(termios& t) {
  // IGNPAR would drop a byte with a parity or framing error silently;
  // without it a byte still arrives in its place, as with the classic driver.
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | IGNPAR | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                                      IXOFF | IXANY | IMAXBEL | IUCLC);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
  t.c_cflag |= CREAD | CLOCAL;
  // Non-canonical with VMIN = VTIME = 0: read gives what is there, at once.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
}

bool SetSpeed(termios& t, uint32_t bitsPerSecond) {
  for (const TSpeed& s : Speeds) {
    if (s.BitsPerSecond == bitsPerSecond) {
      return cfsetispeed(&t, s.Code) == 0 && cfsetospeed(&t, s.Code) == 0;
    }
  }
  return false;
}

uint32_t GetSpeed(const termios& t) {
  const speed_t code = cfgetospeed(&t);
  for (const TSpeed& s : Speeds) {
    if (s.Code == code) return s.BitsPerSecond;
  }
  return 0;
}

bool SetDataBits(termios& t, uint8_t byteSize) {
  tcflag_t size = 0;
  switch (byteSize) {
    case 5: size = CS5; break;
    case 6: size = CS6; break;
    case 7: size = CS7; break;
    case 8: size = CS8; break;
    default: return false;
  }
  t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(CSIZE)) | size;
  return true;
}

uint8_t GetDataBits(const termios& t) {
  switch (t.c_cflag & CSIZE) {
    case CS5: return 5;
    case CS6: return 6;
    case CS7: return 7;
    default: return 8;
  }
}

bool SetParity(termios& t, uint8_t parity) {
  tcflag_t bits = 0;
  switch (parity) {
    case NoParity: bits = 0; break;
    case EvenParity: bits = PARENB; break;
    case OddParity: bits = PARENB | PARODD; break;
    // Stick parity: with CMSPAR, PARODD picks a parity bit that is always 1.
    case MarkParity: bits = PARENB | CMSPAR | PARODD; break;
    case SpaceParity: bits = PARENB | CMSPAR; break;
    default: return false;
  }
  t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(PARENB | PARODD | CMSPAR)) | bits;
  return true;
}

uint8_t GetParity(const termios& t) {
  if ((t.c_cflag & PARENB) == 0) return NoParity;
  const bool odd = (t.c_cflag & PARODD) != 0;
  if ((t.c_cflag & CMSPAR) != 0) return odd ? MarkParity : SpaceParity;
  return odd ? OddParity : EvenParity;
}

bool SetStopBits(termios& t, uint8_t stopBits) {
  switch (stopBits) {
    case OneStopBit: t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB); return true;
    case TwoStopBits: t.c_cflag |= CSTOPB; return true;
    default: return false;
  }
}

uint8_t GetStopBits(const termios& t) { return (t.c_cflag & CSTOPB) != 0 ? TwoStopBits : OneStopBit; }

void SetFlags(termios& t, uint32_t flags) {
  // Without IGNPAR a byte that fails the check still arrives (as a zero
  // byte); the error itself is counted by the driver.
  if ((flags & FlagParity) != 0) {
    t.c_iflag |= INPCK;
  } else {
    t.c_iflag &= ~static_cast<tcflag_t>(INPCK);
  }
}

bool ApplyState(termios& t, const TCommState& state) {
  MakeRaw(t);
  SetFlags(t, state.Flags);
  return SetSpeed(t, state.BaudRate) && SetDataBits(t, state.ByteSize) && SetParity(t, state.Parity) &&
         SetStopBits(t, state.StopBits);
}

TCommState StateFromTermios(const termios& t, TCommState base) {
  base.BaudRate = GetSpeed(t);
  base.ByteSize = GetDataBits(t);
  base.Parity = GetParity(t);
  base.StopBits = GetStopBits(t);
  base.Flags |= FlagBinary;  // a terminal in raw mode is always binary
  if ((t.c_iflag & INPCK) != 0) {
    base.Flags |= FlagParity;
  } else {
    base.Flags &= ~FlagParity;
  }
  return base;
}

uint32_t ModemStatusFromLines(int lines) {
  uint32_t status = 0;
  if ((lines & TIOCM_CTS) != 0) status |= MsCtsOn;
  if ((lines & TIOCM_DSR) != 0) status |= MsDsrOn;
  if ((lines & TIOCM_RNG) != 0) status |= MsRingOn;
  if ((lines & TIOCM_CAR) != 0) status |= MsRlsdOn;
  return status;
}

uint32_t ErrorsBetween(const TRxCounters& before, const TRxCounters& now) {
  uint32_t errors = 0;
  if (now.BufferOverrun != before.BufferOverrun) errors |= CeRxOver;
  if (now.Overrun != before.Overrun) errors |= CeOverrun;
  if (now.Parity != before.Parity) errors |= CeRxParity;
  if (now.Frame != before.Frame) errors |= CeFrame;
  if (now.Break != before.Break) errors |= CeBreak;
  return errors;
}

}  // namespace PosixSettings
