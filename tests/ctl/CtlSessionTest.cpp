// corvatchctl's options, and one port's session over the in-process
// simulated device on a clock the test moves: the monitor's arrival rules
// as the command line applies them.

#include "HookClock.h"
#include "uCtlOptions.h"
#include "uCtlSession.h"
#include "uDeviceQuery.h"
#include "uSimDevice.h"
#include "uSimPlatform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace Ctl;

TEST(CtlOptions, SettingsAreSpeltAsTheListsSpellThemInAnyCase) {
  const TParsed p = ParseArguments({"program", "COM3", "--mode", "timed xon/xoff", "--format=ascii ONLY", "--pc",
                                    "9600", "--data", "300", "--parity", "7o", "--port", "sim"});
  ASSERT_EQ(p.Error, "");
  EXPECT_EQ(p.Options.Command, TCommand::Program);
  EXPECT_EQ(p.Options.Ports, (std::vector<std::string>{"COM3", "sim"}));
  EXPECT_EQ(p.Options.Settings.Mode, 2);
  EXPECT_EQ(p.Options.Settings.Format, 1);
  EXPECT_EQ(p.Options.Settings.PCSpeed, 2);
  EXPECT_EQ(p.Options.Settings.DataSpeed, 6);
  EXPECT_EQ(p.Options.Settings.Parity, 5);
}

TEST(CtlOptions, MistakesAreNamedWithTheChoices) {
  const std::string all = " --mode xon/xoff --format binary --pc 19200 --data 9600 --parity 8N";
  const struct {
    std::vector<std::string> Args;
    std::string Error;
  } cases[] = {
      {{}, "no command given (ports, query, program or watch)"},
      {{"read", "COM1"}, "unknown command 'read' (ports, query, program or watch)"},
      {{"query"}, "no port given (COM3, a device path such as /dev/ttyUSB0, or sim)"},
      {{"query", "sim", "--parity", "8X"},
       "--parity '8X' is not one of \"8N\", \"8E\", \"8O\", \"7N\", \"7E\" or \"7O\""},
      {{"program", "sim", "--mode", "ymodem", "--pc", "9600"},
       "program needs every setting: --format, --data, --parity missing"},
      {{"watch", "sim", "--apply", "--data", "300"},
       "watch --apply needs every setting: --mode, --format, --pc, --parity missing"},
      {{"query", "sim", "--wait", "-1"}, "--wait '-1' is not a number of seconds from 0 to 86400"},
      {{"query", "sim", "--wait"}, "--wait needs a value"},
      {{"query", "sim", "--jsn"}, "unknown option '--jsn'"},
      {{"ports", "COM1"}, "ports takes no port, setting, --wait or --trace"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.Args));
    EXPECT_EQ(ParseArguments(c.Args).Error, c.Error);
  }
}

// One port on the simulated device; the test powers it when it likes.
struct CtlSession : testing::Test {
  THookClock Clock{1'000'000};
  std::shared_ptr<TCorvatchSim> Sim = std::make_shared<TCorvatchSim>(Clock);
  TSimPlatform Platform{Clock};
  std::atomic<bool> Stop{false};
  std::vector<std::pair<std::string, uint64_t>> Sent;  // command, time sent

  CtlSession() { Platform.Attach(1, Sim); }
  TPortSession Session() {
    return TPortSession(
        "sim", Platform, 1, Clock, nullptr, Stop,
        [this](const std::string&, const std::string& command) { Sent.emplace_back(command, Clock.NowMicros()); });
  }
  // Powers the device once the clock reaches `atMicros`.
  void PowerAt(uint64_t atMicros) {
    Sim->SetPowered(false);
    Clock.OnSleep = [this, atMicros](uint64_t) {
      if (Clock.NowMicros() >= atMicros) Sim->SetPowered(true);
    };
  }
};

TEST_F(CtlSession, LinesUpAtTheStartAreQueriedAtOnce) {
  const uint64_t start = Clock.NowMicros();
  const TPortReport report = Session().Run(0, nullptr);
  EXPECT_EQ(report.Exit, ExitDone) << report.Problem;
  EXPECT_TRUE(report.Answered);
  ASSERT_FALSE(Sent.empty());
  EXPECT_EQ(Sent[0].first, DeviceQuery::StatusQuery);
  EXPECT_EQ(Sent[0].second, start);  // no settle
}

TEST_F(CtlSession, LinesComingUpDuringTheWaitGetTheSettleFirst) {
  const uint64_t powered = Clock.NowMicros() + 1'100'000;
  PowerAt(powered);
  const TPortReport report = Session().Run(5, nullptr);
  EXPECT_EQ(report.Exit, ExitDone) << report.Problem;
  ASSERT_FALSE(Sent.empty());
  // Seen at the next look (every 250 ms), then 750 ms for the device to
  // power up.
  const uint64_t seen = Sent[0].second - DeviceQuery::ArrivalDelayMs * 1000;
  EXPECT_GE(seen, powered);
  EXPECT_LE(seen, powered + DeviceQuery::MonitorIntervalMs * 1000 + 20'000);
}

TEST_F(CtlSession, LinesDownForTheWholeWaitIsNoDeviceAndNothingIsSent) {
  PowerAt(UINT64_MAX);
  const uint64_t start = Clock.NowMicros();
  const TPortReport report = Session().Run(2, nullptr);
  EXPECT_EQ(report.Exit, ExitNoDevice);
  EXPECT_EQ(report.Problem, "no device: CTS and DSR stayed down for the wait");
  EXPECT_TRUE(Sent.empty());
  EXPECT_GE(Clock.NowMicros() - start, 2'000'000u);
  EXPECT_EQ(Session().Run(0, nullptr).Exit, ExitNoDevice);
}

TEST_F(CtlSession, ProgrammingThatIsNotConfirmedSaysWhichStep) {
  Sim->Faults.RateStuck = true;
  const TSettings settings{0, 0, 1, 6, 5};  // 300 baud, 7O
  const TPortReport report = Session().Run(0, &settings);
  EXPECT_TRUE(report.Answered);
  EXPECT_FALSE(report.Programmed);
  EXPECT_EQ(report.Exit, ExitNotConfirmed);
  EXPECT_EQ(report.Problem, "programming not confirmed: the data speed");
}

TEST_F(CtlSession, AStopDuringProgrammingClosesThePortAndSaysWhatMayBeLeft) {
  const TSettings settings{0, 0, 1, 6, 5};
  TPortSession session("sim", Platform, 1, Clock, nullptr, Stop, [this](const std::string&, const std::string& c) {
    if (c == "R") Stop = true;  // Ctrl+C while the data speed is being stepped
  });
  EXPECT_THROW(session.Run(0, &settings), TStopped);
  EXPECT_EQ(session.StoppedState(),
            "stopped while programming: the device may hold some of the new settings and not others; query it "
            "before use");
}

// Ctrl+C while a silent device is being waited for: the wait ends within
// a short slice, not after the reply's two seconds.
TEST_F(CtlSession, AStopDuringTheReplyWaitEndsItAtOnce) {
  Sim->Faults.Silent = true;
  const uint64_t stopAt = Clock.NowMicros() + 300'000;
  Clock.OnSleep = [this, stopAt](uint64_t) {
    if (Clock.NowMicros() >= stopAt) Stop = true;
  };
  TPortSession session = Session();
  EXPECT_THROW(session.Run(0, nullptr), TStopped);
  EXPECT_LE(Clock.NowMicros(), stopAt + 100'000);
  EXPECT_EQ(session.StoppedState(), "stopped during the status query: the device's settings were not changed");
}

}  // namespace
