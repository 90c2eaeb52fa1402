// The connection monitor on its own: the simulated device behind a link
// that a test can cut and mend, on a manual clock, with a view that writes
// down what it was told.

#include "HookClock.h"
#include "uConnectionMonitor.h"
#include "uDeviceQuery.h"
#include "uDeviceRelay.h"
#include "uSimPlatform.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using TStep = TDeviceProtocol::TProgramStep;

// What the far end of the link is doing: the device gone (an adapter
// pulled, a server that closed), and whether a new open finds it.
struct TLink {
  bool Gone = false;
  bool Reachable = true;
  int Opens = 0;
};

class TLinkDevice final : public TDeviceRelay {
public:
  TLinkDevice(std::unique_ptr<TCommDevice> inner, TLink& link) : TDeviceRelay(std::move(inner)), L(link) {}
  bool Gone() const override { return L.Gone; }
  std::string LastFailure() const override { return L.Gone ? "connection lost: the server closed it" : ""; }

private:
  TLink& L;
};

class TLinkPlatform final : public TCommPlatform {
public:
  TLinkPlatform(TCommPlatform& inner, TLink& link) : FInner(inner), L(link) {}
  std::unique_ptr<TCommEvent> NewEvent(const std::string& name) override { return FInner.NewEvent(name); }
  std::unique_ptr<TCommDevice> OpenDevice(const std::string& portName) override {
    if (!L.Reachable) return nullptr;
    ++L.Opens;
    L.Gone = false;
    return std::make_unique<TLinkDevice>(FInner.OpenDevice(portName), L);
  }

private:
  TCommPlatform& FInner;
  TLink& L;
};

// Writes down the monitor's events, one word each, and the states' words.
class TLogView final : public TMonitorView {
public:
  void StateChanged(const TMonitorState& state) override {
    States.push_back(LinkStateText(state));
    Last = state;
  }
  void Arriving() override { Events.push_back("arriving"); }
  void Answered(bool complete) override {
    Events.push_back(complete ? "answered" : "no reply");
    if (complete && Program) Programmed = Monitor->Program(1, 0, 1, 6, 5);
  }
  void ConnectedChanged(bool connected) override { Events.push_back(connected ? "connected" : "disconnected"); }
  void Absent(bool justLeft) override {
    if (justLeft) Events.push_back("left");
  }

  TConnectionMonitor* Monitor = nullptr;
  bool Program = false;
  bool Programmed = false;
  std::vector<std::string> Events;
  std::vector<std::string> States;
  TMonitorState Last;
};

class ConnectionMonitorTest : public ::testing::Test {
protected:
  void SetUp() override {
    sims.Attach(1, sim);
    view.Monitor = &monitor;
  }

  bool Open(bool network = false) {
    TConnectionMonitor::TOptions options;
    options.Network = network;
    options.Address = "rfc2217://site:4000";
    monitor.SetOptions(options);
    SetUpPort(port, 1);
    monitor.Opening();
    const bool open = port.Open();
    monitor.PortChanged();
    return open;
  }
  // A pass, then the 250 ms the window's timer waits after it.
  bool Pass() {
    const bool goOn = monitor.Pass();
    clock.Advance(DeviceQuery::MonitorIntervalMs * 1000);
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
  EXPECT_EQ(view.States.back(), "waiting for the Corvatch");
  Pass();
  EXPECT_EQ(view.States.back(), "waiting for the Corvatch: CTS and DSR are down");
  EXPECT_TRUE(view.Events.empty());

  sim->SetPlugged(true);
  Pass();
  EXPECT_EQ(view.Events, (std::vector<std::string>{"arriving", "answered", "connected"}));
  EXPECT_TRUE(monitor.Connected());
  EXPECT_EQ(view.Last.State, TLinkState::Present);
  EXPECT_TRUE(view.Last.LinesKnown);
  // Once handled, an arrival is not handled again while the lines stay up.
  Pass();
  EXPECT_EQ(view.Events.size(), 3u);

  sim->SetPlugged(false);
  Pass();
  Pass();
  EXPECT_EQ(view.Events, (std::vector<std::string>{"arriving", "answered", "connected", "disconnected", "left"}));
  EXPECT_EQ(view.States.back(), "waiting for the Corvatch: CTS and DSR are down");

  port.Close();
  monitor.PortChanged();
  EXPECT_EQ(view.States.back(), "port closed");
  EXPECT_FALSE(Pass()) << "a closed port ends the passes";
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
    EXPECT_EQ(view.Last.State, TLinkState::LinkLost);
    EXPECT_EQ(LinkStateText(view.Last), "link lost: connection lost: the server closed it; reconnecting");
    EXPECT_EQ(view.Events.back(), "left");
    const int passesAway = 4 * 60;  // a minute of passes
    for (int i = 0; i < passesAway; ++i) EXPECT_TRUE(Pass());
    const uint32_t longest = network ? TConnectionMonitor::ReopenMaxNetworkMs : TConnectionMonitor::ReopenMaxLocalMs;
    EXPECT_EQ(link.Opens, opensBefore) << "an unreachable port is never opened";
    EXPECT_FALSE(port.IsOpen());
    EXPECT_EQ(view.Last.State, TLinkState::LinkLost);

    // Back: opened within the longest gap, and in the same pass the
    // device's arrival is handled as any other.
    link.Reachable = true;
    view.Events.clear();
    const int passes = PassesUntilOpen(longest + 1000);
    EXPECT_TRUE(port.IsOpen());
    EXPECT_LE(passes * DeviceQuery::MonitorIntervalMs, static_cast<int>(longest) + DeviceQuery::MonitorIntervalMs);
    EXPECT_FALSE(monitor.Reopening());
    EXPECT_EQ(view.Events, (std::vector<std::string>{"arriving", "answered", "connected"}));
    port.Close();
    monitor.PortChanged();
  }
}

