#pragma once
// corvatchctl as a shell runs it: a child process whose output is read to
// its end, and how it ended.

#include "ChildProcess.h"

#include <sys/wait.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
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

// Everything corvatchctl ARGS writes: its output, its errors, and the
// trace at `trace` (removed first; the args may name it).
inline std::string EverythingWritten(const std::vector<std::string>& args, const ChildTest::TEnvChanges& env,
                                     const std::string& trace) {
  std::filesystem::remove(trace);
  const TRun run = Ctl(args, env);
  std::ifstream in(trace);
  const std::string traced((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return run.Out + run.Err + traced;
}

// A watch's next line without its time of day ("arrived", "link lost:
// ..."); a detail line, which starts with a blank, whole.
inline std::string NextEvent(ChildTest::TChild& watch) {
  const std::string line = watch.ReadLine().value_or("(the watch ended)");
  const size_t blank = line.find(' ');
  return blank == std::string::npos || line.front() == ' ' ? line : line.substr(blank + 1);
}

// Looks until done() holds, for a bound far above what a loaded machine
// needs; false when it never did.
template <typename Done>
bool WaitUntil(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace CtlChild
