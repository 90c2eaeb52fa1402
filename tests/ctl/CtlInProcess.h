#pragma once
// corvatchctl's command run in the test's own process.

#include "uCtlOptions.h"
#include "uCtlRun.h"
#include "uCtlStop.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace Ctl {

// Runs the program's command in this process, its output and messages
// into files; the status and both texts.
struct TInProcessRun {
  int Status = -1;
  std::string Out;
  std::string Err;
};

inline std::string ReadBack(std::FILE* f) {
  std::string text;
  std::rewind(f);
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
  std::fclose(f);
  return text;
}

inline TInProcessRun RunCtl(const std::vector<std::string>& args, std::FILE* out = nullptr,
                            const TThreadStarter& start = {}) {
  TInProcessRun run;
  const TParsed parsed = ParseArguments(args);
  EXPECT_EQ(parsed.Error, "");
  TStopSignal stop;
  std::FILE* err = std::tmpfile();
  std::FILE* own = out == nullptr ? std::tmpfile() : nullptr;
  run.Status = Run(parsed.Options, stop, out != nullptr ? out : own, err, false, start);
  if (own != nullptr) run.Out = ReadBack(own);
  run.Err = ReadBack(err);
  return run;
}

}  // namespace Ctl
