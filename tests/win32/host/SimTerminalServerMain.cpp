// sim_terminal_server: the terminal server of the Wine harness as a program
// of its own, for the window's stage, which starts CorvatchTool.exe on a
// network port. It prints its address (rfc2217://127.0.0.1:PORT) on one
// line, serves until SIGTERM or SIGINT, and then ends with status 0.

#include "SimTerminalServer.h"

#include <pthread.h>
#include <csignal>
#include <cstdio>

int main() {
  // The signals are waited for here, so no thread of the server may take
  // them: they are blocked before any thread starts.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  if (pthread_sigmask(SIG_BLOCK, &stop, nullptr) != 0) return 1;
  TSimTerminalServer server;
  std::printf("%s\n", server.Address().c_str());
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop, &signal);
  return 0;
}