TEST_F(ConnectionMonitorTest, TriesToReopenComeFurtherApartUpToTheLongestGap) {
  ASSERT_TRUE(Open(true));
  Pass();
  link.Gone = true;
  link.Reachable = false;
  // Count the tries by the times the state said it was connecting.
  Pass();
  std::vector<uint64_t> tries;
  view.States.clear();
  for (int i = 0; i < 4 * 60; ++i) {
    const size_t before = view.States.size();
    const uint64_t now = clock.NowMicros();
    Pass();
    for (size_t s = before; s < view.States.size(); ++s)
      if (view.States[s].starts_with("connecting to rfc2217://site:4000")) tries.push_back(now / 1000);
  }
  ASSERT_GE(tries.size(), 5u);
  for (size_t i = 2; i < tries.size(); ++i) {
    const uint64_t gap = tries[i] - tries[i - 1];
    EXPECT_GE(gap, tries[i - 1] - tries[i - 2]) << "try " << i;
    EXPECT_LE(gap, TConnectionMonitor::ReopenMaxNetworkMs + DeviceQuery::MonitorIntervalMs) << "try " << i;
  }
  // Unticking Open ends the reopening at once.
  port.Close();
  monitor.PortChanged();
  EXPECT_FALSE(monitor.Reopening());
  EXPECT_FALSE(Pass());
}

TEST_F(ConnectionMonitorTest, AUnitLeftHalfProgrammedIsSaidUntilTheNextArrival) {
  ASSERT_TRUE(Open());
  sim->Faults.RateStuck = true;
  view.Program = true;
  Pass();
  EXPECT_FALSE(view.Programmed);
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
  EXPECT_TRUE(view.Programmed);
  EXPECT_EQ(LinkStateText(view.Last), "device present");
}

TEST_F(ConnectionMonitorTest, LinesThatCannotBeReadAreUnknownNotUp) {
  // A pseudo-terminal, or a network port that said nothing of its lines:
  // the port reports every bit set.
  class TNoLines final : public TCommPlatform {
  public:
    explicit TNoLines(TCommPlatform& inner) : FInner(inner) {}
    std::unique_ptr<TCommEvent> NewEvent(const std::string& name) override { return FInner.NewEvent(name); }
    std::unique_ptr<TCommDevice> OpenDevice(const std::string& portName) override {
      class TDevice final : public TDeviceRelay {
      public:
        using TDeviceRelay::TDeviceRelay;
        bool GetModemStatus(uint32_t&) override { return false; }
      };
      return std::make_unique<TDevice>(FInner.OpenDevice(portName));
    }

  private:
    TCommPlatform& FInner;
  } noLines(sims);
  TCommPort ptyPort(noLines);
  TDeviceProtocol ptyProtocol(ptyPort, clock);
  TLogView ptyView;
  TConnectionMonitor ptyMonitor(ptyPort, ptyProtocol, clock, ptyView);
  SetUpPort(ptyPort, 1);
  ASSERT_TRUE(ptyPort.Open());
  ptyMonitor.PortChanged();
  ptyMonitor.Pass();
  EXPECT_FALSE(ptyView.Last.LinesKnown);
  EXPECT_EQ(ptyView.Last.State, TLinkState::Present);
}

TEST_F(ConnectionMonitorTest, AStopEndsTheArrivalsPauseWithinASlice) {
  bool stop = false;
  TConnectionMonitor::TOptions options;
  options.Stopped = [&stop] { return stop; };
  monitor.SetOptions(options);
  SetUpPort(port, 1);
  ASSERT_TRUE(port.Open());
  monitor.PortChanged();
  // Asked for once the pause has begun.
  const uint64_t start = clock.NowMicros();
  clock.OnSleep = [&stop](uint64_t) { stop = true; };
  EXPECT_THROW(monitor.Pass(), EStopped);
  clock.OnSleep = nullptr;
  EXPECT_LE(clock.NowMicros() - start, uint64_t{StopSliceMs} * 1000);
  EXPECT_TRUE(sim->ReceivedBytes().empty()) << "nothing was sent";
  // The monitor can run again afterwards.
  stop = false;
  EXPECT_TRUE(monitor.Pass());
  EXPECT_TRUE(monitor.Connected());
}

}  // namespace
