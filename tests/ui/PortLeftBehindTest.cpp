// What a killed or cut-off tool leaves behind: the program's real start-up
// runs as a child on a COM port mapped to a pseudo-terminal, ticks "Open",
// and is then sent a terminating signal or loses its X server. Afterwards
// the terminal must no longer be exclusive, or an ordinary user's next open
// fails with EBUSY.
//
// After a signal the child is to end by that same signal (its default
// action, once the port is closed), so that whoever sent it sees it obeyed.
// When the X server goes, Qt ends the process with exit status 1.

#include "ChildProcess.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace {

using ChildTest::TChild;
using ChildTest::TEnvChanges;

// A pseudo-terminal whose far side this test holds for its whole life, so
// the terminal (and any exclusive flag on it) outlives the child.
class TPty {
public:
  TPty() {
    FMaster = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (FMaster >= 0 && ::grantpt(FMaster) == 0 && ::unlockpt(FMaster) == 0) FPath = ::ptsname(FMaster);
  }
  ~TPty() {
    if (FMaster >= 0) ::close(FMaster);
  }
  TPty(const TPty&) = delete;
  TPty& operator=(const TPty&) = delete;

  const std::string& Path() const { return FPath; }

  // Whether the terminal refuses (or would refuse, to anybody but root)
  // another open.
  bool Exclusive() const {
    const int fd = ::open(FPath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == EBUSY;
    int exclusive = 0;
    const bool known = ::ioctl(fd, TIOCGEXCL, &exclusive) == 0;
    ::close(fd);
    return known && exclusive != 0;
  }

private:
  int FMaster = -1;
  std::string FPath;
};

// A private runtime directory, as a desktop session gives one; removed
// with what is left in it when the tests end.
std::string RuntimeDir() { return ChildTest::ProgramTempFolder("corvatch-exit"); }

TEnvChanges PortEnv(const TPty& pty) {
  TEnvChanges env{{"CORVATCH_COM1", pty.Path()}, {"XDG_RUNTIME_DIR", RuntimeDir()}};
  for (int n = 2; n <= 9; ++n) env["CORVATCH_COM" + std::to_string(n)] = "/nonexistent/corvatch";
  return env;
}

// Starts the tool on the terminal and waits until it says the port is open.
bool StartWithPortOpen(TChild& tool, const TPty& pty, TEnvChanges env) {
  env.merge(PortEnv(pty));
  if (!tool.Start(CORVATCH_OPEN_PORT_PROGRAM, {}, env, false)) return false;
  const std::optional<std::string> line = tool.ReadLine();
  EXPECT_EQ(line.value_or("(nothing)"), "port open");
  if (line != "port open") return false;
  EXPECT_TRUE(pty.Exclusive()) << "an open port is held exclusively";
  return true;
}

TEST(PortLeftBehind, TerminatingSignalClosesThePortAndEndsByThatSignal) {
  const struct {
    int Signal;
    const char* Name;
  } cases[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TPty pty;
    ASSERT_FALSE(pty.Path().empty());
    TChild tool;
    if (!StartWithPortOpen(tool, pty, {{"QT_QPA_PLATFORM", "offscreen"}})) continue;
    ASSERT_EQ(::kill(tool.Pid, c.Signal), 0);
    const std::optional<int> status = tool.Wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == c.Signal)
        << (WIFEXITED(*status) ? "exited with " + std::to_string(WEXITSTATUS(*status))
                               : "killed by signal " + std::to_string(WTERMSIG(*status)));
    EXPECT_FALSE(pty.Exclusive()) << "the port was left exclusive";
  }
}

TEST(PortLeftBehind, LostXServerClosesThePort) {
  if (!ChildTest::TXServer::Available()) GTEST_SKIP() << "no Xvfb here";
  ChildTest::TXServer server;
  ASSERT_FALSE(server.Display().empty()) << "Xvfb did not start";

  TPty pty;
  ASSERT_FALSE(pty.Path().empty());
  TChild tool;
  ASSERT_TRUE(StartWithPortOpen(tool, pty, server.Env()));
  server.End();

  const std::optional<int> status = tool.Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1)
      << (WIFEXITED(*status) ? "exited with " + std::to_string(WEXITSTATUS(*status))
                             : "killed by signal " + std::to_string(WTERMSIG(*status)));
  EXPECT_FALSE(pty.Exclusive()) << "the port was left exclusive";
}

}  // namespace
