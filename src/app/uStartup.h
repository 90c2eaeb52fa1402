#pragma once
// The program's start-up sequence and its end, as one function: the main
// block is nothing more, and test programs run the very same start-up.

#include <functional>

class TfmMain;

namespace Startup {

// Called once, after the main window has been shown and before the first
// event is dispatched.
using TAfterShow = std::function<void(TfmMain&)>;

// Reads the command line (--help and --version answer without a display;
// anything unknown is a usage error), checks for a display, makes the application object, the serial platform
// and the windows, runs until the main window closes or a terminating
// signal arrives, and ends as the cause asks: the returned exit code, or
// (after a signal, once the port is closed) the signal itself.
int Main(int argc, char** argv, const TAfterShow& afterShow = {});

}  // namespace Startup
