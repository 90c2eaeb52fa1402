// The connection monitor on its own: the simulated device behind a link
// that a test can cut, mend and point elsewhere, on a manual clock, with a
// view that writes down what it was told.

#include "HookClock.h"
#include "uConnectionMonitor.h"
#include "uDeviceQuery.h"
#include "uDeviceRelay.h"
#include "uPortWatch.h"
#include "uSimPlatform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using TStep = TDeviceProtocol::TProgramStep;
using TKind = TOutcome::TKind;

// What the far end of the link is doing: the device gone (an adapter
// pulled, a server that closed), whether a new open finds it, and what a
// watch of its path would see.
struct TLink {
  bool Gone = false;
  bool Reachable = true;
  std::string Refusal = "nothing is at /dev/ttyUSB0";
  int Opens = 0;
  int Tries = 0;  // opens asked for, whether they found it or not
  // The watch: something changed where the device appears; the path now
  // leads elsewhere.
  bool Changed = false;
  std::string Moved;
  // The device goes as its lines are next read (the read fails).
  bool GoesAtLineRead = false;
};

class TLinkDevice final : public TDeviceRelay {
public:
  TLinkDevice(std::unique_ptr<TCommDevice> inner, TLink& link) : TDeviceRelay(std::move(inner)), L(link) {}
  bool Gone() const override { return L.Gone; }
  bool GetModemStatus(uint32_t& status) override {
    if (!std::exchange(L.GoesAtLineRead, false)) return TDeviceRelay::GetModemStatus(status);
    L.Gone = true;
    return false;
  }
  TDeviceEnd EndKind() const override { return L.Gone ? TDeviceEnd::ServerClosed : TDeviceEnd::None; }
  std::string LastFailure() const override { return L.Gone ? "connection lost: the server closed it" : ""; }

private:
  TLink& L;
};

class TLinkWatch final : public TPortWatch {
public:
  explicit TLinkWatch(TLink& link) : L(link) {}
  std::string Refusal(bool) override { return {}; }
  void Opened() override { L.Moved.clear(); }
  std::string Moved() override { return L.Moved; }
  bool Changed() override { return std::exchange(L.Changed, false); }

private:
  TLink& L;
};

class TLinkPlatform final : public TPlatformFilter {
public:
  TLinkPlatform(TCommPlatform& inner, TLink& link) : TPlatformFilter(inner), L(link) {}
  std::unique_ptr<TCommDevice> OpenDevice(const std::string& portName) override {
    ++L.Tries;
    if (!L.Reachable) {
      FFailure = L.Refusal;
      return nullptr;
    }
    FFailure.clear();
    ++L.Opens;
    L.Gone = false;
    return std::make_unique<TLinkDevice>(Inner().OpenDevice(portName), L);
  }
  std::string LastOpenFailure() const override { return FFailure; }
  std::unique_ptr<TPortWatch> WatchPort(int) override { return std::make_unique<TLinkWatch>(L); }

private:
  TLink& L;
  std::string FFailure;
};

// Writes down the monitor's news: the states' words, and one word for
// each outcome and each change of presence.
class TLogView final : public TMonitorView {
public:
  void StateChanged(const TMonitorState& state) override {
    States.push_back(LinkStateText(state));
    Last = state;
  }
  void Outcome(const TOutcome& outcome) override {
    Outcomes.push_back(outcome);
    Events.push_back(outcome.Kind == TKind::Complete       ? "complete"
                     : outcome.Kind == TKind::Programmed   ? "programmed"
                     : outcome.Kind == TKind::NotConfirmed ? "not confirmed"
                                                           : "no reply");
  }
  void ConnectedChanged(bool connected) override { Events.push_back(connected ? "connected" : "disconnected"); }
  void Absent(bool justLeft) override {
    if (justLeft) Events.push_back("left");
  }

  std::vector<std::string> Events;
  std::vector<std::string> States;
  std::vector<TOutcome> Outcomes;
  TMonitorState Last;
};

class ConnectionMonitorTest : public ::testing::Test {
protected:
  void SetUp() override { sims.Attach(1, sim); }

