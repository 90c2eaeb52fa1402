#include "uCtlStop.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <thread>

namespace {
// Without the pipe, a wait looks at the flag this often.
constexpr std::chrono::milliseconds FallbackSlice{20};
}  // namespace

Ctl::TStopSignal::TStopSignal() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
    FRead = ends[0];
    FWrite = ends[1];
  }
}

Ctl::TStopSignal::~TStopSignal() {
  for (const int fd : {FRead, FWrite})
    if (fd >= 0) ::close(fd);
}

void Ctl::TStopSignal::Raise() noexcept {
  const int savedErrno = errno;
  FRaised = true;
  // The byte is never read: the pipe stays readable for every waiter. A
  // second raise finds it written already; a failed write loses nothing
  // while the flag is set.
  if (FWrite >= 0) {
    const char byte = 0;
    [[maybe_unused]] const ssize_t written = ::write(FWrite, &byte, 1);
  }
  errno = savedErrno;
}

bool Ctl::TStopSignal::Wait(std::chrono::microseconds time) const {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point until = Clock::now() + time;
  while (!Raised()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    if (FRead < 0) {
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(left, FallbackSlice));
      continue;
    }
    pollfd p{FRead, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
    if (ready < 0 && errno != EINTR)
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(left, FallbackSlice));
  }
  return true;
}
