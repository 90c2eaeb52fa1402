// corvatchctl on Windows: ports are the system's own COM ports (COM1 to
// COM256), named by Windows, network ports (rfc2217://HOST:PORT) and sim,
// given as such or through CORVATCH_COM<n>, as the window takes them.
// Windows has no device files to name a port by. The stop wakes its
// waiters through an event; the console's Ctrl+C, Ctrl+Break and close
// raise it.

#include "uCtlSystem.h"

#include "uComms.h"
#include "uCommsWin32.h"
#include "uCtlStop.h"
#include "uRfc2217Address.h"

#include <windows.h>

#include <algorithm>
#include <optional>

namespace {

Ctl::TStopSignal* GStop = nullptr;
LONG GStopsSeen = 0;

BOOL WINAPI OnConsoleControl(DWORD event) {
  if (GStop == nullptr) return FALSE;
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      // The second one is left to the system, which ends the program.
      if (::InterlockedIncrement(&GStopsSeen) > 1) return FALSE;
      GStop->Raise();
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The system ends the program once this returns, or a few seconds
      // after: until then the ports stop and close, and the program's own
      // end ends this thread too.
      GStop->Raise();
      ::Sleep(INFINITE);
      return TRUE;
    default: return FALSE;
  }
}

}  // namespace

const char* Ctl::System::PortKinds() { return "COM3 or sim"; }

const char* Ctl::System::PortHelp() {
  return "PORT is one of Windows' own COM ports, COM1 ... COM256 (corvatchctl ports\n"
         "lists those present), rfc2217://HOST:PORT (a terminal server), or sim (the\n"
         "built-in simulated device). CORVATCH_COM<n>=sim or =rfc2217://HOST:PORT makes\n"
         "COMn one of those instead. Several ports are worked on at once.\n";
}

Ctl::System::TTargetResolver::TTargetResolver(bool several) : FSeveral(several) {}
Ctl::System::TTargetResolver::~TTargetResolver() = default;

std::string Ctl::System::TTargetResolver::Resolve(const std::string& target, TTargetKey& key) {
  key = {};
  if (MapsToSimulated(target)) {
    key.Name = "sim";
  } else if (const int number = ComPortNumber(target); number > 0 && number <= MaxWindowsComPort) {
    key.Name = "COM" + std::to_string(number);
  } else if (number > MaxWindowsComPort) {
    return "'" + target + "' is not a port here: Windows numbers its ports from COM1 to COM256";
  } else {
    return "'" + target + "' is not a port here: Windows names its ports COM1, COM2, ...; give one of them, or sim";
  }
  return {};
}

std::unique_ptr<TCommPlatform> Ctl::System::TargetPlatform(const std::string& target,
                                                           std::function<std::unique_ptr<TCommDevice>()> simulated) {
  // "sim" and a network port are COM1 of a platform that sees them mapped
  // there and nothing else.
  TWin32Platform::TEnvLookup lookup;
  if (MapsToSimulated(target) || IsRfc2217Target(target))
    lookup = [target](const std::string& name) -> std::optional<std::string> {
      if (name == PortMappingVariable(1)) return target;
      return std::nullopt;
    };
  return std::make_unique<TWin32Platform>(std::move(simulated), std::move(lookup));
}

// Windows' COM ports are no files: a watch has no path to wait for, and
// looks at the port itself.
std::string Ctl::System::DevicePath(const std::string&) { return {}; }

std::vector<Ctl::System::TListedPort> Ctl::System::ListPorts() {
  TWin32Platform platform([]() -> std::unique_ptr<TCommDevice> { return nullptr; });
  std::vector<TListedPort> ports;
  for (const int n : platform.ListedPorts()) ports.push_back({n, platform.DescribePort(n)});
  return ports;
}

// A manual-reset event, set once raised and never reset.
Ctl::System::TWakeup::TWakeup() {
  if (const HANDLE event = ::CreateEventA(nullptr, TRUE, FALSE, nullptr); event != nullptr)
    FFirst = reinterpret_cast<intptr_t>(event);
}

Ctl::System::TWakeup::~TWakeup() {
  if (FFirst != -1) ::CloseHandle(reinterpret_cast<HANDLE>(FFirst));
}

void Ctl::System::TWakeup::Raise() noexcept {
  if (FFirst != -1) ::SetEvent(reinterpret_cast<HANDLE>(FFirst));
}

Ctl::System::TWakeup::TWoke Ctl::System::TWakeup::Wait(std::chrono::milliseconds time) const {
  if (FFirst == -1) return TWoke::Failed;
  const DWORD ms = static_cast<DWORD>(std::clamp<int64_t>(time.count(), 0, 60'000));
  switch (::WaitForSingleObject(reinterpret_cast<HANDLE>(FFirst), ms)) {
    case WAIT_OBJECT_0: return TWoke::Raised;
    case WAIT_TIMEOUT: return TWoke::TimeUp;
    default: return TWoke::Failed;
  }
}

void Ctl::System::CatchStops(TStopSignal& stop) {
  GStop = &stop;
  ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

bool Ctl::System::ErrorIsTerminal() {
  // A console, not a file or a pipe (nor the NUL device, which the C
  // library calls a terminal too).
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) != FALSE;
}

std::tm Ctl::System::LocalTime(std::time_t time) {
  std::tm tm{};
  ::localtime_s(&tm, &time);
  return tm;
}