  TConnectionMonitor::TOptions Options(bool network = false) {
    TConnectionMonitor::TOptions options = TConnectionMonitor::PortOptions(platform, 1);
    options.Network = network;
    options.Address = "rfc2217://site:4000";
    return options;
  }
  bool Open(bool network = false) {
    monitor.SetOptions(Options(network));
    return monitor.Open(1);
  }
  // A pass, then as long as the monitor asks before the next one (the
  // window's timer, watch's wait).
  bool Pass() {
    const bool goOn = monitor.Pass();
    clock.Advance(uint64_t{monitor.NextPassInMs()} * 1000);
    return goOn;
  }
  // Passes until the port is open again, or the time has passed.
  int PassesUntilOpen(uint64_t withinMs) {
    const uint64_t until = clock.NowMicros() + withinMs * 1000;
    int passes = 0;
    while (!port.IsOpen() && clock.NowMicros() < until) {
      Pass();
      ++passes;
    }
    return passes;
  }

  THookClock clock;
  std::shared_ptr<TCorvatchSim> sim = std::make_shared<TCorvatchSim>(clock);
  TSimPlatform sims{clock};
  TLink link;
  TLinkPlatform platform{sims, link};
  TCommPort port{platform};
  TDeviceProtocol protocol{port, clock};
  TLogView view;
  TConnectionMonitor monitor{port, protocol, clock, view};
};

TEST_F(ConnectionMonitorTest, ArrivalDepartureAndTheStatesInWords) {
  sim->SetPlugged(false);
  ASSERT_TRUE(Open());
  // The lines are read as the port opens: the first words say which.
  EXPECT_EQ(view.States.back(), "waiting for the Corvatch: CTS and DSR are down");
  EXPECT_TRUE(view.Last.PortOpen);
  Pass();
  EXPECT_TRUE(view.Events.empty());

  sim->SetPlugged(true);
  Pass();
  EXPECT_EQ(view.Events, (std::vector<std::string>{"complete", "connected"}));
  EXPECT_TRUE(monitor.Connected());
  EXPECT_EQ(view.Last.State, TLinkState::Present);
  EXPECT_EQ(view.Outcomes.back().Device.FSerial, "CV-40217");
  EXPECT_EQ(OutcomeText(view.Outcomes.back()), "");
  // Once handled, an arrival is not handled again while the lines stay up.
  Pass();
  EXPECT_EQ(view.Events.size(), 2u);

  sim->SetPlugged(false);
  Pass();
  Pass();
  EXPECT_EQ(view.Events, (std::vector<std::string>{"complete", "connected", "disconnected", "left"}));
  EXPECT_EQ(view.States.back(), "waiting for the Corvatch: CTS and DSR are down");

  port.Close();
  monitor.PortChanged();
  EXPECT_EQ(view.States.back(), "port closed");
  EXPECT_FALSE(view.Last.PortOpen);
  EXPECT_FALSE(Pass()) << "a closed port ends the passes";
}

