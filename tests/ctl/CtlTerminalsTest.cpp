// The terminals corvatchctl never opens, whatever names them: a terminal
// that is another session's (a terminal tab, a login), and the next
// terminal the system gives the number of one that hung up.

#include "ChildProcess.h"
#include "CtlChild.h"
#include "PtyPair.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using ChildTest::TChild;
using CtlChild::NextEvent;

using TPty = TPtyPair;

// What the master end of a terminal received within `ms`.
std::string ReceivedWithin(int master, int ms) {
  std::string got;
  pollfd p{master, POLLIN, 0};
  while (::poll(&p, 1, ms) > 0 && (p.revents & POLLIN) != 0) {
    char buffer[256];
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

// corvatch-sim ends while a watch has its terminal open; the next
// terminal made with the same number (a new terminal tab, say) is left
// alone: nothing is sent to it, it is not taken, and the watch says why.
TEST(CtlTerminals, AWatchWhoseTerminalHungUpNeverTakesTheNextTerminalGivenItsNumber) {
  TChild sim;
  ASSERT_TRUE(sim.Start(CORVATCH_SIM_PROGRAM, {}, {}, false));
  const std::string path = sim.ReadLine().value_or("");
  ASSERT_FALSE(path.empty());
  TChild watch;
  ASSERT_TRUE(watch.Start(CORVATCH_CTL_PROGRAM, {"watch", path}, {}, true));
  std::string line;
  for (int i = 0; i < 20 && line != "details"; ++i) line = NextEvent(watch);
  ASSERT_EQ(line, "details");

  ASSERT_EQ(::kill(sim.Pid, SIGTERM), 0);
  ASSERT_TRUE(sim.Wait().has_value());
  const std::string refused = "link lost: the pseudo-terminal " + path + " hung up;";
  for (int i = 0; i < 20 && !line.starts_with(refused); ++i) line = NextEvent(watch);
  ASSERT_TRUE(line.starts_with(refused)) << line;

  // The system gives the lowest free number: take terminals until one has
  // the old one's.
  std::vector<std::unique_ptr<TPty>> taken;
  while (taken.size() < 512 && (taken.empty() || taken.back()->Path != path)) {
    taken.push_back(std::make_unique<TPty>());
    ASSERT_FALSE(taken.back()->Path.empty());
  }
  ASSERT_EQ(taken.back()->Path, path);
  // Longer than the first tries of the back-off; the new terminal made in
  // the folder is itself a change the watch sees at once.
  EXPECT_EQ(ReceivedWithin(taken.back()->Master, 3000), "");
  // Not held either: it can be opened exclusively.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);

  ASSERT_EQ(::kill(watch.Pid, SIGINT), 0);
  const CtlChild::TRun end = CtlChild::Finish(watch);
  EXPECT_EQ(end.Status, 0) << end.Err;
}

// A terminal that a session works in is refused by whatever name, and
// nothing is written to it.
TEST(CtlTerminals, AnotherSessionsTerminalIsNeverOpened) {
  TPty pty;
  ASSERT_FALSE(pty.Path.empty());
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t owner = ::fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    // A new session whose controlling terminal this one becomes.
    ::close(ready[0]);
    if (::setsid() < 0) ::_exit(1);
    const int fd = ::open(pty.Path.c_str(), O_RDWR);
    if (fd < 0) ::_exit(2);
    const char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) ::_exit(3);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);

  const CtlChild::TRun run = CtlChild::Ctl({"query", pty.Path, "--ignore-lines"});
  ::kill(owner, SIGKILL);
  ::waitpid(owner, nullptr, 0);
  EXPECT_EQ(run.Status, 3) << run.Err;
  EXPECT_NE(run.Err.find(pty.Path + " is the terminal of another session (process " + std::to_string(owner)),
            std::string::npos)
      << run.Err;
  EXPECT_EQ(ReceivedWithin(pty.Master, 0), "");
}

}  // namespace
