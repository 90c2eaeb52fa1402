#pragma once
// corvatchctl's commands over any number of ports, one thread each, with
// text or JSON output.

#include "uCtlOptions.h"
#include "uCtlStop.h"

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace Ctl {

// Starts a port's thread; throws std::system_error when it cannot, as
// std::thread does.
using TThreadStarter = std::function<std::thread(std::function<void()> work)>;

// Runs the parsed command; returns the exit status. `stop` is raised (by a
// signal handler, or here when a port's thread cannot be started) to stop
// every port's work; output goes to `out`, messages to `err`;
// `errIsTerminal` asks for progress on `err`. `startThread` (tests) starts
// the ports' threads; by default std::thread does.
int Run(const TOptions& options, TStopSignal& stop, std::FILE* out, std::FILE* err, bool errIsTerminal,
        const TThreadStarter& startThread = {});

// A JSON string (with its quotes) of `text`: UTF-8 passes as it is; a byte
// that is not part of a valid UTF-8 sequence (a path or a description in
// another encoding) is escaped as \udcXX, XX its value, so that the output
// is always valid UTF-8 and the byte can still be told.
std::string JsonString(std::string_view text);

}  // namespace Ctl
