// The simulated device on a manual clock: its replies and stepping orders,
// each fault, byte pacing, presence, and its in-process port.

#include "uComms.h"
#include "uSettingsCodes.h"
#include "uSimDevice.h"
#include "uSimFaultNames.h"
#include "uSimPlatform.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {
using namespace CommBits;

const std::string DefaultReply = "S= CV-40217\r\nV= 3.12\r\nM= Hardware Flow\r\nC= 19200\r\nD= 19N8\r\nB= B\r\n";
constexpr uint64_t ByteMicros = 520;  // 10 bits at 19200 baud, 520.83 us

void Send(TCorvatchSim& sim, const std::string& text) {
  sim.HostWrite(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// Everything the device sends until the line stays quiet (or the limit),
// taking each byte as it arrives, with the longest gap between two bytes.
struct TReceived {
  std::string Text;
  uint64_t LongestGap = 0;
  uint64_t FirstAt = 0;
  uint64_t LastAt = 0;
};

TReceived Drain(TCorvatchSim& sim, TManualClock& clock, uint64_t limitMicros = 10'000'000) {
  TReceived r;
  const uint64_t until = clock.NowMicros() + limitMicros;
  while (auto next = sim.NextArrivalMicros()) {
    if (*next > until) break;
    if (*next > clock.NowMicros()) clock.Advance(*next - clock.NowMicros());
    uint8_t b[64];
    const size_t n = sim.Take(b, sizeof b);
    if (!r.Text.empty())
      r.LongestGap = std::max(r.LongestGap, clock.NowMicros() - r.LastAt);
    else
      r.FirstAt = clock.NowMicros();
    r.Text.append(reinterpret_cast<const char*>(b), n);
    r.LastAt = clock.NowMicros();
  }
  return r;
}

std::string DLine(const std::string& reply) {
  const size_t at = reply.find("D= ");
  return at == std::string::npos ? "" : reply.substr(at + 3, reply.find('\r', at) - at - 3);
}

struct TSimFixture : ::testing::Test {
  TManualClock Clock{1000};
  std::shared_ptr<TCorvatchSim> Sim = std::make_shared<TCorvatchSim>(Clock);
};

// ---- replies and commands ----------------------------------------------

TEST_F(TSimFixture, CommandsAreReadFromTheByteStreamAndObeyed) {
  struct TCase {
    const char* Input;
    std::vector<std::string> Commands;  // as logged
    std::string Mode, PC, Format;       // settings afterwards
  };
  const TCase cases[] = {
      {"KVOT", {"KVOT"}, "H", "1", "B"},
      {"YA5", {"YA5"}, "Y", "5", "A"},
      {"TB9KVOT", {"TB9", "KVOT"}, "T", "9", "B"},
      {"xxKKVOT", {"KVOT"}, "H", "1", "B"},  // unknown bytes and a broken start are dropped
      {"HQ1XA1", {"XA1"}, "X", "1", "A"},    // a bad format letter spoils that command only
      {"KV", {}, "H", "1", "B"},             // incomplete: waits for more
      {"kvot\r\n", {}, "H", "1", "B"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Input);
    TCorvatchSim sim(Clock);
    Send(sim, c.Input);
    std::vector<std::string> logged;
    for (const auto& command : sim.Commands()) logged.push_back(command.Text);
    EXPECT_EQ(logged, c.Commands);
    EXPECT_EQ(std::string(1, sim.Mode), c.Mode);
    EXPECT_EQ(std::string(1, sim.PCSpeed), c.PC);
    EXPECT_EQ(std::string(1, sim.Format), c.Format);
    EXPECT_EQ(sim.ReceivedBytes(), c.Input);
    // One complete reply per command.
    std::string expected;
    for (size_t i = 0; i < logged.size(); ++i) expected += sim.StatusReply();
    EXPECT_EQ(Drain(sim, Clock).Text, expected);
  }
}

TEST_F(TSimFixture, CommandSplitAcrossWritesCompletesWithItsLastByte) {
  Send(*Sim, "KV");
  Clock.Advance(30'000);
  EXPECT_FALSE(Sim->NextArrivalMicros());
  Send(*Sim, "OT");
  ASSERT_EQ(Sim->Commands().size(), 1u);
  EXPECT_EQ(Sim->Commands()[0].Micros, 31'000u);
  EXPECT_EQ(Drain(*Sim, Clock).Text, DefaultReply);
}

TEST_F(TSimFixture, StepCommandsWalkTheCodeTablesInOrderAndWrap) {
  for (size_t i = 1; i <= DataSpeedChoices.size(); ++i) {
    Send(*Sim, "R");
    const std::string rate(DataSpeedChoices[i % DataSpeedChoices.size()].Code);
    EXPECT_EQ(DLine(Drain(*Sim, Clock).Text), rate + "N8");
  }
  for (size_t i = 1; i <= ParityChoices.size(); ++i) {
    Send(*Sim, "F");
    EXPECT_EQ(DLine(Drain(*Sim, Clock).Text), "19" + std::string(ParityChoices[i % ParityChoices.size()].Code));
  }
  Sim->RateIndex = 5;
  Sim->ParityIndex = 4;
  EXPECT_EQ(Sim->DataSettings(), "6E7");
}

// ---- faults ------------------------------------------------------------

TEST_F(TSimFixture, EachFaultShapesTheReply) {
  const std::string noB = "S= CV-40217\r\nV= 3.12\r\nM= Hardware Flow\r\nC= 19200\r\nD= 19N8\r\n";
  struct TCase {
    const char* Name;
    std::function<void(TSimFaults&)> Set;
    std::string Commands;
    std::string Expected;
    uint64_t MinGap = 0;     // longest gap between two bytes at least
    uint64_t MaxGap = 1000;  // and at most (back-to-back replies: one byte time)
    bool PresentAfter = true;
  };
  const TCase cases[] = {
      {"none", [](TSimFaults&) {}, "KVOT", DefaultReply},
      {"silent", [](TSimFaults& f) { f.Silent = true; }, "KVOTR", ""},
      {"no B line", [](TSimFaults& f) { f.NoBLine = true; }, "KVOT", noB},
      {"incomplete from the 2nd", [](TSimFaults& f) { f.IncompleteFromCommand = 2; }, "KVOTKVOTKVOT",
       DefaultReply + noB + noB},
      {"CR only", [](TSimFaults& f) { f.LineEnd = TSimFaults::TLineEnd::CrOnly; }, "KVOT",
       "S= CV-40217\rV= 3.12\rM= Hardware Flow\rC= 19200\rD= 19N8\rB= B\r"},
      {"LF only", [](TSimFaults& f) { f.LineEnd = TSimFaults::TLineEnd::LfOnly; }, "KVOT",
       "S= CV-40217\nV= 3.12\nM= Hardware Flow\nC= 19200\nD= 19N8\nB= B\n"},
      {"extra lines", [](TSimFaults& f) { f.ExtraLines = true; }, "KVOT", noB + "s= x\r\nQ= x\r\nB= B\r\n"},
      {"long line", [](TSimFaults& f) { f.LongLine = 20; }, "KVOT",
       "S= CV-40217" + std::string(12, '0') + DefaultReply.substr(11)},  // 20 characters
      {"pause", [](TSimFaults& f) { f.PauseMs = 150; }, "KVOT", DefaultReply, 150'000, 151'000},
      {"rate stuck", [](TSimFaults& f) { f.RateStuck = true; }, "RR", DefaultReply + DefaultReply},
      {"first step ignored", [](TSimFaults& f) { f.IgnoredSteps = 1; }, "RR",
       DefaultReply + "S= CV-40217\r\nV= 3.12\r\nM= Hardware Flow\r\nC= 19200\r\nD= 96N8\r\nB= B\r\n"},
      {"unplug after 10 bytes", [](TSimFaults& f) { f.UnplugAfterBytes = 10; }, "KVOTKVOT", "S= CV-4021", 0, 1000,
       false},
      {"unplug after more than a reply", [](TSimFaults& f) { f.UnplugAfterBytes = 100; }, "KVOT", DefaultReply},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TCorvatchSim sim(Clock);
    c.Set(sim.Faults);
    Send(sim, c.Commands);
    const TReceived got = Drain(sim, Clock);
    EXPECT_EQ(got.Text, c.Expected);
    if (!got.Text.empty()) {
      EXPECT_GE(got.LongestGap, c.MinGap);
      EXPECT_LE(got.LongestGap, c.MaxGap);
    }
    EXPECT_EQ(sim.Present(), c.PresentAfter);
    EXPECT_EQ(sim.ModemStatus(), c.PresentAfter ? (MsCtsOn | MsDsrOn) : 0u);
  }
}

TEST_F(TSimFixture, EndlessFillerKeepsTheLineBusyUntilTheFaultIsCleared) {
  Sim->Faults.Endless = true;
  Send(*Sim, "KVOT");
  const TReceived first = Drain(*Sim, Clock, 10'000'000);
  EXPECT_EQ(first.Text.substr(0, DefaultReply.size()), DefaultReply);
  EXPECT_GT(first.Text.size(), DefaultReply.size() + 100);
  EXPECT_LT(first.LongestGap, 100'000u);
  EXPECT_TRUE(Sim->NextArrivalMicros());

  Sim->Faults.Endless = false;
  Drain(*Sim, Clock);  // the line already on its way
  EXPECT_FALSE(Sim->NextArrivalMicros());
}

TEST(SimFaultNames, ParseNamesAndValues) {
  TSimFaults f;
  std::string error;
  for (const char* option : {"silent", "no-b", "cr-only", "pause=250", "long-line", "incomplete-from=3",
                             "ignored-steps=2", "unplug-after=7", "endless", "rate-stuck", "extra-lines", "noise"})
    EXPECT_TRUE(ApplySimFault(f, option, error)) << option;
  EXPECT_TRUE(f.Silent && f.NoBLine && f.Endless && f.RateStuck && f.ExtraLines && f.NoiseAtPowerUp);
  EXPECT_EQ(f.LineEnd, TSimFaults::TLineEnd::CrOnly);
  EXPECT_EQ(f.PauseMs, 250u);
  EXPECT_EQ(f.LongLine, 300u);
  EXPECT_EQ(f.IncompleteFromCommand, 3);
  EXPECT_EQ(f.IgnoredSteps, 2);
  EXPECT_EQ(f.UnplugAfterBytes, 7u);
  for (const char* bad : {"bogus", "silent=1", "pause=", "pause=x", "pause=-3", "pause=10ms"}) {
    error.clear();
    EXPECT_FALSE(ApplySimFault(f, bad, error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
}

// ---- timing ------------------------------------------------------------

TEST_F(TSimFixture, ReplyStartsAfterTheLatencyAndIsPacedAtTheLineSpeed) {
  Send(*Sim, "KVOT");  // at 1000 us
  const uint64_t start = 1000 + TCorvatchSim::ReplyLatencyMicros;
  EXPECT_EQ(Sim->NextArrivalMicros(), start + ByteMicros);

  Clock.Advance(start + ByteMicros - 1 - Clock.NowMicros());
  EXPECT_EQ(Sim->Available(), 0u);
  Clock.Advance(1);
  EXPECT_EQ(Sim->Available(), 1u);
  // Times are worked out from the start of the reply: the last of its n
  // bytes ends at exactly n * 10 / 19200 s, with no rounding carried over.
  const uint64_t n = DefaultReply.size();
  Clock.Advance(start + n * 10'000'000 / 19200 - 1 - Clock.NowMicros());
  EXPECT_EQ(Sim->Available(), n - 1);
  Clock.Advance(1);
  EXPECT_EQ(Sim->Available(), DefaultReply.size());
  // Nothing more on its way, but the arrived bytes still wait: the oldest is due.
  EXPECT_EQ(Sim->NextArrivalMicros(), start + ByteMicros);

  // A command that comes while the line is busy is answered when it is free.
  Sim->ClearLog();
  Sim->PurgeInput();
  Clock.SetMillis(100);
  Send(*Sim, "KVOTKVOT");
  const TReceived both = Drain(*Sim, Clock);
  EXPECT_EQ(both.Text, DefaultReply + DefaultReply);
  EXPECT_EQ(both.FirstAt, 105'000 + ByteMicros);
  EXPECT_EQ(both.LastAt, 105'000 + 2 * (n * 10'000'000 / 19200));
}

TEST_F(TSimFixture, PurgeDropsOnlyWhatHasArrived) {
  Send(*Sim, "KVOT");
  Clock.Advance(TCorvatchSim::ReplyLatencyMicros + 10 * ByteMicros + 100);
  EXPECT_EQ(Sim->Available(), 10u);
  Sim->PurgeInput();
  EXPECT_EQ(Sim->Available(), 0u);
  EXPECT_EQ(Drain(*Sim, Clock).Text, DefaultReply.substr(10));
}

TEST_F(TSimFixture, ReceiveQueueOverflowLosesTheOldestBytes) {
  Sim->Faults.Endless = true;
  Send(*Sim, "KVOT");
  Clock.Advance(3600ull * 1'000'000);  // an hour of filler nobody reads
  EXPECT_EQ(Sim->Available(), TCorvatchSim::ReceiveQueueSize);
  EXPECT_EQ(Sim->TakeErrors(), CeRxOver);
  EXPECT_EQ(Sim->TakeErrors(), 0u);
}

// ---- presence ----------------------------------------------------------

TEST_F(TSimFixture, PresenceShowsOnBothLinesAndGatesAnswers) {
  EXPECT_EQ(Sim->ModemStatus(), MsCtsOn | MsDsrOn);
  Sim->SetLines(true, false);
  EXPECT_EQ(Sim->ModemStatus(), MsCtsOn);
  Sim->SetLines(false, true);
  EXPECT_EQ(Sim->ModemStatus(), MsDsrOn);
  Sim->SetLines(true, true);

  Sim->SetPowered(false);
  EXPECT_FALSE(Sim->Present());
  EXPECT_EQ(Sim->ModemStatus(), 0u);
  Send(*Sim, "KVOT");
  EXPECT_TRUE(Sim->Commands().empty());
  EXPECT_EQ(Sim->ReceivedBytes(), "KVOT");
  EXPECT_FALSE(Sim->NextArrivalMicros());

  // A half-received command does not survive a power cycle.
  Sim->SetPowered(true);
  Send(*Sim, "KV");
  Sim->SetPlugged(false);
  Sim->SetPlugged(true);
  Send(*Sim, "OT");
  EXPECT_TRUE(Sim->Commands().empty());

  // Unplugging mid-reply keeps what has arrived and drops the rest.
  Send(*Sim, "KVOT");
  Clock.Advance(TCorvatchSim::ReplyLatencyMicros + 5 * ByteMicros + 100);
  Sim->SetPlugged(false);
  Clock.Advance(1'000'000);
  EXPECT_EQ(Sim->Available(), 5u);
  uint8_t kept[8];
  EXPECT_EQ(Sim->Take(kept, sizeof kept), 5u);
  EXPECT_FALSE(Sim->NextArrivalMicros());
}

TEST_F(TSimFixture, NoiseAtPowerUpIsReportedOnceToAnOpenPort) {
  Sim->Faults.NoiseAtPowerUp = true;
  Sim->SetPowered(false);
  Sim->SetPowered(true);  // before any port is open: a fresh driver never sees it
  auto device = OpenSimDevice(Sim, Clock);
  ASSERT_TRUE(device);
  uint32_t errors = 99;
  TComStat stat;
  ASSERT_TRUE(device->ClearError(errors, stat));
  EXPECT_EQ(errors, 0u);

  Sim->SetPowered(false);
  Sim->SetPowered(true);
  device->ClearError(errors, stat);
  EXPECT_EQ(errors, CeFrame);
  device->ClearError(errors, stat);
  EXPECT_EQ(errors, 0u);
}

// ---- the in-process port -----------------------------------------------

TEST_F(TSimFixture, OnlyOnePortAtATimeHoldsTheDevice) {
  TSimPlatform platform(Clock);
  platform.Attach(1, Sim);
  auto first = platform.OpenDevice("COM1:");
  ASSERT_TRUE(first);
  EXPECT_TRUE(Sim->InUse());
  EXPECT_FALSE(platform.OpenDevice("COM1:"));
  EXPECT_FALSE(OpenSimDevice(Sim, Clock));
  EXPECT_TRUE(first->Close());
  first.reset();
  auto second = platform.OpenDevice("COM1:");
  ASSERT_TRUE(second);
  second.reset();  // dropped without Close still lets go
  EXPECT_FALSE(Sim->InUse());
  EXPECT_TRUE(platform.OpenDevice("COM1:"));
}

TEST(SimPlatform, OnlyAttachedPortNamesOpen) {
  TManualClock clock;
  TSimPlatform platform(clock);
  platform.Attach(3, std::make_shared<TCorvatchSim>(clock));
  for (const char* name : {"COM1:", "COM03:", "COM3:x", "", "COM:", "/dev/ttyS3"})
    EXPECT_FALSE(platform.OpenDevice(name)) << name;
  EXPECT_TRUE(platform.OpenDevice("COM3:"));
  EXPECT_TRUE(platform.NewEvent("TCommPort00_SendEvent"));
  EXPECT_TRUE(platform.NewEvent("TCommPort00_SendEvent"));
}

TEST_F(TSimFixture, WaitForInputSleepsOnTheClockUntilTheNextByte) {
  auto device = OpenSimDevice(Sim, Clock);
  ASSERT_TRUE(device);
  device->WaitForInput(2000);  // nothing on its way: the whole time
  EXPECT_EQ(Clock.NowMicros(), 2'001'000u);

  Send(*Sim, "KVOT");
  device->WaitForInput(2000);
  EXPECT_EQ(Clock.NowMicros(), 2'001'000u + TCorvatchSim::ReplyLatencyMicros + ByteMicros);
  device->WaitForInput(2000);  // a byte is waiting: returns at once
  EXPECT_EQ(Clock.NowMicros(), 2'001'000u + TCorvatchSim::ReplyLatencyMicros + ByteMicros);

  device->WaitForInput(0);
  Clock.Advance(2);
  Sim->PurgeInput();
  device->WaitForInput(0);
  EXPECT_EQ(Clock.NowMicros(), 2'001'000u + TCorvatchSim::ReplyLatencyMicros + ByteMicros + 2);
}

// Real time moves on between any two reads of the clock. A byte that
// arrives between a caller's look at the queue and its question about the
// next arrival must still wake it: the pty server asks Available() then
// NextArrivalMicros(), the in-process port's WaitForInput the same, and
// either one sleeping its longest wait there holds back a reply's last line.
class TCreepingClock final : public TClock {
public:
  uint64_t NowMicros() override { return FNow++; }
  void SleepMicros(uint64_t micros) override { FNow += micros; }
  void Set(uint64_t micros) { FNow = micros; }

private:
  uint64_t FNow = 1000;
};

TEST(SimArrival, AByteArrivingBetweenTwoLooksIsNeverSleptPast) {
  TCreepingClock clock;
  auto sim = std::make_shared<TCorvatchSim>(clock);
  auto device = OpenSimDevice(sim, clock);
  ASSERT_TRUE(device);

  // A query whose reply is taken but for its last byte; the caller's next
  // look at the clock comes 1 us before that byte arrives. Returns when it does.
  const auto queryAndTakeAllButTheLastByte = [&]() -> uint64_t {
    sim->PurgeInput();
    Send(*sim, "KVOT");
    const uint64_t last = sim->Commands().back().Micros + TCorvatchSim::ReplyLatencyMicros +
                          DefaultReply.size() * 10'000'000 / TCorvatchSim::LineBaud;
    std::vector<uint8_t> buffer(DefaultReply.size());
    clock.Set(last - 10);
    EXPECT_EQ(sim->Take(buffer.data(), buffer.size()), DefaultReply.size() - 1);
    clock.Set(last - 1);
    return last;
  };

  // The server's order: nothing available, then "when is the next byte due".
  queryAndTakeAllButTheLastByte();
  ASSERT_EQ(sim->Available(), 0u);
  EXPECT_LE(sim->NextArrivalMicros().value_or(UINT64_MAX), clock.NowMicros())
      << "an arrived byte was reported as nothing on its way";

  // The in-process port: wakes at once instead of sleeping its 2 s.
  const uint64_t last = queryAndTakeAllButTheLastByte();
  device->WaitForInput(2000);
  EXPECT_LT(clock.NowMicros(), last + 1000);
  EXPECT_EQ(sim->Available(), 1u);
}

// The port's own rules on top of the simulated device: open, query, read
// the reply by polling the queue, close.
TEST_F(TSimFixture, PortTalksToTheDeviceThroughThePlatform) {
  TSimPlatform platform(Clock);
  platform.Attach(2, Sim);
  TCommPort port(platform);
  port.SetPortNumber(2);
  port.SetBaudRate(19200);
  ASSERT_TRUE(port.Open());
  EXPECT_TRUE(port.CTS() && port.DSR());
  EXPECT_TRUE(Sim->HostRts() && Sim->HostDtr());
  EXPECT_EQ(Sim->LineState().BaudRate, 19200u);
  EXPECT_EQ(Sim->LineState().ByteSize, 8);

  EXPECT_EQ(port.Write("KVOT", 4), 4u);
  std::string reply;
  const uint64_t deadline = Clock.NowMicros() + 2'000'000;
  while (Clock.NowMicros() < deadline) {
    port.WaitForInput(100);
    char buffer[240];
    const uint32_t n = port.InQueue();
    if (n == 0) break;
    reply.append(buffer, port.Read(buffer, std::min<uint32_t>(n, sizeof buffer)));
  }
  EXPECT_EQ(reply, DefaultReply);

  Sim->SetPlugged(false);
  EXPECT_FALSE(port.CTS() || port.DSR());
  EXPECT_TRUE(port.Close());
  EXPECT_FALSE(Sim->InUse());
  EXPECT_FALSE(Sim->HostRts() || Sim->HostDtr());
}
}  // namespace
