// The Linux driver's pure parts: settings onto termios and back, modem
// lines, receive error counters, and where a port name leads.

#include "ScriptedComms.h"
#include "uCommsPosix.h"
#include "uPosixSettings.h"

#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <climits>
#include <map>
#include <string>
#include <vector>

using namespace CommBits;
using namespace PosixSettings;

namespace {

// Every input flag the mapping owns: all cleared, except INPCK, which the
// flags word decides.
constexpr tcflag_t OwnedIflags =
    IGNBRK | BRKINT | IGNPAR | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | IMAXBEL | IUCLC | INPCK;
constexpr tcflag_t OwnedLflags = ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN;

// A termios value with every bit the mapping must clear or replace set (and
// CREAD and CLOCAL, which it must set, clear), so a field that is only ever
// OR-ed in shows up.
termios DirtyTermios() {
  termios t{};
  t.c_iflag = OwnedIflags;
  t.c_oflag = OPOST | ONLCR;
  t.c_lflag = OwnedLflags;
  t.c_cflag = CS5 | CSTOPB | PARENB | PARODD | CMSPAR | CRTSCTS;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 5;
  cfsetispeed(&t, B300);
  cfsetospeed(&t, B300);
  return t;
}

TCommState State(uint8_t byteSize, uint8_t parity, uint8_t stopBits, uint32_t flags = 0x1013) {
  TCommState s;
  s.BaudRate = 19200;
  s.Flags = flags;
  s.ByteSize = byteSize;
  s.Parity = parity;
  s.StopBits = stopBits;
  return s;
}

struct TStateCase {
  const char* Name;
  TCommState In;
  bool Accepted;
  tcflag_t Cflag;  // CSIZE, parity and stop bits expected when accepted
  bool Inpck;
};

const TStateCase StateCases[] = {
    {"8N1", State(8, NoParity, OneStopBit), true, CS8, true},
    {"7E1", State(7, EvenParity, OneStopBit), true, CS7 | PARENB, true},
    {"7O1", State(7, OddParity, OneStopBit), true, CS7 | PARENB | PARODD, true},
    {"8M1", State(8, MarkParity, OneStopBit), true, CS8 | PARENB | PARODD | CMSPAR, true},
    {"7S2", State(7, SpaceParity, TwoStopBits), true, CS7 | PARENB | CMSPAR | CSTOPB, true},
    {"5N1", State(5, NoParity, OneStopBit), true, CS5, true},
    {"6E2", State(6, EvenParity, TwoStopBits), true, CS6 | PARENB | CSTOPB, true},
    {"8N1 unchecked", State(8, NoParity, OneStopBit, FlagBinary), true, CS8, false},
    {"8N1.5", State(8, NoParity, One5StopBits), false, 0, false},
    {"7E1.5", State(7, EvenParity, One5StopBits), false, 0, false},
    {"stop code 3", State(8, NoParity, 3), false, 0, false},
    {"9 data bits", State(9, NoParity, OneStopBit), false, 0, false},
    {"4 data bits", State(4, NoParity, OneStopBit), false, 0, false},
    {"parity code 5", State(8, 5, OneStopBit), false, 0, false},
};

TEST(PosixSettings, StateMapsOntoTermiosAndBack) {
  for (const TStateCase& c : StateCases) {
    SCOPED_TRACE(c.Name);
    termios t = DirtyTermios();
    ASSERT_EQ(ApplyState(t, c.In), c.Accepted);
    if (!c.Accepted) continue;

    EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | PARODD | CMSPAR | CSTOPB), c.Cflag);
    EXPECT_EQ((t.c_iflag & INPCK) != 0, c.Inpck);
    EXPECT_EQ(cfgetispeed(&t), speed_t{B19200});
    EXPECT_EQ(cfgetospeed(&t), speed_t{B19200});
    // Raw, receiver on, carrier ignored, no flow control of any kind.
    EXPECT_EQ(t.c_iflag & ~static_cast<tcflag_t>(INPCK), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_lflag & OwnedLflags, 0u);
    EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
    EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);

    // Reading back over a different base gives what was set, and keeps the
    // base's fields that a terminal does not hold.
    TCommState base;
    base.Flags = c.In.Flags ^ FlagParity;
    base.XonLim = 123;
    base.EvtChar = 'E';
    TCommState expected = c.In;
    expected.XonLim = 123;
    expected.EvtChar = 'E';
    EXPECT_EQ(StateFromTermios(t, base), expected);
  }
}

