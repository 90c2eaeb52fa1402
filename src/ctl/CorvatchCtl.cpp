// corvatchctl: the Corvatch's protocol from a shell.

#include "uCtlOptions.h"
#include "uCtlRun.h"

#include <unistd.h>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#ifndef CORVATCH_VERSION
#error "CORVATCH_VERSION comes from the build's version data"
#endif

namespace {

std::atomic<bool> GStop{false};

// The first Ctrl+C (or SIGTERM, SIGHUP) asks every port to stop and close;
// a second one ends the program at once.
void OnStopSignal(int signal) {
  GStop = true;
  std::signal(signal, SIG_DFL);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const Ctl::TParsed parsed = Ctl::ParseArguments(args);
  if (!parsed.Error.empty()) {
    std::fprintf(stderr, "corvatchctl: %s\nTry 'corvatchctl --help' for more information.\n", parsed.Error.c_str());
    return Ctl::ExitUsage;
  }
  switch (parsed.Options.Command) {
    case Ctl::TCommand::Help: std::fputs(Ctl::HelpText().c_str(), stdout); return std::fflush(stdout) == 0 ? 0 : 1;
    case Ctl::TCommand::Version:
      std::fputs("corvatchctl (Corvatch Tool) " CORVATCH_VERSION "\n", stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    default: break;
  }
  for (const int s : {SIGINT, SIGTERM, SIGHUP}) std::signal(s, OnStopSignal);
  std::signal(SIGPIPE, SIG_IGN);
  try {
    const int status = Ctl::Run(parsed.Options, GStop, stdout, stderr, ::isatty(STDERR_FILENO) == 1);
    return GStop.load() && status == Ctl::ExitDone && parsed.Options.Command != Ctl::TCommand::Watch
               ? Ctl::ExitInterrupted
               : status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "corvatchctl: %s\n", e.what());
    return 1;
  }
}
