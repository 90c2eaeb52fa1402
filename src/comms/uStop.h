#pragma once
// Ending a wait when the program is asked to end.
//
// A program that talks to a device waits a lot: the pause after a device
// arrives, each reply's quiet period, a network port's connect. Ctrl+C, a
// logout or `kill` must not wait for those to run their course. Whoever
// owns the request to end hands a check to the waits below; once it says
// true, the next wait throws EStopped, which the program's handler takes
// as the end of the work (closing the port still goes through).

#include "Clock.h"
#include "uDeviceRelay.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

// Thrown out of a wait once a stop was asked for; carries nothing.
struct EStopped {};

// True once the program has been asked to end. Empty: never.
using TStopCheck = std::function<bool()>;

inline bool StopAsked(const TStopCheck& stopped) { return stopped && stopped(); }

// How often a stoppable wait looks at its check: a stop is honoured within
// about this long.
inline constexpr uint32_t StopSliceMs = 50;

// Sleeps ms on the clock in slices, throwing EStopped as soon as the check
// says so (also before the first slice); without a check, in one sleep.
inline void SleepStoppable(TClock& clock, uint32_t ms, const TStopCheck& stopped) {
  if (!stopped) {
    clock.Sleep(ms);
    return;
  }
  const uint64_t until = clock.NowMicros() + uint64_t{ms} * 1000;
  for (;;) {
    if (StopAsked(stopped)) throw EStopped{};
    const uint64_t now = clock.NowMicros();
    if (now >= until) return;
    clock.SleepMicros(std::min<uint64_t>(until - now, uint64_t{StopSliceMs} * 1000));
  }
}

// A device whose waits end at a stop: once it is asked for, the next wait
// or read throws EStopped, and waits are taken in short slices so that one
// comes soon. The reply reader takes a wait that ends early as any other
// and simply looks again. Closing still goes through.
class TStoppableDevice final : public TDeviceRelay {
public:
  TStoppableDevice(std::unique_ptr<TCommDevice> inner, TStopCheck stopped)
      : TDeviceRelay(std::move(inner)), FStopped(std::move(stopped)) {}

  TIoStatus Read(uint8_t* buffer, uint32_t count, uint32_t& read, TCommEvent& done) override {
    if (StopAsked(FStopped)) throw EStopped{};
    return TDeviceRelay::Read(buffer, count, read, done);
  }
  void WaitForInput(uint32_t ms) override {
    if (StopAsked(FStopped)) throw EStopped{};
    TDeviceRelay::WaitForInput(std::min(ms, StopSliceMs));
  }

private:
  TStopCheck FStopped;
};

// Every device that `inner` opens made stoppable by `stopped`, and the
// platform's own waits (a network port's connect) ended by it too.
inline std::unique_ptr<TCommPlatform> StoppablePlatform(TCommPlatform& inner, TStopCheck stopped) {
  auto platform = std::make_unique<TRelayPlatform>(inner, [stopped](std::unique_ptr<TCommDevice> device) {
    return std::unique_ptr<TCommDevice>(std::make_unique<TStoppableDevice>(std::move(device), stopped));
  });
  platform->SetStopCheck(stopped);
  return platform;
}