// One session, as each program runs it: the window and watch (passes for
// as long as the port is open), query and program (one arrival, or a
// deadline). The port opens the first time and every time after through
// the monitor's one loop.
TEST_F(ConnectionMonitorTest, EachProgramsSessionRunsThroughTheOneLoop) {
  struct TCase {
    const char* Name;
    bool OneShot;
    bool WaitForPort;
    uint32_t DeadlineMs;
    bool IgnoreLines;
    bool Program;
    bool PortThere;    // at the start
    bool DeviceThere;  // its lines up
    TKind Outcome;     // of the session, or of its first arrival
    int ExpectedOpens;
    std::vector<std::string> Sent;
  };
  const std::vector<std::string> query{"KVOT"};
  const std::vector<std::string> programmed{"KVOT", "HB1"};
  const TCase cases[] = {
      {"watch, device there", false, true, 0, false, false, true, true, TKind::Complete, 1, query},
      {"watch, port there later", false, true, 0, false, false, false, true, TKind::Complete, 1, query},
      {"watch programs on arrival", false, true, 0, false, true, true, true, TKind::Programmed, 1, programmed},
      {"query", true, false, 0, false, false, true, true, TKind::Complete, 1, query},
      {"query, no device", true, false, 0, false, false, true, false, TKind::NoDevice, 1, {}},
      {"query, no port", true, false, 0, false, false, false, true, TKind::OpenFailed, 0, {}},
      {"query --wait, no port", true, true, 3000, false, false, false, true, TKind::OpenFailed, 0, {}},
      {"query --wait, port later", true, true, 8000, false, false, false, true, TKind::Complete, 1, query},
      {"query --wait, no device", true, true, 3000, false, false, true, false, TKind::NoDevice, 1, {}},
      {"query --ignore-lines", true, false, 0, true, false, true, false, TKind::NoReply, 1, {}},
      {"program", true, false, 0, false, true, true, true, TKind::Programmed, 1, programmed},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    THookClock time;
    auto device = std::make_shared<TCorvatchSim>(time);
    device->SetPlugged(c.DeviceThere);
    TSimPlatform devices{time};
    devices.Attach(1, device);
    TLink away;
    away.Reachable = c.PortThere;
    TLinkPlatform reach{devices, away};
    TCommPort commPort{reach};
    TDeviceProtocol commProtocol{commPort, time};
    TLogView log;
    TConnectionMonitor session{commPort, commProtocol, time, log};
    TConnectionMonitor::TOptions options = TConnectionMonitor::PortOptions(reach, 1);
    options.OneShot = c.OneShot;
    options.WaitForPort = c.WaitForPort;
    options.DeadlineMs = c.DeadlineMs;
    options.IgnoreLines = c.IgnoreLines;
    options.PauseWhenFoundUp = !c.OneShot;
    if (c.Program) options.ProgramOnArrival = TSettings{0, 0, 1, 0, 0};
    session.SetOptions(options);
    session.Open(1);
    // The port comes 2 s in, where it comes at all; the sessions that go
    // on are looked at for 10 s.
    const uint64_t start = time.NowMicros();
    int passes = 0;
    while (passes < 1000 && time.NowMicros() - start < 10'000'000) {
      if (!c.PortThere && time.NowMicros() - start >= 2'000'000 && c.Outcome != TKind::OpenFailed)
        away.Reachable = true;
      if (!session.Pass()) break;
      time.Advance(uint64_t{session.NextPassInMs()} * 1000 + 1);
      ++passes;
    }
    EXPECT_EQ(session.LastOutcome().Kind, c.Outcome);
    EXPECT_EQ(away.Opens, c.ExpectedOpens);
    std::vector<std::string> sent;
    for (const TCorvatchSim::TCommand& command : device->Commands()) sent.push_back(command.Text);
    if (sent.size() > c.Sent.size()) sent.resize(c.Sent.size());  // the steps of programming after
    EXPECT_EQ(sent, c.Sent);
    // Asked whatever the lines say (an unpowered device takes nothing).
    if (c.IgnoreLines) {
      EXPECT_EQ(device->ReceivedBytes(), "KVOT");
    }
    if (c.OneShot) {
      EXPECT_LT(passes, 1000) << "a one-shot session ends";
      // Ended by its deadline when it had one, not sooner.
      if (c.DeadlineMs > 0 && c.Outcome != TKind::Complete) {
        EXPECT_GE(time.NowMicros() - start, uint64_t{c.DeadlineMs} * 1000);
      }
    }
  }
}

TEST_F(ConnectionMonitorTest, OutcomesAreWordedOnce) {
  TOutcome o;
  o.Kind = TKind::NoReply;
  EXPECT_EQ(OutcomeText(o),
            "no complete reply to the status query (is this the right port? was the Corvatch "
            "unpowered before it was plugged in?)");
  o.DeviceWent = true;
  EXPECT_EQ(OutcomeText(o),
            "no complete reply to the status query: the device went away (CTS and DSR went down) during the reply");
  o.Failure = "connection lost: the server closed it";
  EXPECT_EQ(OutcomeText(o), "no complete reply to the status query: connection lost: the server closed it");
  o = {};
  o.Kind = TKind::NotConfirmed;
  o.Step = TStep::DataSpeed;
  o.DeviceWent = true;
  EXPECT_EQ(OutcomeText(o),
            "programming not confirmed: the data speed; the device went away (CTS and DSR went down) during "
            "programming");
  o = {};
  o.Kind = TKind::OpenFailed;
  EXPECT_EQ(OutcomeText(o), "could not be opened");
  EXPECT_EQ(OpenFailureText("COM3", ""), "COM3 could not be opened.");
  EXPECT_EQ(OpenFailureText("COM3", "permission denied"), "COM3: permission denied");
}

