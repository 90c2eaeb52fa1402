#pragma once
// A manual clock that lets a test act in the middle of blocking work: a
// hook runs whenever somebody asks the time, another at the start of every
// sleep. Time moves only when a test or a sleep moves it.

#include "Clock.h"

#include <cstdint>
#include <functional>

class THookClock final : public TClock {
public:
  explicit THookClock(uint64_t startMicros = 0) : FNow(startMicros) {}
  uint64_t NowMicros() override {
    if (OnTime) OnTime();
    return FNow;
  }
  void SleepMicros(uint64_t micros) override {
    if (OnSleep) OnSleep(micros);
    FNow += micros;
  }
  void Advance(uint64_t micros) { FNow += micros; }

  // Called whenever somebody looks at the time.
  std::function<void()> OnTime;
  // Called at the start of every sleep, with its length.
  std::function<void(uint64_t micros)> OnSleep;

private:
  uint64_t FNow;
};
