// corvatchctl's options, and one port's session over the in-process
// simulated device on a clock the test moves: the monitor's arrival rules
// as the command line applies them.

#include "CtlInProcess.h"
#include "HookClock.h"
#include "uCtlOptions.h"
#include "uCtlRun.h"
#include "uCtlSession.h"
#include "uDeviceQuery.h"
#include "uSimDevice.h"
#include "uSimPlatform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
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
      {{"query", "sim", "--parity", "8X"},
       "--parity '8X' is not one of \"8N\", \"8E\", \"8O\", \"7N\", \"7E\" or \"7O\""},
      {{"program", "sim", "--mode", "ymodem", "--pc", "9600"},
       "program needs every setting: --format, --data, --parity missing"},
      {{"watch", "sim", "--apply", "--data", "300"},
       "watch --apply needs every setting: --mode, --format, --pc, --parity missing"},
      {{"query", "sim", "--wait", "-1"}, "--wait '-1' is not a number of seconds from 0 to 86400"},
      {{"query", "sim", "--wait"}, "--wait needs a value"},
      {{"query", "sim", "--jsn"}, "unknown option '--jsn'"},
      {{"query", "sim", "-j"}, "unknown option '-j'"},
      {{"query", "sim", "--json=yes"}, "--json takes no value"},
      {{"query", "sim", "-p"}, "-p needs a value"},
      {{"ports", "COM1"}, "ports takes no port, setting, --wait, --ignore-lines or --trace"},
      {{"program", "sim", "--apply"}, "--apply belongs to watch"},
      {{"program", "sim", "--apply", "--mode", "xon/xoff", "--format", "binary", "--pc", "19200", "--data", "9600",
        "--parity", "8N"},
       "--apply belongs to watch"},
      {{"watch", "sim", "--ignore-lines"}, "--ignore-lines is for query and program: watch goes by CTS and DSR"},
      {{"query", "sim", "--ignore-lines", "--wait", "2"},
       "--wait waits for CTS and DSR, which --ignore-lines does not look at; give one of them"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.Args));
    EXPECT_EQ(ParseArguments(c.Args).Error, c.Error);
  }
}

// The help fits a terminal of 80 columns, on every system (the paragraph
// on ports is each system's own), and the setting lists wrapped to fit it
// still name every value whole.
TEST(CtlOptions, TheHelpFitsEightyColumnsWithEveryValueWhole) {
  const std::string help = HelpText();
  size_t start = 0;
  while (start < help.size()) {
    const size_t end = std::min(help.find('\n', start), help.size());
    EXPECT_LE(end - start, 80u) << help.substr(start, end - start);
    start = end + 1;
  }
  const auto names = [&help](const auto& choices) {
    for (const TSettingChoice& choice : choices)
      EXPECT_NE(help.find("\"" + std::string(choice.Item) + "\""), std::string::npos) << choice.Item;
  };
  names(ModeChoices);
  names(FormatChoices);
  names(PCSpeedChoices);
  names(DataSpeedChoices);
  names(ParityChoices);
}

// One port on the simulated device; the test powers it when it likes.
struct CtlSession : testing::Test {
  THookClock Clock{1'000'000};
  std::shared_ptr<TCorvatchSim> Sim = std::make_shared<TCorvatchSim>(Clock);
  TSimPlatform Platform{Clock};
  TStopSignal Stop;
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
    if (c == "R") Stop.Raise();  // Ctrl+C while the data speed is being stepped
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
    if (Clock.NowMicros() >= stopAt) Stop.Raise();
  };
  TPortSession session = Session();
  EXPECT_THROW(session.Run(0, nullptr), TStopped);
  EXPECT_LE(Clock.NowMicros(), stopAt + 100'000);
  EXPECT_EQ(session.StoppedState(), "stopped during the status query: the device's settings were not changed");
}

