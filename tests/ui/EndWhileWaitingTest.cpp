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
#include <optional>
#include <string>
#include <thread>

namespace {

using ChildTest::TChild;
using ChildTest::TEnvChanges;
using Clock = std::chrono::steady_clock;

std::string RuntimeDir() {
  static const std::string dir = [] {
    char path[] = "/tmp/corvatch-wait-XXXXXX";
    const char* made = ::mkdtemp(path);
    return made != nullptr ? std::string(made) : std::string("/tmp");
  }();
  return dir;
}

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

// A device that never stops talking once asked: the reply's wait would
// last its whole bound (10 s) without the signal.
TEST(EndWhileWaiting, SigtermDuringTheReplyOfADeviceThatNeverPausesEndsAtOnce) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string path = ::ptsname(master);

  TChild tool;
  ASSERT_TRUE(tool.Start(CORVATCH_OPEN_PORT_PROGRAM, {}, ToolEnv(path), false));
  ASSERT_EQ(tool.ReadLine().value_or("(nothing)"), "port open");
  // The query goes out after the arrival's pause: then the device talks.
  std::string heard;
  while (heard.find("KVOT") == std::string::npos) {
    pollfd p{master, POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 20000), 0) << "the query never came";
    char buffer[64];
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    heard.append(buffer, static_cast<size_t>(n));
  }
  std::atomic<bool> talking{true};
  std::thread talker([&] {
    const std::string chatter = "S=CV-40217 and on and on ";
    while (talking) {
      [[maybe_unused]] const ssize_t written = ::write(master, chatter.data(), chatter.size());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // well inside the reply

  ASSERT_EQ(::kill(tool.Pid, SIGTERM), 0);
  std::optional<int> status;
  const double seconds = SecondsUntilEnded(tool, status);
  talking = false;
  talker.join();
  EXPECT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << HowEnded(status);
  // The reply's own bound is 10 s; a signal ends it long before.
  EXPECT_LT(seconds, 5.0);
  // The port was closed: nothing holds the terminal exclusively.
  const int again = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_GE(again, 0) << "the terminal is still held: errno " << errno;
  if (again >= 0) ::close(again);
  ::close(master);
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
