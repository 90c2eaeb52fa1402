// corvatchctl on Linux: ports are COM numbers of the Linux platform (mapped
// or found), device paths, network ports and sim; the stop wakes its
// waiters through a pipe.

#include "uCtlSystem.h"

#include "uBareDeviceName.h"
#include "uBrokenPipe.h"
#include "uComms.h"
#include "uCommsPosix.h"
#include "uCtlStop.h"
#include "uPortNameDisplay.h"
#include "uPosixDevice.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <optional>
#include <system_error>

namespace {

using namespace Ctl::System;

// A path typed in a shell may be relative to where it was typed; a
// device's bare name, as the window's list names it ("ttyUSB0", "pts/3"),
// is the device under /dev unless the folder holds something of that name.
std::string AbsolutePath(const std::string& target) {
  const std::string path = BareDeviceName::Resolve(target);
  if (path.empty() || path.front() == '/') return path;
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  return error ? path : absolute.string();
}

TTargetKey KeyOfPath(const std::string& path) {
  TTargetKey key{path, CharDeviceAt(path), {}};
  std::error_code error;
  const std::filesystem::path canonical = std::filesystem::canonical(path, error);
  if (!error) key.Canonical = canonical.string();
  return key;
}

TEnvLookup TargetLookup(const std::string& target) {
  if (!MapsToSimulated(target) && ComPortNumber(target) > 0) return ProcessEnvironment;
  const std::string value = IsPathTarget(target) ? AbsolutePath(target) : target;
  return [value](const std::string& name) -> std::optional<std::string> {
    if (name == PortMappingVariable(1)) return value;
    return std::nullopt;
  };
}

// A device named by its path needs no search of the machine's devices (a
// few thousand file opens); the consoles are still read, so that none is
// ever opened.
class TConsolesOnly final : public TDeviceTree {
public:
  std::vector<TSerialDevice> Scan() override { return {}; }
  std::vector<TConsole> Consoles() override { return ReadConsoles("/"); }
};

Ctl::TStopSignal* GStop = nullptr;

// The first stop asks every port to stop and close; a second one ends the
// program at once.
void OnStopSignal(int signal) {
  if (GStop != nullptr) GStop->Raise();
  std::signal(signal, SIG_DFL);
}

}  // namespace

const char* Ctl::System::PortKinds() { return "COM3, a device path such as /dev/ttyUSB0, or sim"; }

const char* Ctl::System::PortHelp() {
  return "PORT is COM1 ... COM9 (as CORVATCH_COM<n> and the found devices give them), a\n"
         "device's path such as /dev/ttyUSB0, rfc2217://HOST:PORT (a terminal server), or\n"
         "sim (the built-in simulated device). A device's name under /dev alone\n"
         "(ttyUSB0, pts/3, as the window's list gives it) is that device, unless the\n"
         "current folder holds something of that name. Several ports are worked on at\n"
         "once.\n";
}

Ctl::System::TTargetResolver::TTargetResolver(bool several) : FSeveral(several) {}
Ctl::System::TTargetResolver::~TTargetResolver() = default;

std::string Ctl::System::TTargetResolver::Resolve(const std::string& target, TTargetKey& key) {
  key = {};
  if (MapsToSimulated(target)) {
    key.Name = "sim";
  } else if (const int number = ComPortNumber(target); number > 0) {
    key.Name = "COM" + std::to_string(number);
    std::string path = DevicePath(target);
    if (path.empty() && FSeveral && PortTarget(target, ProcessEnvironment).Kind == TPortKind::Unmapped) {
      if (!FFound) {
        FFound = std::make_unique<TPosixPlatform>([]() -> std::unique_ptr<TCommDevice> { return nullptr; },
                                                  ProcessEnvironment);
        FFound->RefreshPorts();
      }
      path = FFound->DescribePort(number).Device;
    }
    if (!path.empty() && path.front() == '/') {
      const TTargetKey reached = KeyOfPath(path);
      key.Device = reached.Device;
      key.Canonical = reached.Canonical;
    }
  } else {
    key = KeyOfPath(AbsolutePath(target));
  }
  return {};
}

std::unique_ptr<TCommPlatform> Ctl::System::TargetPlatform(const std::string& target,
                                                           std::function<std::unique_ptr<TCommDevice>()> simulated) {
  auto platform =
      std::make_unique<TPosixPlatform>(std::move(simulated), TargetLookup(target),
                                       ComPortNumber(target) > 0 ? nullptr : std::make_unique<TConsolesOnly>());
  // A device named by its path reaches COM1 through a mapping of this
  // platform's own, which is no remedy the user can apply.
  if (IsPathTarget(target)) platform->SetRemedies(TRemedies::NamedPath);
  return platform;
}

std::string Ctl::System::DevicePath(const std::string& target) {
  if (IsPathTarget(target)) return AbsolutePath(target);
  if (ComPortNumber(target) > 0) {
    const TPortTarget mapped = PortTarget(target, ProcessEnvironment);
    if (mapped.Kind == TPortKind::Device) return mapped.Path;
  }
  return {};
}

std::vector<Ctl::System::TListedPort> Ctl::System::ListPorts() {
  TPosixPlatform platform([]() -> std::unique_ptr<TCommDevice> { return nullptr; });
  platform.RefreshPorts();
  std::vector<TListedPort> ports;
  for (const int n : platform.ListedPorts()) ports.push_back({n, platform.DescribePort(n)});
  return ports;
}

// A pipe whose read end becomes readable, and stays so, once raised.
Ctl::System::TWakeup::TWakeup() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
    FFirst = ends[0];
    FSecond = ends[1];
  }
}

Ctl::System::TWakeup::~TWakeup() {
  for (const intptr_t fd : {FFirst, FSecond})
    if (fd >= 0) ::close(static_cast<int>(fd));
}

void Ctl::System::TWakeup::Raise() noexcept {
  const int savedErrno = errno;
  // The byte is never read: the pipe stays readable for every waiter. A
  // second raise finds it written already; a failed write loses nothing
  // while the stop's flag is set.
  if (FSecond >= 0) {
    const char byte = 0;
    [[maybe_unused]] const ssize_t written = ::write(static_cast<int>(FSecond), &byte, 1);
  }
  errno = savedErrno;
}

Ctl::System::TWakeup::TWoke Ctl::System::TWakeup::Wait(std::chrono::milliseconds time) const {
  if (FFirst < 0) return TWoke::Failed;
  pollfd p{static_cast<int>(FFirst), POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(time.count(), 0, 60'000)));
  if (ready > 0) return TWoke::Raised;
  if (ready == 0 || errno == EINTR) return TWoke::TimeUp;
  return TWoke::Failed;
}

void Ctl::System::CatchStops(TStopSignal& stop) {
  GStop = &stop;
  // A signal the parent ignored stays ignored: "nohup corvatchctl watch"
  // goes on after its terminal hangs up.
  for (const int s : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction previous {};
    if (::sigaction(s, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
    std::signal(s, OnStopSignal);
  }
  // A reader that has gone (a closed pipe) or a file that reached its size
  // limit is a failed write, said and counted, not the end of the program
  // with the ports left as they are.
  IgnoreBrokenPipes();
  std::signal(SIGXFSZ, SIG_IGN);
}

bool Ctl::System::ErrorIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

std::tm Ctl::System::LocalTime(std::time_t time) {
  std::tm tm{};
  ::localtime_r(&time, &tm);
  return tm;
}