// A link that does not carry CTS and DSR: the device is there and
// answers, its lines read down.
TEST_F(CtlSession, IgnoringTheLinesAsksAtOnceWhateverTheySay) {
  Sim->SetLines(false, false);
  EXPECT_EQ(Session().Run(0, nullptr).Exit, ExitNoDevice);
  Sent.clear();
  const uint64_t start = Clock.NowMicros();
  const TSettings settings{0, 0, 1, 6, 5};
  const TPortReport report = Session().Run(0, &settings, true);
  EXPECT_EQ(report.Exit, ExitDone) << report.Problem;
  EXPECT_TRUE(report.Programmed);
  ASSERT_FALSE(Sent.empty());
  EXPECT_EQ(Sent[0].first, DeviceQuery::StatusQuery);
  EXPECT_EQ(Sent[0].second, start);  // no settle
}

// The device unplugged in the middle of a reply: no value of the cut
// reply is shown, and the message says that the device went, not that the
// port may be the wrong one.
TEST_F(CtlSession, ADeviceGoneMidReplyIsToldAsGoneAndItsCutValuesAreNotShown) {
  const std::string cutInMode = "S= CV-40217\r\nV= 3.12\r\nM= Hard";
  Sim->Faults.UnplugAfterBytes = cutInMode.size();
  const TPortReport query = Session().Run(0, nullptr);
  EXPECT_EQ(query.Exit, ExitIncomplete);
  EXPECT_FALSE(query.Answered);
  EXPECT_EQ(query.Device.FMode, "");
  EXPECT_EQ(query.Device.FSerial, "");
  EXPECT_EQ(query.Problem,
            "no complete reply to the status query: the device went away (CTS and DSR went down) during the reply");

  // Gone while its data speed is stepped: the details are those of the
  // last complete reply, the settings command's.
  Sim = std::make_shared<TCorvatchSim>(Clock);
  Platform.Attach(1, Sim);
  const TSettings settings{1, 0, 1, 6, 5};  // XON/XOFF, 300 baud, 7O
  TPortSession session("sim", Platform, 1, Clock, nullptr, Stop, [this](const std::string&, const std::string& c) {
    if (c == "R") Sim->Faults.UnplugAfterBytes = 30;
  });
  const TPortReport program = session.Run(0, &settings);
  EXPECT_EQ(program.Exit, ExitNotConfirmed);
  EXPECT_TRUE(program.Answered);
  EXPECT_EQ(program.Device.FMode, "XON/XOFF");
  EXPECT_EQ(program.Device.FDataSettings, "19N8");
  EXPECT_EQ(program.Problem,
            "programming not confirmed: the data speed; the device went away (CTS and DSR went down) during "
            "programming");
}

