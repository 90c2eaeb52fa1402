#pragma once
// The clock seam: the system's only source of time.
//
// Everything that waits or measures time (reply deadlines, the arrival
// pause, the simulated device's byte pacing) asks a TClock, so tests can
// run every timing rule on a clock they move by hand.

#include <cstdint>

class TClock {
public:
  virtual ~TClock() = default;

  // Monotonic time in microseconds; the origin is the clock's own.
  virtual uint64_t NowMicros() = 0;

  // Blocks the calling thread for the given time (a manual clock just
  // moves forward).
  virtual void SleepMicros(uint64_t micros) = 0;

  // Milliseconds on a 32-bit counter that wraps at 2^32, like the tick
  // count of the system this tool was first written for.
  uint32_t GetTickCount() { return static_cast<uint32_t>(NowMicros() / 1000); }

  void Sleep(uint32_t ms) { SleepMicros(static_cast<uint64_t>(ms) * 1000); }
};

// Real time, from the operating system's steady clock (on Windows, the
// performance counter).
class TSystemClock final : public TClock {
public:
  uint64_t NowMicros() override;
  void SleepMicros(uint64_t micros) override;
};

// Time that moves only when somebody sleeps on it or advances it: tests
// run seconds of device timing in microseconds of real time.
class TManualClock final : public TClock {
public:
  explicit TManualClock(uint64_t startMicros = 0) : FNow(startMicros) {}
  uint64_t NowMicros() override { return FNow; }
  void SleepMicros(uint64_t micros) override { FNow += micros; }
  void Advance(uint64_t micros) { FNow += micros; }
  void SetMillis(uint64_t ms) { FNow = ms * 1000; }

private:
  uint64_t FNow;
};
