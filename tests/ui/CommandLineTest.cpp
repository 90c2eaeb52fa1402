// The window's own command line, run as a user's shell runs it, with no
// display at all: help and version (-v too, as it always was) answer on
// standard output and exit 0; anything the program does not take is a usage
// error with status 64, worded as the other two programs word theirs; Qt's
// own options still pass. Then the rule by which a port argument that is a
// device's bare name is read. What the three programs share is checked over
// all of them in tests/install.

#include "ChildProcess.h"
#include "uBareDeviceName.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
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
      // It fits a terminal of 80 columns.
      std::istringstream lines(run.Out);
      for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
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
      {{"--bogus"}, "corvatch-tool: unknown option '--bogus'"},
      {{"-x", "--help"}, "corvatch-tool: unknown option '-x'"},  // an error is not hidden by --help
      {{"--bogus=1"}, "corvatch-tool: unknown option '--bogus=1'"},
      {{"--help=1"}, "corvatch-tool: --help takes no value"},
      {{"COM2", "/dev/ttyUSB0"}, "corvatch-tool: takes one port, but was given 'COM2' and '/dev/ttyUSB0'"},
      {{""}, "corvatch-tool: the port argument is empty"},
      {{"-style"}, "corvatch-tool: -style needs a value"},
      {{"--\x1b[2J"}, "corvatch-tool: unknown option '--^[[2J'"},  // the terminal is not written to
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.Args));
    const TRun run = RunWithoutDisplay(c.Args);
    EXPECT_EQ(run.Status, 64);
    EXPECT_EQ(run.Out, "");
    EXPECT_EQ(run.Err, c.FirstLine + "\nTry 'corvatch-tool --help' for more information.\n");
  }
}

// A device's bare name, as the port list names it, is the device under
// /dev, unless the folder holds something of that name; everything else a
// port argument can be stays as it was given. The window's PORT and
// corvatchctl's targets read ports by this one rule.
TEST(BareDeviceName, IsTheDeviceUnderDevUnlessTheFolderHoldsThatName) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("bare-device-name-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder / "pts");
  std::ofstream(folder / "ttyHere").put('x');
  std::ofstream(folder / "COM3").put('x');
  std::filesystem::create_symlink(folder / "nowhere", folder / "dangling");
  const struct {
    std::string Given;
    std::string Means;
  } cases[] = {
      {"ttyUSB0", "/dev/ttyUSB0"},
      {" ttyUSB0 ", "/dev/ttyUSB0"},
      {"pts/3", "/dev/pts/3"},  // the folder holds a pts, but no pts/3
      {"serial/by-id/usb-FTDI_FT232R_USB_UART_A1-if00-port0",
       "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1-if00-port0"},
      // Something of that name in the folder keeps meaning it, a link to
      // nothing too.
      {"ttyHere", "ttyHere"},
      {"dangling", "dangling"},
      {"pts", "pts"},
      // A path spelt as one.
      {"./ttyUSB0", "./ttyUSB0"},
      {"../ttyUSB0", "../ttyUSB0"},
      {"/dev/ttyUSB0", "/dev/ttyUSB0"},
      {".ttyUSB0", ".ttyUSB0"},
      {"pts/../ttyUSB0", "pts/../ttyUSB0"},
      {"pts//3", "pts//3"},
      // COM numbers and sim, whatever the folder holds.
      {"COM3", "COM3"},
      {"com4:", "com4:"},
      {"sim", "sim"},
      {"SIM", "SIM"},
      // Network addresses, mistyped ones included, and names no device has.
      {"rfc2217://site-host:4000", "rfc2217://site-host:4000"},
      {"rfc2217//user:pw@host:4000", "rfc2217//user:pw@host:4000"},
      {"tty USB0", "tty USB0"},
      {"ttyUSB0\x1b", "ttyUSB0\x1b"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.Given));
    EXPECT_EQ(BareDeviceName::Resolve(c.Given, folder), c.Means);
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

}  // namespace