// A watch counts what it saw, and each arrival's details are its own.
TEST_F(CtlSession, AWatchCountsArrivalsProgrammedAndNotConfirmed) {
  // Three arrivals of one unit: programmed; rate stuck; silent.
  struct TStage {
    uint64_t PlugAt;
    uint64_t UnplugAt;
    void (*Fault)(TSimFaults&);
  };
  const uint64_t s = 1'000'000;
  const TStage stages[] = {{2 * s, 8 * s, [](TSimFaults&) {}},
                           {10 * s, 20 * s, [](TSimFaults& f) { f.RateStuck = true; }},
                           {22 * s, 30 * s, [](TSimFaults& f) { f.Silent = true; }}};
  Sim->SetPlugged(false);
  Clock.OnSleep = [&](uint64_t) {
    const uint64_t now = Clock.NowMicros();
    bool plugged = false;
    for (const TStage& stage : stages) {
      if (now >= stage.PlugAt && now < stage.UnplugAt) {
        plugged = true;
        if (!Sim->Present()) {  // a new unit, at its defaults
          Sim->Faults = {};
          Sim->RateIndex = 0;
          Sim->ParityIndex = 0;
          stage.Fault(Sim->Faults);
        }
      }
    }
    if (plugged != Sim->Present()) Sim->SetPlugged(plugged);
    if (now >= 31 * s) Stop.Raise();
  };
  const TSettings settings{1, 0, 1, 6, 5};
  // Each event with the words that come with it: the window's.
  std::vector<std::string> said;
  std::vector<TEvent> events;
  TPortReport report;
  TPortSession session = Session();
  const int exit = session.Watch(
      &settings,
      [&](TEvent e, const TPortReport& r) {
        events.push_back(e);
        said.push_back(std::string(EventWord(e)) + (r.Problem.empty() ? "" : ": " + r.Problem));
      },
      report);
  // Stopped, the watch ends with the worst of what it saw: a unit whose
  // programming was not confirmed.
  EXPECT_EQ(exit, ExitNotConfirmed);
  EXPECT_EQ(report.Exit, ExitNotConfirmed);
  using E = TEvent;
  EXPECT_EQ(events, (std::vector<TEvent>{E::Opened, E::State, E::Arrived, E::Details, E::Programmed, E::Departed,
                                         E::State, E::Arrived, E::Details, E::NotConfirmed, E::Departed, E::State,
                                         E::Arrived, E::NoAnswer, E::Departed, E::State}));
  const std::string down = "state: waiting for the Corvatch: CTS and DSR are down";
  const std::string asking = "arrived: asking the Corvatch...";
  EXPECT_EQ(said[1], down);
  EXPECT_EQ(said[2], asking);
  EXPECT_EQ(said[6], down);
  // A unit that leaves half-programmed is said so until the next arrives.
  EXPECT_EQ(said[11], "state: device gone: programming was not confirmed (the data speed)");
  EXPECT_EQ(said[13],
            "no-answer: no complete reply to the status query (is this the right port? was the Corvatch "
            "unpowered before it was plugged in?)");
  EXPECT_EQ(report.Counts.Arrivals, 3);
  EXPECT_EQ(report.Counts.Answered, 2);
  EXPECT_EQ(report.Counts.NoAnswer, 1);
  EXPECT_EQ(report.Counts.Programmed, 1);
  EXPECT_EQ(report.Counts.NotConfirmed, 1);
  EXPECT_EQ(report.Counts.UnconfirmedUnits, std::vector<std::string>{"CV-40217"});
}

// The wait of an idle port ends when the stop is raised, from any thread,
// and a stop raised before it ends it at once: it needs no polling.
TEST(CtlStop, AWaitEndsWhenTheStopIsRaised) {
  TStopSignal stop;
  EXPECT_FALSE(stop.Wait(std::chrono::microseconds(0)));
  std::thread raiser([&stop] { stop.Raise(); });
  // The hour is a hang guard only: the raise ends the wait.
  EXPECT_TRUE(stop.Wait(std::chrono::hours(1)));
  raiser.join();
  EXPECT_TRUE(stop.Wait(std::chrono::hours(1)));
}

TEST(CtlJson, BytesThatAreNotUtf8AreEscapedAndTheRestPasses) {
  const struct {
    std::string Text;
    std::string Json;
  } cases[] = {
      {"/dev/ttyUSB0", R"("/dev/ttyUSB0")"},
      {"Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"a\"b\\c\n\x01", R"("a\"b\\c\n\u0001")"},
      {"/dev/caf\xE9", R"("/dev/caf\udce9")"},                // Latin-1
      {"\xC0\xAF", R"("\udcc0\udcaf")"},                      // overlong "/"
      {"\xED\xA0\x80", R"("\udced\udca0\udc80")"},            // a surrogate
      {"\xF4\x90\x80\x80", R"("\udcf4\udc90\udc80\udc80")"},  // past U+10FFFF
      {"ab\xE2\x82", R"("ab\udce2\udc82")"},                  // cut short
      {"\x80x", R"("\udc80x")"},                              // a stray continuation byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Json);
    EXPECT_EQ(JsonString(c.Text), c.Json);
  }
}

TEST(CtlRun, TheSamePortTwiceIsRefusedBeforeAnyIsOpened) {
  const TInProcessRun run = RunCtl({"query", "sim", "sim"});
  EXPECT_EQ(run.Status, ExitUsage);
  EXPECT_EQ(run.Out, "");
  EXPECT_EQ(run.Err,
            "corvatchctl: 'sim' is given twice; give each port once\nTry 'corvatchctl --help' for more "
            "information.\n");
}

}  // namespace