TEST_F(ConnectionMonitorTest, ALostLinkIsSaidAndTheSamePortIsOpenedAgainWithABackOff) {
  for (const bool network : {false, true}) {
    SCOPED_TRACE(network ? "network port" : "device path");
    view.Events.clear();
    ASSERT_TRUE(Open(network));
    Pass();
    ASSERT_TRUE(monitor.Connected());

    // The link goes, and stays away for a while: the port is closed, the
    // device forgotten, and the tries come ever further apart, never
    // further than the kind's longest gap.
    link.Gone = true;
    link.Reachable = false;
    const int opensBefore = link.Opens;
    EXPECT_TRUE(Pass());
    EXPECT_FALSE(port.IsOpen());
    EXPECT_TRUE(monitor.Reopening());
    EXPECT_FALSE(monitor.Connected());
    EXPECT_TRUE(protocol.LastComplete().FSerial.empty()) << "what the device said is forgotten";
    EXPECT_EQ(view.Last.State, TLinkState::LinkLost);
    EXPECT_EQ(LinkStateText(view.Last), "link lost: connection lost: the server closed it; reconnecting");
    EXPECT_EQ(view.Events.back(), "left");
    const size_t statesBefore = view.States.size();
    const uint64_t awayFrom = clock.NowMicros();
    while (clock.NowMicros() - awayFrom < 60'000'000) EXPECT_TRUE(Pass());
    const uint32_t longest = network ? TConnectionMonitor::ReopenMaxNetworkMs : TConnectionMonitor::ReopenMaxLocalMs;
    EXPECT_EQ(link.Opens, opensBefore) << "an unreachable port is never opened";
    EXPECT_FALSE(port.IsOpen());
    // The latest try's reason, said once: not once per try.
    EXPECT_EQ(LinkStateText(view.Last), "link lost: nothing is at /dev/ttyUSB0; reconnecting");
    EXPECT_EQ(view.States.size(), statesBefore + 1);

    // Back: opened within the longest gap, and in the same pass the
    // device's arrival is handled as any other.
    link.Reachable = true;
    view.Events.clear();
    const uint64_t backAt = clock.NowMicros();
    uint64_t openedAt = 0;
    while (!port.IsOpen() && clock.NowMicros() - backAt < uint64_t{longest + 1000} * 1000) {
      openedAt = clock.NowMicros();
      Pass();
    }
    EXPECT_TRUE(port.IsOpen());
    EXPECT_LE(openedAt - backAt, uint64_t{longest} * 1000);
    EXPECT_FALSE(monitor.Reopening());
    EXPECT_EQ(view.Events, (std::vector<std::string>{"complete", "connected"}));
    port.Close();
    monitor.PortChanged();
  }
}

// The read of the lines is where a port's device is most often found gone
// (the modem-line request fails once an adapter is pulled out): that pass
// says the link was lost, not that the device departed and is waited for.
TEST_F(ConnectionMonitorTest, ADeviceFoundGoneAsItsLinesAreReadIsALostLinkInThatPass) {
  ASSERT_TRUE(Open());
  Pass();
  ASSERT_TRUE(monitor.Connected());
  const size_t statesBefore = view.States.size();
  link.GoesAtLineRead = true;
  link.Reachable = false;
  EXPECT_TRUE(monitor.Pass());
  EXPECT_FALSE(port.IsOpen());
  EXPECT_FALSE(monitor.Connected());
  EXPECT_EQ(view.States.size(), statesBefore + 1) << view.States.back();
  EXPECT_EQ(LinkStateText(view.Last), "link lost: connection lost: the server closed it; reconnecting");
}

TEST_F(ConnectionMonitorTest, TriesToReopenLandWhenDueAndComeFurtherApartUpToTheLongestGap) {
  ASSERT_TRUE(Open(true));
  Pass();
  link.Gone = true;
  link.Reachable = false;
  const uint64_t lostAt = clock.NowMicros();
  Pass();
  // The tries, by the times the platform was asked to open.
  std::vector<uint64_t> tries{lostAt / 1000};
  for (int i = 0; i < 4 * 60; ++i) {
    const int before = link.Tries;
    const uint64_t now = clock.NowMicros();
    Pass();
    if (link.Tries != before) tries.push_back(now / 1000);
  }
  ASSERT_GE(tries.size(), 6u);
  // Each try lands on its due time, not a pass late: 0.5 s after the
  // loss, then 1, 2, 4 and 8 s apart.
  EXPECT_EQ(tries[1] - tries[0], TConnectionMonitor::ReopenFirstMs);
  for (size_t i = 2; i < tries.size(); ++i) {
    const uint64_t gap = tries[i] - tries[i - 1];
    EXPECT_EQ(gap, std::min<uint64_t>(2 * (tries[i - 1] - tries[i - 2]), TConnectionMonitor::ReopenMaxNetworkMs))
        << "try " << i;
  }
  // Unticking Open ends the reopening at once.
  port.Close();
  monitor.PortChanged();
  EXPECT_FALSE(monitor.Reopening());
  EXPECT_FALSE(Pass());
}

