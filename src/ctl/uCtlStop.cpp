/*
 * The flag alone decides whether a stop was asked for; the wakeup only cuts sleeps short.
 */
#include "uCtlStop.h"

#include "uStop.h"

#include <algorithm>
#include <thread>

void Ctl::TStopSignal::Raise() noexcept {
  // Set before the wakeup, so that a woken waiter finds it raised.
  FRaised = true;
  FWakeup.Raise();
}

bool Ctl::TStopSignal::Wait(std::chrono::microseconds time) const {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point until = Clock::now() + time;
  while (!Raised()) {
    // Rounded up: 0.4 ms left sleeps 1 ms, not returning early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    if (FWakeup.Wait(left) == System::TWakeup::TWoke::Failed)
      // The system's wait failed: the flag is looked at every slice.
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(left, std::chrono::milliseconds(StopSliceMs)));
  }
  return true;
}
