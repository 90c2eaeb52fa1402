// The trace on a disk that fills, as Linux gives one: a stream whose
// writes fail once the room is taken, and /dev/full; and the trace on a FIFO.

#include "Clock.h"
#include "uTrace.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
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

// A FIFO as the trace: without a reader it is refused at once, where an
// ordinary open would wait for one for ever (deaf to Ctrl+C); with one it is
// written as any file.
TEST(Trace, AFifoThatNothingReadsIsRefusedAtOnceAndOneThatIsReadIsWritten) {
  const std::string fifo = ::testing::TempDir() + "trace-fifo-" + std::to_string(::getpid());
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  TManualClock clock;
  std::string error;
  EXPECT_EQ(TTraceLog::Open(fifo, clock, error), nullptr);
  EXPECT_EQ(error, "cannot write the trace to " + fifo + ": it is a FIFO that nothing reads; start its reader first");

  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  {
    const auto log = TTraceLog::Open(fifo, clock, error);
    ASSERT_NE(log, nullptr) << error;
    log->Line("COM1", "open");
  }
  char text[512];
  const ssize_t n = ::read(reader, text, sizeof text);
  ASSERT_GT(n, 0);
  const std::string read(text, static_cast<size_t>(n));
  EXPECT_EQ(read.rfind("# corvatch trace ", 0), 0u) << read;
  EXPECT_NE(read.find(" COM1 open\n"), std::string::npos) << read;
  ::close(reader);
  ::unlink(fifo.c_str());
}
