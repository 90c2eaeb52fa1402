// corvatchctl: the Corvatch's protocol from a shell.

#include "uCtlOptions.h"
#include "uCtlRun.h"
#include "uCtlStop.h"
#include "uCtlSystem.h"
#include "uVisibleText.h"

#include <cerrno>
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
    // The error quotes the arguments, which may hold anything.
    std::fprintf(stderr, "corvatchctl: %s\nTry 'corvatchctl --help' for more information.\n",
                 VisibleText(parsed.Error).c_str());
    return Ctl::ExitUsage;
  }
  switch (parsed.Options.Command) {
    case Ctl::TCommand::Help: return Print(Ctl::HelpText());
    case Ctl::TCommand::Version: return Print("corvatchctl (Corvatch Tool) " CORVATCH_VERSION "\n");
    default: break;
  }
  // The first Ctrl+C asks every port to stop and close; a second one ends
  // the program at once.
  Ctl::System::CatchStops(GStop);
  try {
    const int status = Ctl::Run(parsed.Options, GStop, stdout, stderr, Ctl::System::ErrorIsTerminal());
    return GStop.Raised() && status == Ctl::ExitDone && parsed.Options.Command != Ctl::TCommand::Watch
               ? Ctl::ExitInterrupted
               : status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "corvatchctl: %s\n", VisibleText(e.what()).c_str());
    return 1;
  }
}