TEST_F(ConnectionMonitorTest, ADeviceBackIsOpenedWhenItsWatchSeesItNotAtTheNextStepOfTheBackOff) {
  ASSERT_TRUE(Open());
  Pass();
  link.Gone = true;
  link.Reachable = false;
  Pass();
  // Away long enough for the tries to be seconds apart.
  for (int i = 0; i < 40; ++i) Pass();
  ASSERT_FALSE(port.IsOpen());
  const uint32_t wait = monitor.NextPassInMs();
  // Back, and the watch says something changed where it appears: the
  // next pass opens it, however far off the next try was.
  link.Reachable = true;
  link.Changed = true;
  clock.Advance(1000);
  monitor.Pass();
  EXPECT_TRUE(port.IsOpen());
  EXPECT_LE(wait, uint32_t{DeviceQuery::MonitorIntervalMs});

  // The same when the system tells of a new port and the watch sees
  // nothing (a watch that cannot see every arrival); told while the port
  // was open, it is forgotten.
  monitor.PortMayBeBack();
  link.Gone = true;
  link.Reachable = false;
  for (int i = 0; i < 40; ++i) Pass();
  monitor.Pass();  // a try due now fails: the next is seconds away
  ASSERT_FALSE(port.IsOpen());
  link.Reachable = true;
  clock.Advance(1000);
  monitor.Pass();
  EXPECT_FALSE(port.IsOpen()) << "tried before its time";
  monitor.PortMayBeBack();
  clock.Advance(1000);
  monitor.Pass();
  EXPECT_TRUE(port.IsOpen());
}

TEST_F(ConnectionMonitorTest, APathThatNowLeadsElsewhereIsALostLinkAndTheNewDeviceArrivesAsAnyOther) {
  ASSERT_TRUE(Open());
  Pass();
  ASSERT_TRUE(monitor.Connected());
  ASSERT_EQ(view.Outcomes.back().Device.FSerial, "CV-40217");
  // The link now leads to another unit: what was read of the first is
  // forgotten at once, and the one there now is asked.
  link.Moved = "/dev/corvatch now leads to another device";
  sim->Serial = "CV-99999";
  Pass();
  EXPECT_EQ(LinkStateText(view.Last), "link lost: /dev/corvatch now leads to another device; reconnecting");
  EXPECT_FALSE(monitor.Connected());
  EXPECT_TRUE(protocol.LastComplete().FSerial.empty());
  EXPECT_EQ(view.Events.back(), "left");
  PassesUntilOpen(5000);
  Pass();
  EXPECT_EQ(view.Outcomes.back().Device.FSerial, "CV-99999");
}

TEST_F(ConnectionMonitorTest, AUnitLeftHalfProgrammedIsSaidUntilTheNextArrival) {
  monitor.SetOptions(Options());
  monitor.SetProgramOnArrival(TSettings{1, 0, 1, 6, 5});
  ASSERT_TRUE(monitor.Open(1));
  sim->Faults.RateStuck = true;
  Pass();
  EXPECT_EQ(view.Outcomes.back().Kind, TKind::NotConfirmed);
  EXPECT_EQ(LinkStateText(view.Last), "programming not confirmed: the data speed");

  // Unplugged: the box is cleared, but the bar keeps what the user must know.
  sim->SetPlugged(false);
  Pass();
  EXPECT_EQ(LinkStateText(view.Last), "device gone: programming was not confirmed (the data speed)");
  Pass();
  EXPECT_EQ(LinkStateText(view.Last), "device gone: programming was not confirmed (the data speed)");
  // The link lost as well: both are said.
  link.Gone = true;
  Pass();
  EXPECT_EQ(LinkStateText(view.Last),
            "link lost: connection lost: the server closed it; programming was not confirmed (the data speed); "
            "reconnecting");

  // The next arrival starts afresh.
  sim->Faults = {};
  sim->SetPlugged(true);
  PassesUntilOpen(5000);
  Pass();
  EXPECT_EQ(view.Outcomes.back().Kind, TKind::Programmed);
  EXPECT_EQ(LinkStateText(view.Last), "device present: 300 baud, 7 data bits, odd parity");
}

