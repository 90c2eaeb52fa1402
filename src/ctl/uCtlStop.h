#pragma once
// The request to stop, shared by every port's thread: raised by a signal
// handler (Ctrl+C) or by the program itself, and waited on by the ports'
// idle waits, so that an idle port sleeps until its next look is due
// instead of waking every few milliseconds to see whether it should stop.

#include "uCtlSystem.h"

#include <atomic>
#include <chrono>

namespace Ctl {

class TStopSignal {
public:
  TStopSignal() = default;
  TStopSignal(const TStopSignal&) = delete;
  TStopSignal& operator=(const TStopSignal&) = delete;

  // Async-signal-safe; wakes every waiter, now and later.
  void Raise() noexcept;
  bool Raised() const noexcept { return FRaised.load(); }

  // Sleeps until `time` has passed or the stop is raised, whichever is
  // first; true when raised.
  bool Wait(std::chrono::microseconds time) const;

private:
  std::atomic<bool> FRaised{false};
  // What the waits sleep on; when it cannot wait, they are taken in short
  // slices.
  System::TWakeup FWakeup;
};

}  // namespace Ctl
