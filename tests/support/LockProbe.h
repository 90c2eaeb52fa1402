#pragma once
// Whether another thread can take a port's lock right now. The other
// thread only tries, never waits: a probe that blocked would rely on the
// lock handing itself over between threads (which under Wine did not
// always happen), and that is no part of what the tests check.

#include "uComms.h"

#include <thread>

inline bool OtherThreadGetsTheLock(TCommPort& port) {
  bool got = false;
  std::thread([&port, &got] {
    got = port.TryLock();
    if (got) port.Unlock();
  }).join();
  return got;
}
