#pragma once
// What corvatchctl asks of the operating system, in one place: how a target
// on the command line reaches its port, the ports listed by `ports`, the
// files a watch waits for, the stop's wait, the stop keys and the terminal.
// uCtlSystemPosix.cpp answers on Linux, uCtlSystemWin32.cpp on Windows; the
// rest of corvatchctl is the same on both.

#include "CommDevice.h"

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Ctl {

class TStopSignal;

namespace System {

// The kinds of port this system takes, for the help and the usage errors:
// "COM3, a device path such as /dev/ttyUSB0, or sim".
const char* PortKinds();
// The help's paragraph on PORT, each line ending in a line end.
const char* PortHelp();

// A target's identity for finding a port given twice: what it leads to.
struct TTargetKey {
  std::string Name;       // "sim", "COM3", a network address, an absolute path
  uint64_t Device = 0;    // the character device it reaches, when known
  std::string Canonical;  // the file it reaches, links resolved, when it exists
  bool Same(const TTargetKey& other) const {
    return Name == other.Name || (Device != 0 && Device == other.Device) ||
           (!Canonical.empty() && Canonical == other.Canonical);
  }
};

// Works out what the targets of one command lead to, one by one.
class TTargetResolver {
public:
  // `several`: more than one target is given, so that two names of one
  // device are worth finding (which may mean a search of the machine).
  explicit TTargetResolver(bool several);
  ~TTargetResolver();
  TTargetResolver(const TTargetResolver&) = delete;
  TTargetResolver& operator=(const TTargetResolver&) = delete;

  // Empty, with `key` set, when `target` can be used here; else why not,
  // in plain words, without any credentials the value held. Network ports
  // (rfc2217://) are read the same way on every system, before this.
  std::string Resolve(const std::string& target, TTargetKey& key);

private:
  bool FSeveral;
  std::unique_ptr<TCommPlatform> FFound;  // the machine's ports, searched once when needed
};

// Whether `target` names a device by its path (not a COM number, a network
// port or sim), by the same rule on every system (uCtlTargets.cpp).
bool IsPathTarget(const std::string& target);

// The system's platform for `target`, on which it is COM<n>, n its
// TargetNumber: a device path or "sim" through a mapping of COM1 that only
// this platform sees. `simulated` makes the simulated device.
std::unique_ptr<TCommPlatform> TargetPlatform(const std::string& target,
                                              std::function<std::unique_ptr<TCommDevice>()> simulated);

// The path a target's device is reached by: a path target's own, or the
// one a COM number is mapped to; empty when it has none (a watch then has
// no file to wait for).
std::string DevicePath(const std::string& target);

// A COM number that `ports` lists, with what it leads to.
struct TListedPort {
  int Number = 0;
  TPortInfo Info;
};
// `ports`: the COM numbers listed, in order (TCommPlatform::ListedPorts).
std::vector<TListedPort> ListPorts();

// What the stop's waiters sleep on: once raised, raised for good.
class TWakeup {
public:
  TWakeup();
  ~TWakeup();
  TWakeup(const TWakeup&) = delete;
  TWakeup& operator=(const TWakeup&) = delete;

  // Async-signal-safe; wakes every waiter, now and later.
  void Raise() noexcept;
  enum class TWoke { Raised, TimeUp, Failed };
  // Sleeps until raised or `time` (at most a minute) has passed. Failed:
  // there is nothing to wait on, or the wait failed; the caller then
  // sleeps a short slice.
  TWoke Wait(std::chrono::milliseconds time) const;

private:
  // The pipe's ends, on Linux; the event's handle in the first, on Windows.
  intptr_t FFirst = -1;
  intptr_t FSecond = -1;
};

// Raises `stop` at the user's stop keys (Ctrl+C, a closed terminal or
// window, a request to end); a second one ends the program at once. A
// write to a reader that has gone is a failed write, not the program's end.
void CatchStops(TStopSignal& stop);

// `time` as the local wall clock shows it, safely from any thread.
std::tm LocalTime(std::time_t time);

// Whether the error stream is a terminal (a console) that a person reads.
bool ErrorIsTerminal();

}  // namespace System
}  // namespace Ctl
