// corvatchctl through a real terminal server: ser2net, started here on a
// loopback port, relaying to corvatch-sim's pseudo-terminal. ser2net
// reports a pseudo-terminal's CTS and DSR as down (it has none), as a
// three-wire cable would leave them: only --ignore-lines gets through.

#include "CtlChild.h"
#include "Ser2netProcess.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using CtlChild::Ctl;
using CtlChild::TRun;

TEST(CtlSer2net, IgnoringTheLinesQueriesAndProgramsThroughTheTerminalServer) {
  SpawnSupport::TSimProcess sim(CORVATCH_SIM_PROGRAM);
  ASSERT_FALSE(sim.Path().empty());
  Ser2netTest::TSer2net server(CORVATCH_SER2NET, sim.Path());
  ASSERT_NE(server.Port(), 0) << server.LogText();
  const std::string port = server.Mapping();

  // Each command waits until ser2net has let go of the device after the
  // one before: it takes one connection at a time.
  const TRun looked = Ctl({"query", port});
  EXPECT_EQ(looked.Status, 4) << looked.Err << " (signal " << looked.Signal << ")";
  ASSERT_TRUE(server.LetGo(sim.Path()));

  const TRun query = Ctl({"query", port, "--ignore-lines"});
  EXPECT_EQ(query.Status, 0) << query.Err << " (signal " << query.Signal << ")";
  ASSERT_TRUE(server.LetGo(sim.Path()));
  EXPECT_EQ(query.Out,
            " Serial = CV-40217\nVersion = 3.12\n     PC = 19200\n   Mode = Hardware Flow\n   Data = 19N8\n");

  const TRun program = Ctl({"program", port, "--ignore-lines", "--mode", "xon/xoff", "--format", "binary", "--pc",
                            "19200", "--data", "300", "--parity", "7O"});
  EXPECT_EQ(program.Status, 0) << program.Err << " (signal " << program.Signal << ")";
  EXPECT_EQ(program.Out,
            " Serial = CV-40217\nVersion = 3.12\n     PC = 19200\n   Mode = XON/XOFF\n   Data = 3O7\n"
            "--- Updated CV-40217 ---\n");
}

// A watch through a terminal server that stops and comes back on the same
// port: the lost link is said with the server's reason, the port is opened
// again by itself, and the watch ends as told, with the loss counted.
// (ser2net reports a pseudo-terminal's lines as down, so no unit arrives.)
TEST(CtlSer2net, AWatchReconnectsToATerminalServerThatComesBack) {
  SpawnSupport::TSimProcess sim(CORVATCH_SIM_PROGRAM);
  ASSERT_FALSE(sim.Path().empty());
  auto server = std::make_unique<Ser2netTest::TSer2net>(CORVATCH_SER2NET, sim.Path());
  ASSERT_NE(server->Port(), 0) << server->LogText();
  const uint16_t port = server->Port();
  const std::string address = server->Mapping();

  // The trace tells when the port is open: its first look at the lines
  // comes once the open has ended.
  char folder[] = "/tmp/corvatch-reconnect-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  // Removed with the trace however the test ends, after the watch is.
  const struct TRemoved {
    const char* Path;
    ~TRemoved() {
      std::error_code ignored;
      std::filesystem::remove_all(Path, ignored);
    }
  } removed{folder};
  const std::string trace = std::string(folder) + "/trace.txt";
  const auto looked = [&trace](int times) {
    std::ifstream in(trace);
    int seen = 0;
    for (std::string line; std::getline(in, line);)
      if (line.find(" lines CTS") != std::string::npos || line.find(" lines unreadable") != std::string::npos) ++seen;
    return seen >= times;
  };
  ChildTest::TChild watch;
  ASSERT_TRUE(watch.Start(CORVATCH_CTL_PROGRAM, {"watch", address, "--trace", trace}, {}, true));
  ASSERT_TRUE(CtlChild::WaitUntil([&] { return looked(1); }));

  // The lines the watch said before the server went: the connect, the
  // open, and where the device stood.
  const auto nextStartingWith = [&watch](const std::string& start) {
    for (int i = 0; i < 20; ++i) {
      const std::string event = CtlChild::NextEvent(watch);
      if (event.starts_with(start) || event == "(the watch ended)") return event;
    }
    return std::string("(not said)");
  };
  server.reset();
  const std::string lost = nextStartingWith("link lost: ");
  EXPECT_TRUE(lost.ends_with("; reconnecting")) << lost;

  server = std::make_unique<Ser2netTest::TSer2net>(CORVATCH_SER2NET, sim.Path(), port);
  ASSERT_EQ(server->Port(), port) << server->LogText();
  EXPECT_EQ(nextStartingWith("opened"), "opened");

  ASSERT_EQ(::kill(watch.Pid, SIGINT), 0);
  const TRun end = CtlChild::Finish(watch);
  EXPECT_EQ(end.Status, 0) << end.Err;
  // Where the device stood after the reconnection, then the summary.
  EXPECT_TRUE(
      end.Out.ends_with("summary " + address + ": 0 arrivals, 0 answered, 0 no answer, 1 link lost; done (0)\n"))
      << end.Out;
}

}  // namespace

namespace {

// A terminal server that is down when the watch starts: waited for, said
// once, and picked up when it comes.
TEST(CtlSer2net, AWatchWaitsForATerminalServerThatIsDownAtTheStart) {
  SpawnSupport::TSimProcess sim(CORVATCH_SIM_PROGRAM);
  ASSERT_FALSE(sim.Path().empty());
  const uint16_t port = NetPortTest::UnusedLoopbackPort();
  ASSERT_NE(port, 0);
  const std::string address = "rfc2217://127.0.0.1:" + std::to_string(port);
  ChildTest::TChild watch;
  ASSERT_TRUE(watch.Start(CORVATCH_CTL_PROGRAM, {"watch", address}, {}, true));
  EXPECT_EQ(CtlChild::NextEvent(watch), "connecting to " + address + "...");
  const std::string waiting = CtlChild::NextEvent(watch);
  EXPECT_TRUE(waiting.starts_with("waiting for the port: ")) << waiting;

  Ser2netTest::TSer2net server(CORVATCH_SER2NET, sim.Path(), port);
  ASSERT_EQ(server.Port(), port) << server.LogText();
  // Said once, however many tries it took: the next line is the opening.
  EXPECT_EQ(CtlChild::NextEvent(watch), "opened");
  ASSERT_EQ(::kill(watch.Pid, SIGINT), 0);
  const TRun end = CtlChild::Finish(watch);
  EXPECT_EQ(end.Status, 0) << end.Err;
}

}  // namespace
