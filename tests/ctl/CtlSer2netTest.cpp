// corvatchctl through a real terminal server: ser2net, started here on a
// loopback port, relaying to corvatch-sim's pseudo-terminal. ser2net
// reports a pseudo-terminal's CTS and DSR as down (it has none), as a
// three-wire cable would leave them: only --ignore-lines gets through.

#include "CtlChild.h"
#include "Ser2netProcess.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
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

}  // namespace
