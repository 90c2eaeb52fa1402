#pragma once
// corvatchctl as a shell runs it: a child process whose output is read to
// its end, and how it ended.

#include "ChildProcess.h"

#include <sys/wait.h>
#include <string>
#include <vector>

namespace CtlChild {

struct TRun {
  int Status = -1;  // the exit status; -1 when it did not start or a signal ended it
  int Signal = 0;   // the signal that ended it, if one did
  std::string Out;
  std::string Err;
};

// Reads a started child's output to its end and waits for it.
inline TRun Finish(ChildTest::TChild& child) {
  TRun run;
  while (const auto line = child.ReadLine()) run.Out += *line + "\n";
  run.Err = child.ReadAllErr();
  if (const auto status = child.Wait()) {
    if (WIFEXITED(*status)) run.Status = WEXITSTATUS(*status);
    if (WIFSIGNALED(*status)) run.Signal = WTERMSIG(*status);
  }
  return run;
}

// corvatchctl ARGS, to its end.
inline TRun Ctl(const std::vector<std::string>& args, const ChildTest::TEnvChanges& env = {}) {
  ChildTest::TChild ctl;
  if (!ctl.Start(CORVATCH_CTL_PROGRAM, args, env, true)) return {};
  return Finish(ctl);
}

}  // namespace CtlChild
