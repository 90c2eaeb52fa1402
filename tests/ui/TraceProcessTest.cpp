// The window's protocol trace, switched on by CORVATCH_TRACE: the program's
// real start-up runs as a child on the built-in simulated device, ticks
// "Open", and is ended as a user ends it.

#include "ChildProcess.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace {

using ChildTest::TChild;
using ChildTest::TEnvChanges;

// Made on first use; removed with what is left in it when the tests end.
std::string TempFolder() { return ChildTest::ProgramTempFolder("corvatch-trace"); }

TEnvChanges SimEnv(const std::string& trace) {
  TEnvChanges env{{"CORVATCH_COM1", "sim"},
                  {"CORVATCH_TRACE", trace},
                  {"QT_QPA_PLATFORM", "offscreen"},
                  {"XDG_RUNTIME_DIR", TempFolder()}};
  for (int n = 2; n <= 9; ++n) env["CORVATCH_COM" + std::to_string(n)] = "/nonexistent/corvatch";
  return env;
}

// Runs the tool until its port is open, then ends it with SIGTERM; what it
// said on standard error.
std::string RunWithPortOpen(const TEnvChanges& env) {
  TChild tool;
  if (!tool.Start(CORVATCH_OPEN_PORT_PROGRAM, {}, env, true)) return {};
  EXPECT_EQ(tool.ReadLine().value_or("(nothing)"), "port open");
  EXPECT_EQ(::kill(tool.Pid, SIGTERM), 0);
  const std::string err = tool.ReadAllErr();
  EXPECT_TRUE(tool.Wait().has_value());
  return err;
}

TEST(WindowTrace, RecordsThePortFromOpenToClose) {
  const std::string path = TempFolder() + "/window-trace.txt";
  RunWithPortOpen(SimEnv(path));

  std::ifstream in(path);
  ASSERT_TRUE(in.good()) << "no trace at " << path;
  std::string header, line, first, last;
  std::getline(in, header);
  while (std::getline(in, line)) {
    if (first.empty()) first = line;
    last = line;
  }
  EXPECT_EQ(header.rfind("# corvatch trace ", 0), 0u) << header;
  // The port is closed on the way out, and that is in the trace too.
  EXPECT_NE(first.find(" COM1 open COM1 -> sim"), std::string::npos) << first;
  EXPECT_NE(last.find(" COM1 close"), std::string::npos) << last;
  std::remove(path.c_str());
}

TEST(WindowTrace, AFileThatCannotBeWrittenIsToldOnceAndThePortStillOpens) {
  const std::string path = TempFolder() + "/no-such-folder/trace.txt";
  const std::string err = RunWithPortOpen(SimEnv(path));
  const std::string told = "corvatch-tool: CORVATCH_TRACE: cannot write the trace to " + path + ": ";
  const size_t at = err.find(told);
  EXPECT_NE(at, std::string::npos) << err;
  EXPECT_EQ(err.find(told, at + 1), std::string::npos) << "told more than once:\n" << err;
}

// The trace is a pipe, and its reader goes while the port is open: the
// failed write is told once and the tracing stops, the port still closes on
// the way out, and the tool ends by the signal that ended it, not by
// SIGPIPE with the port's line settings never put back.
TEST(WindowTrace, APipeWhoseReaderWentIsToldOnceAndTheToolLivesOn) {
  const std::string fifo = TempFolder() + "/trace-pipe";
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opened before the tool, so that the tool's open for writing finds a
  // reader.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  TChild tool;
  ASSERT_TRUE(tool.Start(CORVATCH_OPEN_PORT_PROGRAM, {}, SimEnv(fifo), true));
  EXPECT_EQ(tool.ReadLine().value_or("(nothing)"), "port open");
  ::close(reader);
  // Closing the port writes its line to the trace: the first write that
  // finds no reader.
  EXPECT_EQ(::kill(tool.Pid, SIGTERM), 0);
  const std::string err = tool.ReadAllErr();
  const auto status = tool.Wait();
  ::unlink(fifo.c_str());
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << "wait status " << *status << "\n" << err;
  const std::string told = "corvatch-tool: CORVATCH_TRACE: cannot write the trace to " + fifo + ": " +
                           std::strerror(EPIPE) + "; tracing stopped\n";
  const size_t at = err.find(told);
  EXPECT_NE(at, std::string::npos) << err;
  EXPECT_EQ(err.find("CORVATCH_TRACE", at + told.size()), std::string::npos) << "told more than once:\n" << err;
}

// A trace that nothing reads (a FIFO without a reader) or whose name holds
// control characters: the window is not held before it appears, its port
// still opens, and what it says on stderr shows the name's controls.
TEST(WindowTrace, AFifoThatNothingReadsOrANameWithControlsIsToldAndTheToolWorksOn) {
  const std::string fifo = TempFolder() + "/unread-fifo";
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string Path;
    std::string Told;
  } cases[] = {
      {fifo, fifo + ": it is a FIFO that nothing reads; start its reader first\n"},
      {TempFolder() + "/no-such-folder/\x1b]0;title\a", TempFolder() + "/no-such-folder/^[]0;title^G: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Told);
    const std::string err = RunWithPortOpen(SimEnv(c.Path));
    EXPECT_NE(err.find("corvatch-tool: CORVATCH_TRACE: cannot write the trace to " + c.Told), std::string::npos) << err;
    EXPECT_EQ(err.find_first_of("\x1b\a"), std::string::npos) << err;
  }
  ::unlink(fifo.c_str());
}

}  // namespace
