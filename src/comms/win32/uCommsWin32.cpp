#include "uCommsWin32.h"

#include "uPortWatch.h"

#include "uComms.h"
#include "uPortNameDisplay.h"
#include "uVisibleText.h"
#include "uWin32Device.h"
#include "uWin32Event.h"
#include "uWin32PortScan.h"
#include "uWinsockNetwork.h"

#include <cctype>
#include <string_view>

namespace {
std::optional<std::string> ProcessVariable(const std::string& name) {
  // The system bounds a variable's value (32767 characters); it is read
  // whole, so that a long value is refused as it is rather than cut short.
  std::string value(256, '\0');
  for (int attempt = 0; attempt < 3; ++attempt) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableA(name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return value;
    }
    // Too small: n is the size it needs, its end included.
    if (n > 32768) return std::nullopt;
    value.assign(n, '\0');
  }
  return std::nullopt;
}
}  // namespace

TWin32Platform::TWin32Platform(TSimFactory simulated, TEnvLookup lookup, TPortScan scan)
    : FSimulated(std::move(simulated)),
      FLookup(lookup ? std::move(lookup) : TEnvLookup(ProcessVariable)),
      FScan(scan ? std::move(scan) : TPortScan(ScanWin32Ports)) {}

std::unique_ptr<TCommEvent> TWin32Platform::NewEvent(const std::string& name) { return TWin32Event::Create(name); }

std::string OpenFailureText(unsigned long error, const std::string& portName) {
  std::string port = portName;
  if (!port.empty() && port.back() == ':') port.pop_back();
  switch (error) {
    case 0: return {};
    // What Windows reports for a port another program holds open.
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
      return "in use by another program: " + port + " is held elsewhere; close that program and try again";
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_BAD_UNIT:
      return "no such device: " + port + " is not on this computer; plug the device in, or choose another port";
    case ERROR_INVALID_NAME:
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION: return "not a serial device: " + port + " is not a COM port; choose another port";
    default: break;
  }
  return "cannot open " + port + ": system error " + std::to_string(error);
}

void TWin32Platform::ScanOnce() {
  if (!FScanned) RefreshPorts();
}

void TWin32Platform::RefreshPorts() {
  FScanned = true;
  FPorts = MergeWinPorts(FScan());
}

TPortInfo TWin32Platform::DescribePort(int number) {
  const TPortMapping mapping = ReadPortMapping(number, FLookup);
  switch (mapping.Kind) {
    case TPortMapping::TKind::Simulated: return {"sim", "simulated Corvatch"};
    case TPortMapping::TKind::Network: return {mapping.Address.Text(), "network serial port", TPortMark::None, true};
    case TPortMapping::TKind::Refused: return {mapping.Shown, {}, TPortMark::Refused};
    // Windows names its ports itself: no other value changes them.
    case TPortMapping::TKind::Unset:
    case TPortMapping::TKind::Empty:
    case TPortMapping::TKind::Device: break;
  }
  ScanOnce();
  const auto port = FPorts.find(number);
  if (port == FPorts.end()) return {};
  return {port->second.Device, port->second.Description};
}

namespace {

// Whether the system has COMn now: the DOS name that every serial driver
// makes for its port, gone once the adapter is unplugged.
bool ComPortPresent(const std::string& name) {
  char target[512];
  return ::QueryDosDeviceA(name.c_str(), target, sizeof target) != 0;
}

class TWin32PortWatch final : public TPortWatch {
public:
  explicit TWin32PortWatch(std::string name) : FName(std::move(name)) {}
  std::string Refusal(bool) override { return {}; }
  void Opened() override { FPresent = true; }
  std::string Moved() override { return {}; }
  // True at the look that finds the port present again.
  bool Changed() override {
    const bool present = ComPortPresent(FName);
    const bool back = present && !FPresent;
    FPresent = present;
    return back;
  }

private:
  std::string FName;
  bool FPresent = true;
};

}  // namespace

std::unique_ptr<TPortWatch> TWin32Platform::WatchPort(int number) {
  const TPortMapping mapping = ReadPortMapping(number, FLookup);
  switch (mapping.Kind) {
    case TPortMapping::TKind::Simulated:
    case TPortMapping::TKind::Network:
    case TPortMapping::TKind::Refused: return nullptr;
    case TPortMapping::TKind::Unset:
    case TPortMapping::TKind::Empty:
    case TPortMapping::TKind::Device: break;
  }
  return std::make_unique<TWin32PortWatch>("COM" + std::to_string(number));
}

std::vector<int> TWin32Platform::ListedPorts() {
  ScanOnce();
  std::vector<int> numbers = TCommPlatform::ListedPorts();
  for (const auto& [number, port] : FPorts)
    if (number > ListedComPorts) numbers.push_back(number);
  return numbers;
}

std::unique_ptr<TCommDevice> TWin32Platform::OpenDevice(const std::string& portName) {
  FLastFailure.clear();
  const int number = ComPortNumber(portName);
  const TPortMapping mapping = ReadPortMapping(number, FLookup);
  switch (mapping.Kind) {
    case TPortMapping::TKind::Simulated: return FSimulated ? FSimulated() : nullptr;
    case TPortMapping::TKind::Refused: FLastFailure = mapping.Reason; return nullptr;
    case TPortMapping::TKind::Network: {
      TRfc2217Limits limits;
      limits.Stopped = FStopped;
      std::string failure;
      if (auto device = OpenRfc2217Device(SystemNetwork(), mapping.Address, &failure, limits)) return device;
      // The reason may carry the server's own words.
      FLastFailure = VisibleText(failure);
      return nullptr;
    }
    case TPortMapping::TKind::Unset:
    case TPortMapping::TKind::Empty:
    case TPortMapping::TKind::Device: break;
  }
  // "COM3:" goes to the system as \\.\COM3, the form every number opens
  // by (a bare name reaches COM1 to COM9 only).
  const std::string systemName =
      number > 0 && number <= MaxWindowsComPort ? R"(\\.\COM)" + std::to_string(number) : portName;
  std::unique_ptr<TCommDevice> device = TWin32Device::Open(systemName);
  if (!device) FLastFailure = OpenFailureText(::GetLastError(), portName);
  return device;
}
