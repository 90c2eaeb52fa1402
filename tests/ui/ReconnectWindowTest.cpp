// The window while a network port's link is being restored: the terminal
// server went away and its address now leads to one that accepts and never
// answers, so each try to connect again would take the open's whole bound
// (3 s). The window must go on answering meanwhile: whatever is posted to
// it while a try runs is handled at once, not when the try gives up.

#include "Clock.h"
#include "ScriptedServer.h"
#include "UiTestSupport.h"
#include "uApplication.h"
#include "uCommsPosix.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A server on loopback that accepts every connection, holds it open and
// never sends a byte; each accept is told to Accepted, on its own thread.
class TSilentServer {
public:
  explicit TSilentServer(std::function<void()> accepted) : FAccepted(std::move(accepted)) {
    FListen = ListenOnLoopback(8, FPort);
    if (::pipe2(FWake, O_CLOEXEC) != 0) std::abort();
    FThread = std::thread([this] { Run(); });
  }
  ~TSilentServer() {
    (void)!::write(FWake[1], "x", 1);
    FThread.join();
    for (const int fd : FHeld) ::close(fd);
    ::close(FListen);
    ::close(FWake[0]);
    ::close(FWake[1]);
  }
  TSilentServer(const TSilentServer&) = delete;
  TSilentServer& operator=(const TSilentServer&) = delete;

  std::string Mapping() const { return "rfc2217://127.0.0.1:" + std::to_string(FPort); }

private:
  void Run() {
    for (;;) {
      pollfd p[2] = {{FListen, POLLIN, 0}, {FWake[0], POLLIN, 0}};
      ::poll(p, 2, -1);
      if (p[1].revents != 0) return;
      if (p[0].revents != 0) {
        const int fd = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        FHeld.push_back(fd);
        FAccepted();
      }
    }
  }

  std::function<void()> FAccepted;
  uint16_t FPort = 0;
  int FListen = -1;
  int FWake[2] = {-1, -1};
  std::vector<int> FHeld;  // the server thread's until it has ended
  std::thread FThread;
};

TEST(ReconnectWindow, TheWindowAnswersWhileASilentServerIsTriedAgain) {
  // Each try's connection posts a call to the window's thread: how long it
  // waited there is how long the window did not answer.
  std::vector<Clock::duration> waits;  // the window's thread's
  TSilentServer silent([&waits] {
    const Clock::time_point posted = Clock::now();
    QMetaObject::invokeMethod(
        qApp, [&waits, posted] { waits.push_back(Clock::now() - posted); }, Qt::QueuedConnection);
  });
  TServerScript script;
  TScriptedServer server(script);
  ASSERT_NE(server.Port(), 0);

  // COM1 leads to the terminal server, and later to the silent one; the
  // other numbers to no device.
  std::mutex lock;
  std::string com1 = server.Mapping();
  const TEnvLookup lookup = [&](const std::string& name) -> std::optional<std::string> {
    if (name == "CORVATCH_COM1") {
      const std::lock_guard guard(lock);
      return com1;
    }
    if (name.starts_with("CORVATCH_COM")) return std::string();
    return std::nullopt;
  };

  UiTest::TErrorCapture errors;
  {
    TSystemClock clock;
    TPosixPlatform platform({}, lookup);
    TfmMain fm(platform, clock);
    ASSERT_TRUE(UiTest::ShowAndWait(fm));
    UiTest::OpenPort(fm, 1);
    ASSERT_TRUE(fm.Port().IsOpen()) << fm.MonitorState().Detail;

    // No device on the server's line: the window waits for one.
    server.Notify(107, 0x00);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          const TMonitorState& state = fm.MonitorState();
          return state.State == TLinkState::Waiting && state.LinesKnown && !state.Cts && !state.Dsr;
        },
        20000))
        << fm.MonitorState().Detail;

    // The server goes; its address leads to the silent one from now on.
    {
      const std::lock_guard guard(lock);
      com1 = silent.Mapping();
    }
    server.Drop(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return fm.MonitorState().State == TLinkState::LinkLost; }, 20000));

    // Two tries: the second comes after the first has given up, whose
    // reason the bar then says while the second runs.
    ASSERT_TRUE(QTest::qWaitFor([&] { return waits.size() >= 2; }, 60000)) << waits.size() << " tries";
    for (const Clock::duration& wait : waits) {
      EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count(), 100)
          << "ms before the window answered a call posted while a try ran";
    }
    EXPECT_EQ(fm.MonitorState().State, TLinkState::LinkLost);
    EXPECT_NE(fm.MonitorState().Detail.find("no answer to the telnet negotiation"), std::string::npos)
        << fm.MonitorState().Detail;

    // Closed by the user in the middle of a try: closed at once.
    UiTest::ClickCheckBox(fm, fm.cbOpen);
    EXPECT_FALSE(fm.cbOpen->isChecked());
    EXPECT_EQ(fm.MonitorState().State, TLinkState::PortClosed);
  }
  EXPECT_TRUE(errors.Errors.empty()) << errors.First();
}

}  // namespace
