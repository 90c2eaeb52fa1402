#include "uBackgroundOpen.h"

#include "uComms.h"
#include "uPortWatch.h"

#include <exception>
#include <system_error>
#include <utility>

#if defined(__linux__)
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#elif !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

// Raised by the worker when a try has finished; taken by the watch. Its
// handle (an eventfd, a pipe elsewhere on POSIX, none on Windows) is
// readable while it is raised.
class TBackgroundOpenPlatform::TSignal {
public:
  TSignal() {
#if defined(__linux__)
    FRead = FWrite = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
#elif !defined(_WIN32)
    int ends[2];
    if (::pipe(ends) == 0) {
      for (const int fd : ends) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      }
      FRead = ends[0];
      FWrite = ends[1];
    }
#endif
  }
  ~TSignal() {
#if !defined(_WIN32)
    if (FRead >= 0) ::close(FRead);
    if (FWrite >= 0 && FWrite != FRead) ::close(FWrite);
#endif
  }
  TSignal(const TSignal&) = delete;
  TSignal& operator=(const TSignal&) = delete;

  void Raise() {
    FRaised = true;
#if defined(__linux__)
    const uint64_t one = 1;
    if (FWrite >= 0) (void)!::write(FWrite, &one, sizeof one);
#elif !defined(_WIN32)
    if (FWrite >= 0) (void)!::write(FWrite, "x", 1);
#endif
  }

  // Whether it was raised since the last call; the handle is drained
  // first, so that a raise in between leaves it readable, never unseen.
  bool Take() {
#if !defined(_WIN32)
    if (FRead >= 0) {
      uint64_t drain[8];
      while (::read(FRead, drain, sizeof drain) > 0) {
      }
    }
#endif
    return FRaised.exchange(false);
  }

  intptr_t Handle() const { return FRead; }

private:
  std::atomic<bool> FRaised{false};
  int FRead = -1;
  int FWrite = -1;
};

namespace {

using TSignal = TBackgroundOpenPlatform::TSignal;

// A network port's watch: the inner platform's (when it has one), which
// also says it changed once a try has finished.
class TFinishWatch final : public TPortWatch {
public:
  TFinishWatch(std::unique_ptr<TPortWatch> inner, std::shared_ptr<TSignal> signal)
      : FInner(std::move(inner)), FSignal(std::move(signal)) {
#if defined(__linux__)
    // Both handles behind one: an epoll set is readable while either is.
    const intptr_t innerHandle = FInner ? FInner->Handle() : -1;
    if (innerHandle >= 0 && FSignal->Handle() >= 0) {
      FBoth = ::epoll_create1(EPOLL_CLOEXEC);
      for (const intptr_t fd : {innerHandle, FSignal->Handle()}) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = static_cast<int>(fd);
        if (FBoth >= 0 && ::epoll_ctl(FBoth, EPOLL_CTL_ADD, static_cast<int>(fd), &event) != 0) {
          ::close(FBoth);
          FBoth = -1;
        }
      }
    }
#endif
  }
  ~TFinishWatch() override {
#if defined(__linux__)
    if (FBoth >= 0) ::close(FBoth);
#endif
  }
  TFinishWatch(const TFinishWatch&) = delete;
  TFinishWatch& operator=(const TFinishWatch&) = delete;

  std::string Refusal(bool again) override { return FInner ? FInner->Refusal(again) : std::string(); }
  void Opened() override {
    if (FInner) FInner->Opened();
  }
  std::string Moved() override { return FInner ? FInner->Moved() : std::string(); }
  bool Changed() override {
    // Both asked: each forgets what it has told.
    const bool inner = FInner && FInner->Changed();
    const bool finished = FSignal->Take();
    return inner || finished;
  }
  intptr_t Handle() const override {
    if (FBoth >= 0) return FBoth;
    if (FSignal->Handle() >= 0) return FSignal->Handle();
    return FInner ? FInner->Handle() : -1;
  }

private:
  std::unique_ptr<TPortWatch> FInner;
  std::shared_ptr<TSignal> FSignal;
  int FBoth = -1;
};

}  // namespace

TBackgroundOpenPlatform::TBackgroundOpenPlatform(TCommPlatform& inner) : TPlatformFilter(inner) {
  // The inner opens end at the owner's stop, and the worker's also when it
  // is told to stop here.
  Inner().SetStopCheck([this] { return StopWanted(); });
}

TBackgroundOpenPlatform::~TBackgroundOpenPlatform() {
  EndWorker(true);
  // The inner platform may outlive this one: its check must not lead here.
  std::function<bool()> stopped;
  {
    const std::lock_guard lock(FStopLock);
    stopped = FStopped;
  }
  Inner().SetStopCheck(std::move(stopped));
}

bool TBackgroundOpenPlatform::StopWanted() const {
  if (FStopWorker) return true;
  std::function<bool()> stopped;
  {
    const std::lock_guard lock(FStopLock);
    stopped = FStopped;
  }
  return StopAsked(stopped);
}

