// corvatchctl as a shell runs it, where the world does not go as planned:
// a watched device that is not there yet or goes away, a port another
// program holds, a trace that fills its disk.

#include "ChildProcess.h"
#include "CtlChild.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using ChildTest::TChild;

using CtlChild::Ctl;
using CtlChild::Finish;
using CtlChild::NextEvent;
using CtlChild::TRun;

class TempFolder {
public:
  TempFolder() {
    char path[] = "/tmp/corvatchctl-XXXXXX";
    if (::mkdtemp(path) != nullptr) FPath = path;
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(FPath, ignored);
  }
  std::string operator/(const std::string& name) const { return FPath + "/" + name; }

private:
  std::string FPath;
};

// Like a terminal program that waits for its device: the watch waits for a
// path that is not there yet, and after a hang-up (corvatch-sim ends) says
// the link was lost, and picks up the new terminal made at the same path.
TEST(CtlTruth, AWatchWaitsForItsPathAndReopensItAfterAHangUp) {
  TempFolder folder;
  const std::string link = folder / "corvatch";
  TChild watch;
  ASSERT_TRUE(watch.Start(CORVATCH_CTL_PROGRAM, {"watch", link}, {}, true));
  // Said once, in the window's words, however many tries it takes.
  EXPECT_EQ(NextEvent(watch), "waiting for the port: no such device: nothing is at " + link +
                                  "; plug the device in, or check the path given on the command line");

  for (int unit = 1; unit <= 2; ++unit) {
    SCOPED_TRACE(unit);
    TChild sim;
    ASSERT_TRUE(sim.Start(CORVATCH_SIM_PROGRAM, {"--link", link}, {}, false));
    ASSERT_TRUE(sim.ReadLine().has_value());
    EXPECT_EQ(NextEvent(watch), "opened");
    // A pseudo-terminal cannot tell its lines: nothing about them is said.
    EXPECT_EQ(NextEvent(watch), "waiting for the Corvatch");
    EXPECT_EQ(NextEvent(watch), "arrived: asking the Corvatch...");
    EXPECT_EQ(NextEvent(watch), "details");
    EXPECT_EQ(NextEvent(watch), "   Serial = CV-40217");
    for (int i = 0; i < 4; ++i) watch.ReadLine();
    // corvatch-sim ends: its terminal hangs up and its link goes.
    ASSERT_EQ(::kill(sim.Pid, SIGTERM), 0);
    ASSERT_TRUE(sim.Wait().has_value());
    EXPECT_EQ(NextEvent(watch), "departed");
    const std::string lost = NextEvent(watch);
    EXPECT_TRUE(lost.starts_with("link lost: ") && lost.ends_with("; reconnecting")) << lost;
  }
  ASSERT_EQ(::kill(watch.Pid, SIGINT), 0);
  const TRun end = Finish(watch);
  EXPECT_EQ(end.Status, 0) << end.Err;
  EXPECT_EQ(end.Out, "summary " + link + ": 2 arrivals, 2 answered, 0 no answer, 2 links lost; done (0)\n");
}

// A watch that programs each unit (--apply) and meets one that does not
// confirm: told as it happens, named in the summary, and the status says it
// so that a script sees the failure.
TEST(CtlTruth, AWatchWhoseUnitDidNotConfirmEndsWithStatus2AndNamesIt) {
  TChild sim;
  ASSERT_TRUE(sim.Start(CORVATCH_SIM_PROGRAM, {"--fault", "rate-stuck"}, {}, false));
  const std::string path = sim.ReadLine().value_or("");
  ASSERT_FALSE(path.empty());
  TChild watch;
  ASSERT_TRUE(watch.Start(CORVATCH_CTL_PROGRAM,
                          {"watch", path, "--apply", "--mode", "Hardware Flow", "--format", "binary", "--pc", "19200",
                           "--data", "300", "--parity", "8N"},
                          {}, true));
  EXPECT_EQ(NextEvent(watch), "opened");
  EXPECT_EQ(NextEvent(watch), "waiting for the Corvatch");
  EXPECT_EQ(NextEvent(watch), "arrived: asking the Corvatch...");
  EXPECT_EQ(NextEvent(watch), "details");
  for (int i = 0; i < 5; ++i) watch.ReadLine();
  EXPECT_EQ(NextEvent(watch), "not-confirmed: programming not confirmed: the data speed");
  ASSERT_EQ(::kill(watch.Pid, SIGINT), 0);
  const TRun end = Finish(watch);
  EXPECT_EQ(end.Status, 2) << end.Err;
  EXPECT_EQ(end.Out, "summary " + path +
                         ": 1 arrival, 1 answered, 0 no answer, 0 programmed, 1 not confirmed (CV-40217); programming "
                         "not confirmed (2)\n");
  EXPECT_EQ(end.Err, "");
}

// The reasons that come from the shared port layer speak of what the user
// of a shell can do, not of the window's check box.
TEST(CtlTruth, APortHeldElsewhereIsToldInTheShellsTerms) {
  TChild sim;
  ASSERT_TRUE(sim.Start(CORVATCH_SIM_PROGRAM, {}, {}, false));
  const std::string path = sim.ReadLine().value_or("");
  ASSERT_FALSE(path.empty());
  TChild watch;
  ASSERT_TRUE(watch.Start(CORVATCH_CTL_PROGRAM, {"watch", path}, {}, true));
  EXPECT_EQ(NextEvent(watch), "opened");  // open, and held

  const TRun held = Ctl({"query", path});
  EXPECT_EQ(held.Status, 3);
  EXPECT_EQ(held.Err, "corvatchctl: " + path + ": in use by another program: " + path +
                          " is held elsewhere; close that program and try again\n");
}

// A trace whose disk fills mid-run (here a file-size limit): said once,
// the trace stops, the query still runs to its end, and the status is the
// trace's.
TEST(CtlTruth, ATraceThatFillsItsDiskIsSaidOnceAndTheQueryGoesOn) {
  TChild sim;
  // A long reply, so that the trace passes the limit in the middle of it.
  ASSERT_TRUE(sim.Start(CORVATCH_SIM_PROGRAM, {"--fault", "long-line=400"}, {}, false));
  const std::string path = sim.ReadLine().value_or("");
  ASSERT_FALSE(path.empty());
  TempFolder folder;
  const std::string trace = folder / "trace.txt";
  TChild ctl;
  // ulimit -f counts blocks of 512 bytes: the header and the open fit.
  ASSERT_TRUE(ctl.Start(
      "/bin/sh", {"-c", "ulimit -f 2 && exec \"$0\" \"$@\"", CORVATCH_CTL_PROGRAM, "query", path, "--trace", trace}, {},
      true));
  const TRun run = Finish(ctl);
  EXPECT_EQ(run.Status, 64);
  EXPECT_NE(run.Out.find("Version = 3.12\n"), std::string::npos) << run.Out;
  EXPECT_EQ(run.Err,
            "corvatchctl: --trace: cannot write the trace to " + trace + ": File too large; tracing stopped\n");
  EXPECT_LE(std::filesystem::file_size(trace), 1024u);
}

}  // namespace
