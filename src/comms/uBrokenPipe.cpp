/*
 * Makes the process ignore SIGPIPE, on systems that have it.
 */
#include "uBrokenPipe.h"

#ifndef _WIN32
#include <csignal>
#endif

void IgnoreBrokenPipes() {
#ifndef _WIN32
  std::signal(SIGPIPE, SIG_IGN);
#endif
}
