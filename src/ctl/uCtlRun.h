#pragma once
// corvatchctl's commands over any number of ports, one thread each, with
// text or JSON output.

#include "uCtlOptions.h"

#include <atomic>
#include <cstdio>

namespace Ctl {

// Runs the parsed command; returns the exit status. `stop` is set (from a
// signal handler) to stop every port's work; output goes to `out`, messages
// to `err`; `errIsTerminal` asks for progress on `err`.
int Run(const TOptions& options, const std::atomic<bool>& stop, std::FILE* out, std::FILE* err, bool errIsTerminal);

}  // namespace Ctl
