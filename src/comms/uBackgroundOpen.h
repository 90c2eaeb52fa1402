#pragma once
// Opening a network port again without holding up the caller.
//
// A terminal server that went away is tried again every few seconds while
// "Open" stays ticked, and each try connects and negotiates for up to the
// open's bound (3 s for a server that accepts and says nothing). The
// window runs its passes on its event loop, so such a try must not run
// there: TBackgroundOpenPlatform, laid over the window's platform, runs it
// on a thread of its own.
//
// While its background mode is off it passes everything on, and an open
// runs on the caller's thread as it always did (the first open, which the
// user waits for). While it is on, an open of a network port starts a try
// on a worker thread (one at a time) and gives nothing at once; the next
// open after the try has finished hands out what it opened, or fails with
// its reason and starts nothing until asked again. Meanwhile the reason
// given is the last finished try's (the one before while the first runs),
// so that what the window says does not flicker at each try. A try that
// finishes makes the port's watch say it changed, and its handle readable,
// so that its owner looks at once.
//
// The stop check handed down (SetStopCheck) reaches the worker's open; a
// worker is also stopped when the mode is turned off (the user closed the
// port: a device it opened after that is closed and dropped) and when the
// platform is destroyed, which waits for it. The inner platform's opens
// honour the stop check within a few tens of milliseconds, so neither
// waits long.
//
// The inner platform is never asked anything by two threads at once about
// an open: an open on the caller's thread first waits for a worker to end,
// and the reason of a worker's open is read on the worker.

#include "CommDevice.h"
#include "uStop.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TPortWatch;

class TBackgroundOpenPlatform final : public TPlatformFilter {
public:
  explicit TBackgroundOpenPlatform(TCommPlatform& inner);
  // Stops a worker and waits for it; a device it opened is closed.
  ~TBackgroundOpenPlatform() override;
  TBackgroundOpenPlatform(const TBackgroundOpenPlatform&) = delete;
  TBackgroundOpenPlatform& operator=(const TBackgroundOpenPlatform&) = delete;

  // On: a network port's opens run on the worker. Off: on the caller's
  // thread, and a worker still running is stopped, whatever it opens
  // closed and dropped.
  void SetBackground(bool on);
  bool Background() const;
  // A try is running on the worker.
  bool Trying() const;

  std::unique_ptr<TCommDevice> OpenDevice(const std::string& portName) override;
  std::string LastOpenFailure() const override;
  // Kept, and asked by every open below, the worker's included.
  void SetStopCheck(std::function<bool()> stopped) override;
  // A network port's watch also tells when a try has finished; any other
  // port's is the inner platform's.
  std::unique_ptr<TPortWatch> WatchPort(int number) override;

  // What a watch waits on to learn that a try has finished.
  class TSignal;

private:
  // Ends the worker (stopping it first when asked) and drops what it left.
  void EndWorker(bool stop);
  void Work(std::string portName);
  bool StopWanted() const;

  mutable std::mutex FLock;
  bool FBackground = false;
  std::thread FWorker;     // joinable from a try's start until it is ended here
  bool FTrying = false;    // the worker's open has not returned
  bool FFinished = false;  // it has, and its result waits to be taken
  std::string FTriedPort;  // the port name it opens
  std::unique_ptr<TCommDevice> FOpened;
  std::string FTriedFailure;  // why it opened nothing
  std::string FLastFailure;   // what LastOpenFailure says
  std::vector<std::weak_ptr<TSignal>> FSignals;
  std::atomic<bool> FStopWorker{false};

  mutable std::mutex FStopLock;
  std::function<bool()> FStopped;
};
