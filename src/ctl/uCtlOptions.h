#pragma once
// corvatchctl's command line: a command, the ports it works on, and its
// options. Setting values are spelt as the window's lists spell them.

#include "uSettingsCodes.h"

#include <string>
#include <vector>

namespace Ctl {

// Exit statuses, documented in corvatchctl(1). With several ports the
// program ends with the worst (highest) of theirs.
enum TExit : int {
  ExitDone = 0,
  ExitIncomplete = 1,    // the device did not answer completely
  ExitNotConfirmed = 2,  // programming not confirmed
  ExitCannotOpen = 3,    // the port cannot be opened
  ExitNoDevice = 4,      // CTS and DSR stayed down for the wait
  ExitUsage = 64,
  ExitInterrupted = 130  // Ctrl+C during a query or programming
};

enum class TCommand { Ports, Query, Program, Watch, Help, Version };

// The settings to program, as the options give them (-1: not given).
using TSettings = ::TSettings;

struct TOptions {
  TCommand Command = TCommand::Help;
  std::vector<std::string> Ports;  // as given: "COM3", a device path, "sim"
  double WaitSeconds = 0;          // how long CTS and DSR may take to come up
  bool Json = false;
  std::string TraceFile;  // empty: no trace
  TSettings Settings;
  bool Apply = false;        // watch: program every device that arrives
  bool IgnoreLines = false;  // query, program: ask whatever CTS and DSR say
};

struct TParsed {
  TOptions Options;
  std::string Error;  // not empty: a usage error, in plain words
};

// Reads the arguments after the program's name.
TParsed ParseArguments(const std::vector<std::string>& args);

// corvatchctl --help.
std::string HelpText();

}  // namespace Ctl
