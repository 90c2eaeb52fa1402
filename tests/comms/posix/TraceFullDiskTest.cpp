// The trace on a disk that fills, as Linux gives one: a stream whose
// writes fail once the room is taken, and /dev/full.

#include "Clock.h"
#include "uTrace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// A file on a disk that fills: takes `Room` bytes, then every write fails
// with ENOSPC (the first one short, as a real disk's last write is).
struct TFillingFile {
  size_t Room;
  std::string Written;

  static ssize_t Write(void* cookie, const char* bytes, size_t size) {
    auto& self = *static_cast<TFillingFile*>(cookie);
    const size_t taken = std::min(size, self.Room - self.Written.size());
    self.Written.append(bytes, taken);
    if (taken > 0) return static_cast<ssize_t>(taken);
    errno = ENOSPC;
    return -1;
  }
  std::FILE* Open() {
    std::FILE* f = fopencookie(this, "w", cookie_io_functions_t{nullptr, &Write, nullptr, nullptr});
    if (f != nullptr) std::setvbuf(f, nullptr, _IONBF, 0);
    return f;
  }
};

}  // namespace

// The disk fills mid-run: the failure is told once, by the write that
// found it, and the trace stops there instead of going on in pieces.
TEST(Trace, AWriteThatFailsIsToldOnceAndStopsTheTrace) {
  TManualClock clock;
  TFillingFile disk{200, {}};
  std::FILE* file = disk.Open();
  ASSERT_NE(file, nullptr);
  {
    TTraceLog log(file, clock, "trace.txt");
    std::vector<std::string> told;
    log.SetOnFailure([&told](const std::string& reason) { told.push_back(reason); });
    ASSERT_FALSE(log.Failed());
    for (int i = 0; i < 20; ++i) log.Line("COM1", "line " + std::to_string(i));
    EXPECT_TRUE(log.Failed());
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].rfind("cannot write the trace to trace.txt: ", 0), 0u) << told[0];
    EXPECT_EQ(log.Failure(), told[0]);
  }
  std::fclose(file);
  EXPECT_EQ(disk.Written.size(), 200u);
}

// A file that takes not even the header is refused by Open, with why.
TEST(Trace, AFileThatTakesNothingIsRefusedAtOpen) {
  TManualClock clock;
  std::string error;
  EXPECT_EQ(TTraceLog::Open("/dev/full", clock, error), nullptr);
  EXPECT_EQ(error, "cannot write the trace to /dev/full: No space left on device");
}
