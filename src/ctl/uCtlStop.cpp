#include "uCtlStop.h"

#include <algorithm>
#include <thread>

namespace {
// When the system's wait fails, a wait looks at the flag this often.
constexpr std::chrono::milliseconds FallbackSlice{20};
}  // namespace

void Ctl::TStopSignal::Raise() noexcept {
  FRaised = true;
  FWakeup.Raise();
}

bool Ctl::TStopSignal::Wait(std::chrono::microseconds time) const {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point until = Clock::now() + time;
  while (!Raised()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    if (FWakeup.Wait(left) == System::TWakeup::TWoke::Failed)
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(left, FallbackSlice));
  }
  return true;
}