TEST(PosixSettings, SpeedsWithAConstantAreSetOthersRefused) {
  for (uint32_t bps : {50u, 300u, 1200u, 9600u, 19200u, 38400u, 57600u, 115200u, 921600u, 4000000u}) {
    SCOPED_TRACE(bps);
    termios t = DirtyTermios();
    ASSERT_TRUE(SetSpeed(t, bps));
    EXPECT_EQ(cfgetispeed(&t), cfgetospeed(&t));
    EXPECT_EQ(GetSpeed(t), bps);
  }
  // 0 would hang the line up; the rest are classic rates with no constant.
  for (uint32_t bps : {0u, 14400u, 28800u, 56000u, 128000u, 256000u, 19201u}) {
    SCOPED_TRACE(bps);
    termios t = DirtyTermios();
    EXPECT_FALSE(SetSpeed(t, bps));
    EXPECT_EQ(GetSpeed(t), 300u);
    TCommState s = State(8, NoParity, OneStopBit);
    s.BaudRate = bps;
    EXPECT_FALSE(ApplyState(t, s));
  }
}

TEST(PosixSettings, ModemLinesMapOntoStatusBits) {
  const struct {
    int Lines;
    uint32_t Status;
  } cases[] = {
      {0, 0},
      {TIOCM_CTS, MsCtsOn},
      {TIOCM_DSR, MsDsrOn},
      {TIOCM_RNG, MsRingOn},
      {TIOCM_CAR, MsRlsdOn},
      {TIOCM_CTS | TIOCM_DSR, MsCtsOn | MsDsrOn},
      // Our own outputs are not part of the status.
      {TIOCM_RTS | TIOCM_DTR | TIOCM_LE, 0},
      {~0, MsCtsOn | MsDsrOn | MsRingOn | MsRlsdOn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Lines);
    EXPECT_EQ(ModemStatusFromLines(c.Lines), c.Status);
  }
}

TEST(PosixSettings, ErrorsAreWhatTheCountersChangedBy) {
  const TRxCounters before{10, 20, 30, 40, 50};
  auto with = [&](int TRxCounters::*field, int value) {
    TRxCounters c = before;
    c.*field = value;
    return c;
  };
  const struct {
    const char* Name;
    TRxCounters Now;
    uint32_t Errors;
  } cases[] = {
      {"nothing new", before, 0},
      {"framing", with(&TRxCounters::Frame, 11), CeFrame},
      {"overrun", with(&TRxCounters::Overrun, 25), CeOverrun},
      {"parity", with(&TRxCounters::Parity, 31), CeRxParity},
      {"buffer overrun", with(&TRxCounters::BufferOverrun, 51), CeRxOver},
      {"break", with(&TRxCounters::Break, 41), CeBreak},
      {"all", {11, 21, 31, 41, 51}, CeFrame | CeOverrun | CeRxParity | CeRxOver | CeBreak},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(ErrorsBetween(before, c.Now), c.Errors);
  }
  // A counter that wrapped still changed.
  EXPECT_EQ(ErrorsBetween({INT_MAX, 0, 0, 0, 0}, {INT_MIN, 0, 0, 0, 0}), CeFrame);
  // A break alone is not a receive error.
  EXPECT_EQ(ErrorsBetween(before, with(&TRxCounters::Break, 99)) & CeReceiveErrors, 0u);
}

