#pragma once
// The program's command line: one optional argument, the port to start
// with, named as corvatchctl names one (COM3, a device path or its bare
// name under /dev, sim, rfc2217://HOST:PORT). -h/--help and -V/--version (also -v) answer on
// standard output without a display, as command-line users expect of any
// program, and Qt's own options (such as -platform or -style) go on to Qt.
// Anything else is a usage error, said as corvatchctl and corvatch-sim say
// theirs.

#include <QStringList>

#include <string>

namespace CommandLine {

enum class TAction {
  Run,         // open the window
  Help,        // print Text on standard output, exit 0
  Version,     // print Text on standard output, exit 0
  UsageError,  // print Text on standard error, exit UsageExitCode
};

// The exit status of a usage error: EX_USAGE of <sysexits.h>, as in
// corvatchctl, whose small statuses tell how a device answered.
constexpr int UsageExitCode = 64;

struct TParsed {
  TAction Action = TAction::Run;
  std::string Text;  // UTF-8, ending with a line end when not empty
  // Run: the port to start with, as given (the system's encoding), but
  // that a device's bare name ("ttyUSB0") is its path under /dev when the
  // current folder holds nothing of that name (uBareDeviceName.h); empty
  // when none was given.
  std::string Port;
};

// What the program is called on the command line.
const char* CommandName();

// Reads `arguments` (the program's name first, as argv gives it).
TParsed Parse(const QStringList& arguments);

}  // namespace CommandLine