void TBackgroundOpenPlatform::SetStopCheck(std::function<bool()> stopped) {
  const std::lock_guard lock(FStopLock);
  FStopped = std::move(stopped);
}

void TBackgroundOpenPlatform::SetBackground(bool on) {
  std::unique_ptr<TCommDevice> dropped;
  {
    const std::lock_guard lock(FLock);
    FBackground = on;
    if (on) return;
    // The port was closed: a try running is of no use any more.
    if (FTrying) FStopWorker = true;
    dropped = std::move(FOpened);
    FFinished = false;
    for (const auto& weak : FSignals) {
      if (const auto signal = weak.lock()) signal->Take();
    }
  }
  if (dropped) dropped->Close();
}

bool TBackgroundOpenPlatform::Background() const {
  const std::lock_guard lock(FLock);
  return FBackground;
}

bool TBackgroundOpenPlatform::Trying() const {
  const std::lock_guard lock(FLock);
  return FTrying;
}

std::string TBackgroundOpenPlatform::LastOpenFailure() const {
  const std::lock_guard lock(FLock);
  return FLastFailure;
}

void TBackgroundOpenPlatform::EndWorker(bool stop) {
  std::thread worker;
  std::unique_ptr<TCommDevice> dropped;
  {
    const std::lock_guard lock(FLock);
    if (stop && FTrying) FStopWorker = true;
    worker = std::move(FWorker);
    dropped = std::move(FOpened);
    FFinished = false;
  }
  if (worker.joinable()) worker.join();
  FStopWorker = false;
  if (dropped) dropped->Close();
}

void TBackgroundOpenPlatform::Work(std::string portName) {
  std::unique_ptr<TCommDevice> device;
  std::string failure;
  try {
    device = Inner().OpenDevice(portName);
    if (!device) failure = Inner().LastOpenFailure();
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "could not be opened";
  }
  {
    const std::lock_guard lock(FLock);
    FTrying = false;
    if (FBackground && !FStopWorker) {
      FOpened = std::move(device);
      FTriedFailure = std::move(failure);
      FFinished = true;
      std::erase_if(FSignals, [](const std::weak_ptr<TSignal>& weak) { return weak.expired(); });
      for (const auto& weak : FSignals) {
        if (const auto signal = weak.lock()) signal->Raise();
      }
    }
  }
  // Opened after the port was closed, or while this platform ends.
  if (device) device->Close();
}

std::unique_ptr<TCommDevice> TBackgroundOpenPlatform::OpenDevice(const std::string& portName) {
  bool background = false;
  {
    const std::lock_guard lock(FLock);
    // The last finished try's reason stands while the next one runs.
    if (FBackground && FTrying) return nullptr;
    background = FBackground;
  }
  const int number = ComPortNumber(portName);
  if (!background || number <= 0 || !Inner().DescribePort(number).Network) {
    // On this thread, as the inner platform would: after any worker.
    EndWorker(false);
    std::unique_ptr<TCommDevice> device = Inner().OpenDevice(portName);
    std::string failure = device ? std::string() : Inner().LastOpenFailure();
    const std::lock_guard lock(FLock);
    FLastFailure = std::move(failure);
    return device;
  }

  std::unique_ptr<TCommDevice> stale;
  {
    const std::lock_guard lock(FLock);
    if (FTrying) return nullptr;
    // Its open has returned: the thread is ending, if it has not.
    if (FWorker.joinable()) FWorker.join();
    FStopWorker = false;
    if (FFinished) {
      FFinished = false;
      for (const auto& weak : FSignals) {
        if (const auto signal = weak.lock()) signal->Take();
      }
      if (FTriedPort == portName) {
        FLastFailure = FOpened ? std::string() : FTriedFailure;
        return std::move(FOpened);
      }
      stale = std::move(FOpened);
    }
    FTrying = true;
    FTriedPort = portName;
    FTriedFailure.clear();
    try {
      FWorker = std::thread([this, portName] { Work(portName); });
    } catch (const std::system_error& e) {
      FTrying = false;
      FLastFailure = std::string("could not start connecting: ") + e.what();
    }
  }
  if (stale) stale->Close();
  return nullptr;
}

std::unique_ptr<TPortWatch> TBackgroundOpenPlatform::WatchPort(int number) {
  std::unique_ptr<TPortWatch> inner = Inner().WatchPort(number);
  if (!Inner().DescribePort(number).Network) return inner;
  auto signal = std::make_shared<TSignal>();
  {
    const std::lock_guard lock(FLock);
    std::erase_if(FSignals, [](const std::weak_ptr<TSignal>& weak) { return weak.expired(); });
    FSignals.push_back(signal);
    if (FFinished) signal->Raise();
  }
  return std::make_unique<TFinishWatch>(std::move(inner), std::move(signal));
}
