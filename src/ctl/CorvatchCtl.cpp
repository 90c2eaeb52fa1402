// corvatchctl: the Corvatch's protocol from a shell.

#include "uCtlOptions.h"
#include "uCtlRun.h"
#include "uCtlStop.h"

#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#ifndef CORVATCH_VERSION
#error "CORVATCH_VERSION comes from the build's version data"
#endif

namespace {

Ctl::TStopSignal GStop;

// The first Ctrl+C (or SIGTERM, SIGHUP) asks every port to stop and close;
// a second one ends the program at once.
void OnStopSignal(int signal) {
  GStop.Raise();
  std::signal(signal, SIG_DFL);
}

// Help and version text; 1, said on stderr, when it cannot be written.
int Print(const std::string& text) {
  errno = 0;
  if (std::fputs(text.c_str(), stdout) >= 0 && std::fflush(stdout) == 0) return 0;
  const int error = errno != 0 ? errno : EIO;
  std::fprintf(stderr, "corvatchctl: cannot write the output: %s\n", std::strerror(error));
  return 1;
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
    case Ctl::TCommand::Help: return Print(Ctl::HelpText());
    case Ctl::TCommand::Version: return Print("corvatchctl (Corvatch Tool) " CORVATCH_VERSION "\n");
    default: break;
  }
  for (const int s : {SIGINT, SIGTERM, SIGHUP}) std::signal(s, OnStopSignal);
  // A reader that has gone (a closed pipe) or a file that reached its size
  // limit is a failed write, said and counted, not the end of the program
  // with the ports left as they are.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  try {
    const int status = Ctl::Run(parsed.Options, GStop, stdout, stderr, ::isatty(STDERR_FILENO) == 1);
    return GStop.Raised() && status == Ctl::ExitDone && parsed.Options.Command != Ctl::TCommand::Watch
               ? Ctl::ExitInterrupted
               : status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "corvatchctl: %s\n", e.what());
    return 1;
  }
}