TEST_F(ConnectionMonitorTest, ProgramFromTheButtonIsRefusedDuringAPass) {
  // A view that tries to program from inside the pass, as a view must not.
  class TPushy final : public TMonitorView {
  public:
    void StateChanged(const TMonitorState&) override {}
    void Outcome(const TOutcome&) override {
      if (!Tried) Refused = !Monitor->Program(TSettings{0, 0, 1, 0, 0}).has_value();
      Tried = true;
      Busy = Monitor->Busy();
    }
    TConnectionMonitor* Monitor = nullptr;
    bool Tried = false;
    bool Refused = false;
    bool Busy = false;  // as the view sees it, inside the pass
  } pushy;
  TConnectionMonitor other{port, protocol, clock, pushy};
  pushy.Monitor = &other;
  other.SetOptions(Options());
  ASSERT_TRUE(other.Open(1));
  other.Pass();
  EXPECT_TRUE(pushy.Tried);
  EXPECT_TRUE(pushy.Refused);
  EXPECT_TRUE(pushy.Busy);
  EXPECT_FALSE(other.Busy());
  ASSERT_EQ(sim->Commands().size(), 1u) << "nothing was sent from inside the pass";
  EXPECT_EQ(sim->Commands()[0].Text, "KVOT");
  // Between passes it goes through.
  const std::optional<TOutcome> outcome = other.Program(TSettings{0, 0, 1, 0, 0});
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->Kind, TKind::Programmed);
}

TEST_F(ConnectionMonitorTest, LinesThatCannotBeReadAreUnknownNotUp) {
  // A pseudo-terminal, or a network port that said nothing of its lines:
  // the port reports every bit set.
  class TNoLines final : public TPlatformFilter {
  public:
    using TPlatformFilter::TPlatformFilter;
    std::unique_ptr<TCommDevice> OpenDevice(const std::string& portName) override {
      class TDevice final : public TDeviceRelay {
      public:
        using TDeviceRelay::TDeviceRelay;
        bool GetModemStatus(uint32_t&) override { return false; }
      };
      return std::make_unique<TDevice>(Inner().OpenDevice(portName));
    }
  } noLines(sims);
  TCommPort ptyPort(noLines);
  TDeviceProtocol ptyProtocol(ptyPort, clock);
  TLogView ptyView;
  TConnectionMonitor ptyMonitor(ptyPort, ptyProtocol, clock, ptyView);
  ASSERT_TRUE(ptyMonitor.Open(1));
  ptyMonitor.Pass();
  EXPECT_FALSE(ptyView.Last.LinesKnown);
  EXPECT_EQ(ptyView.Last.State, TLinkState::Present);
}

TEST_F(ConnectionMonitorTest, AStopEndsTheArrivalsPauseWithinASliceAndSaysWhereItFoundTheSession) {
  bool stop = false;
  TConnectionMonitor::TOptions options = Options();
  options.Stopped = [&stop] { return stop; };
  monitor.SetOptions(std::move(options));
  ASSERT_TRUE(monitor.Open(1));
  // Asked for once the pause has begun.
  const uint64_t start = clock.NowMicros();
  clock.OnSleep = [&stop](uint64_t) { stop = true; };
  EXPECT_THROW(monitor.Pass(), EStopped);
  clock.OnSleep = nullptr;
  EXPECT_LE(clock.NowMicros() - start, uint64_t{StopSliceMs} * 1000);
  EXPECT_TRUE(sim->ReceivedBytes().empty()) << "nothing was sent";
  EXPECT_FALSE(monitor.Exchanging());
  EXPECT_EQ(monitor.StoppedText(), "stopped; the device was not changed");
  // The monitor can run again afterwards.
  stop = false;
  EXPECT_TRUE(monitor.Pass());
  EXPECT_TRUE(monitor.Connected());
}

}  // namespace
