// A terminating signal while the window waits on its device: a logout or a
// `kill` must not wait for the device. The program's real start-up runs as
// a child, ticks "Open", and is sent SIGTERM in the middle of a wait that
// would otherwise last seconds; it ends by that signal long before the
// wait's own bound, its port closed.

#include "ChildProcess.h"
#include "ScriptedServer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

namespace {

using ChildTest::TChild;
using ChildTest::TEnvChanges;
using Clock = std::chrono::steady_clock;

// Made on first use; removed with what is left in it when the tests end.
std::string RuntimeDir() { return ChildTest::ProgramTempFolder("corvatch-wait"); }

TEnvChanges ToolEnv(const std::string& com1) {
  TEnvChanges env{{"CORVATCH_COM1", com1},
                  {"QT_QPA_PLATFORM", "offscreen"},
                  {"XDG_RUNTIME_DIR", RuntimeDir()},
                  {"XDG_CONFIG_HOME", RuntimeDir()}};
  for (int n = 2; n <= 9; ++n) env["CORVATCH_COM" + std::to_string(n)] = "/nonexistent/corvatch";
  return env;
}

// Seconds from now until the child has ended; the status in *status.
double SecondsUntilEnded(TChild& tool, std::optional<int>& status) {
  const Clock::time_point sent = Clock::now();
  status = tool.Wait();
  return std::chrono::duration<double>(Clock::now() - sent).count();
}

std::string HowEnded(const std::optional<int>& status) {
  if (!status) return "not ended";
  return WIFEXITED(*status) ? "exited with " + std::to_string(WEXITSTATUS(*status))
                            : "killed by signal " + std::to_string(WTERMSIG(*status));
}

// A device that never stops talking once asked, on a pseudo-terminal the
// test holds: the reply's wait would last its whole bound (10 s).
class TTalker {
public:
  TTalker() {
    FMaster = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (FMaster >= 0 && ::grantpt(FMaster) == 0 && ::unlockpt(FMaster) == 0) FPath = ::ptsname(FMaster);
  }
  ~TTalker() {
    FTalking = false;
    if (FThread.joinable()) FThread.join();
    if (FMaster >= 0) ::close(FMaster);
  }
  TTalker(const TTalker&) = delete;
  TTalker& operator=(const TTalker&) = delete;

  const std::string& Path() const { return FPath; }

  // Waits for the query, then talks without a pause; false when no query came.
  bool TalkOnceAsked() {
    std::string heard;
    while (heard.find("KVOT") == std::string::npos) {
      pollfd p{FMaster, POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) return false;
      char buffer[64];
      const ssize_t n = ::read(FMaster, buffer, sizeof buffer);
      if (n <= 0) return false;
      heard.append(buffer, static_cast<size_t>(n));
    }
    FThread = std::thread([this] {
      const std::string chatter = "S=CV-40217 and on and on ";
      while (FTalking) {
        [[maybe_unused]] const ssize_t written = ::write(FMaster, chatter.data(), chatter.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // well inside the reply
    return true;
  }

  // Whether another program may open the terminal now: the port let go.
  bool Free() const {
    const int fd = ::open(FPath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }

private:
  int FMaster = -1;
  std::string FPath;
  std::atomic<bool> FTalking{true};
  std::thread FThread;
};

TEST(EndWhileWaiting, SigtermDuringTheReplyOfADeviceThatNeverPausesEndsAtOnce) {
  TTalker device;
  ASSERT_FALSE(device.Path().empty());
  TChild tool;
  ASSERT_TRUE(tool.Start(CORVATCH_OPEN_PORT_PROGRAM, {}, ToolEnv(device.Path()), false));
  ASSERT_EQ(tool.ReadLine().value_or("(nothing)"), "port open");
  ASSERT_TRUE(device.TalkOnceAsked()) << "the query never came";

  ASSERT_EQ(::kill(tool.Pid, SIGTERM), 0);
  std::optional<int> status;
  const double seconds = SecondsUntilEnded(tool, status);
  EXPECT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << HowEnded(status);
  // The reply's own bound is 10 s; a signal ends it long before.
  EXPECT_LT(seconds, 5.0);
  EXPECT_TRUE(device.Free()) << "the terminal is still held";
}

// The display goes (the X server ends, a remote session drops) while the
// window waits on that device: the window ends as Qt ends it when its
// display breaks, with status 1, without waiting for the device.
TEST(EndWhileWaiting, TheDisplaysLossDuringTheReplyEndsAtOnce) {
  if (!ChildTest::TXServer::Available()) GTEST_SKIP() << "no Xvfb here";
  ChildTest::TXServer server;
  ASSERT_FALSE(server.Display().empty()) << "Xvfb did not start";

  TTalker device;
  ASSERT_FALSE(device.Path().empty());
  TEnvChanges env = ToolEnv(device.Path());
  for (auto& [name, value] : server.Env()) env[name] = value;
  TChild tool;
  ASSERT_TRUE(tool.Start(CORVATCH_OPEN_PORT_PROGRAM, {}, env, false));
  ASSERT_EQ(tool.ReadLine().value_or("(nothing)"), "port open");
  ASSERT_TRUE(device.TalkOnceAsked()) << "the query never came";

  server.End();
  std::optional<int> status;
  const double seconds = SecondsUntilEnded(tool, status);
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << HowEnded(status);
  EXPECT_LT(seconds, 5.0);
  EXPECT_TRUE(device.Free()) << "the terminal is still held";
}

// A terminal server that accepts and then says nothing: the open would
// wait for its negotiation for 3 s.
TEST(EndWhileWaiting, SigtermDuringASilentServersOpenEndsAtOnce) {
  TScriptedServer::TScript silent;
  silent.Negotiate = false;
  TScriptedServer server(silent);
  ASSERT_NE(server.Port(), 0);
  TChild tool;
  ASSERT_TRUE(tool.Start(CORVATCH_OPEN_PORT_PROGRAM, {}, ToolEnv(server.Mapping()), false));
  ASSERT_TRUE(server.WaitForClient());

  ASSERT_EQ(::kill(tool.Pid, SIGTERM), 0);
  std::optional<int> status;
  const double seconds = SecondsUntilEnded(tool, status);
  EXPECT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << HowEnded(status);
  // The open's own bound is 3 s; a signal ends it long before.
  EXPECT_LT(seconds, 1.5);
}

}  // namespace
