// The window's own command line, run as a user's shell runs it, with no
// display at all: help and version (-v too, as it always was) answer on
// standard output and exit 0; anything the program does not take is a usage
// error with status 64; Qt's own options still pass. What the three
// programs share is checked over all of them in tests/install.

#include "ChildProcess.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <string>
#include <vector>

namespace {

using ChildTest::TChild;

struct TRun {
  int Status = -1;  // the exit status, or -1 when the program did not exit normally
  std::string Out;
  std::string Err;
};

TRun RunWithoutDisplay(const std::vector<std::string>& args) {
  TChild tool;
  TRun run;
  if (!tool.Start(CORVATCH_TOOL_PROGRAM, args,
                  {{"DISPLAY", std::nullopt},
                   {"WAYLAND_DISPLAY", std::nullopt},
                   {"QT_QPA_PLATFORM", std::nullopt},
                   {"CORVATCH_COM1", "sim"}},
                  true))
    return run;
  while (const auto line = tool.ReadLine()) run.Out += *line + "\n";
  run.Err = tool.ReadAllErr();
  if (const auto status = tool.Wait(); status && WIFEXITED(*status)) run.Status = WEXITSTATUS(*status);
  return run;
}

const std::string VersionText =
    std::string("corvatch-tool (Corvatch Tool) ") + CORVATCH_VERSION + "\n" + CORVATCH_COPYRIGHT + "\n";

TEST(CommandLine, HelpAndVersionAnswerOnStandardOutputWithoutADisplay) {
  const struct {
    std::vector<std::string> Args;
    bool Help;
  } cases[] = {
      {{"--help"}, true},
      {{"-V"}, false},
      {{"-v"}, false},
      {{"-platform", "offscreen", "--version"}, false},  // Qt's options are taken alongside
      {{"--style=fusion", "--help"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.Args));
    const TRun run = RunWithoutDisplay(c.Args);
    EXPECT_EQ(run.Status, 0);
    EXPECT_EQ(run.Err, "");
    if (c.Help) {
      EXPECT_EQ(run.Out.rfind("Usage: corvatch-tool [OPTION] [PORT]\n", 0), 0u) << run.Out;
      for (const char* line :
           {"  -h, --help     show this help and exit\n", "  -V, --version  show the version and exit (-v also)\n"})
        EXPECT_NE(run.Out.find(line), std::string::npos) << run.Out;
    } else {
      EXPECT_EQ(run.Out, VersionText);
    }
  }
}

TEST(CommandLine, WhatTheProgramDoesNotTakeIsAUsageErrorWithStatus64) {
  const struct {
    std::vector<std::string> Args;
    std::string FirstLine;
  } cases[] = {
      {{"--bogus"}, "corvatch-tool: Unknown option 'bogus'."},
      {{"-x", "--help"}, "corvatch-tool: Unknown option 'x'."},  // an error is not hidden by --help
      {{"COM2", "/dev/ttyUSB0"}, "corvatch-tool: takes one port, but was given 'COM2' and '/dev/ttyUSB0'"},
      {{""}, "corvatch-tool: the port argument is empty"},
      {{"-style"}, "corvatch-tool: Missing value after '-style'."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.Args));
    const TRun run = RunWithoutDisplay(c.Args);
    EXPECT_EQ(run.Status, 64);
    EXPECT_EQ(run.Out, "");
    EXPECT_EQ(run.Err, c.FirstLine + "\nTry 'corvatch-tool --help' for more information.\n");
  }
}

}  // namespace