TEST(PortTarget, NamesLeadToTheMappedDeviceOrAreLeftForFoundDevices) {
  const std::map<std::string, std::string> env = {
      {"CORVATCH_COM1", "/dev/ttyUSB0"},
      {"CORVATCH_COM2", "sim"},
      {"CORVATCH_COM3", ""},
      {"CORVATCH_COM5", "SIM"},
      {"CORVATCH_COM6", " sim "},
      {"CORVATCH_COM7", "Sim\t"},
      {"CORVATCH_COM8", "ttyUSB0"},
      {"CORVATCH_COM10", "./dev/ttyUSB0"},
      {"CORVATCH_COM12", "/dev/serial/by-id/usb-X-if00-port0"},
      {"CORVATCH_COM13", "  "},
      {"CORVATCH_COM14", " /dev/ttyACM0 "},
      {"CORVATCH_COM15", "simulator"},
  };
  const TEnvLookup lookup = [&](const std::string& name) -> std::optional<std::string> {
    const auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  const struct {
    const char* Name;
    TPortKind Kind;
    const char* Path;
    const char* Reason;  // what the reason must name; nullptr: no reason
  } cases[] = {
      {"COM1:", TPortKind::Device, "/dev/ttyUSB0", nullptr},
      {"COM2:", TPortKind::Simulated, "", nullptr},
      {"COM3:", TPortKind::None, "", "CORVATCH_COM3"},  // set but empty: no device
      {"COM13:", TPortKind::None, "", "CORVATCH_COM13"},
      {"COM4:", TPortKind::Unmapped, "", nullptr},
      {"COM5:", TPortKind::Simulated, "", nullptr},
      {"COM6:", TPortKind::Simulated, "", nullptr},
      {"COM7:", TPortKind::Simulated, "", nullptr},
      {"COM8:", TPortKind::None, "", "CORVATCH_COM8=ttyUSB0"},  // relative paths are refused
      {"COM10:", TPortKind::None, "", "CORVATCH_COM10=./dev/ttyUSB0"},
      {"COM15:", TPortKind::None, "", "CORVATCH_COM15=simulator"},
      {"COM12:", TPortKind::Device, "/dev/serial/by-id/usb-X-if00-port0", nullptr},
      {"COM14:", TPortKind::Device, "/dev/ttyACM0", nullptr},
      {"COM11:", TPortKind::Unmapped, "", nullptr},  // not COM1's mapping
      {"com1", TPortKind::Device, "/dev/ttyUSB0", nullptr},
      {"COM9", TPortKind::Unmapped, "", nullptr},
      {"COM0:", TPortKind::None, "", nullptr},
      {"COM01:", TPortKind::None, "", nullptr},
      {"COM:", TPortKind::None, "", nullptr},
      {"COM", TPortKind::None, "", nullptr},
      {"COM-1:", TPortKind::None, "", nullptr},
      {"COM1x:", TPortKind::None, "", nullptr},
      {"COM1::", TPortKind::None, "", nullptr},
      {"LPT1:", TPortKind::None, "", nullptr},
      {"COM99999999999:", TPortKind::None, "", nullptr},
      {"", TPortKind::None, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const TPortTarget target = PortTarget(c.Name, lookup);
    EXPECT_EQ(target.Kind, c.Kind);
    EXPECT_EQ(target.Path, c.Path);
    if (c.Reason == nullptr) {
      EXPECT_EQ(target.Reason, "");
    } else {
      EXPECT_NE(target.Reason.find(c.Reason), std::string::npos) << target.Reason;
    }
  }
  // Without a lookup every port is left to the devices found.
  EXPECT_EQ(PortTarget("COM1:", TEnvLookup{}), (TPortTarget{TPortKind::Unmapped, {}, {}}));
}

TEST(PosixPlatform, AMappingWithNoDeviceFailsTheOpenAndSaysWhyEachTime) {
  // Only relative paths here: an empty mapping that wrongly fell back to
  // its UART would open this machine's console.
  TPosixPlatform platform({}, [](const std::string& name) -> std::optional<std::string> {
    if (name == "CORVATCH_COM1") return "corvatch-no-such-tty";
    if (name == "CORVATCH_COM2") return "ttyS1";
    return std::nullopt;
  });
  // The port is opened only when the user ticks it: every failed open
  // keeps its reason, for the window to tell.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(platform.OpenDevice("COM1:"), nullptr);
    EXPECT_NE(platform.LastOpenFailure().find("CORVATCH_COM1=corvatch-no-such-tty"), std::string::npos);
    EXPECT_EQ(platform.OpenDevice("COM2:"), nullptr);
    EXPECT_NE(platform.LastOpenFailure().find("CORVATCH_COM2=ttyS1"), std::string::npos);
  }
}

TEST(PosixPlatform, SimulatedPortsGetTheInjectedDevice) {
  TScriptedLine line;
  int made = 0;
  const TEnvLookup lookup = [](const std::string& name) -> std::optional<std::string> {
    if (name == "CORVATCH_COM5") return "sim";
    if (name == "CORVATCH_COM6") return "/nonexistent/corvatch-tty";
    return std::nullopt;
  };
  TPosixPlatform platform(
      [&] {
        ++made;
        return std::make_unique<TScriptedDevice>(line);
      },
      lookup);
  auto device = platform.OpenDevice("COM5:");
  EXPECT_NE(device, nullptr);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(platform.OpenDevice("COM6:"), nullptr);
  EXPECT_EQ(platform.OpenDevice("PRN"), nullptr);
  EXPECT_EQ(made, 1);

  TPosixPlatform noSimulator({}, lookup);
  EXPECT_EQ(noSimulator.OpenDevice("COM5:"), nullptr);

  // Events never block: I/O has completed by the time anyone waits.
  auto event = platform.NewEvent("TCommPort00_SendEvent");
  ASSERT_NE(event, nullptr);
  event->Reset();
  event->Wait();
  EXPECT_NE(platform.NewEvent("TCommPort00_SendEvent"), nullptr);
}

}  // namespace
