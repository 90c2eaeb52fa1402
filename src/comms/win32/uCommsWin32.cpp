#include "uCommsWin32.h"

#include "uComms.h"
#include "uWin32Device.h"
#include "uWin32Event.h"
#include "uWin32PortScan.h"

#include <cctype>
#include <string_view>

namespace {
std::optional<std::string> ProcessVariable(const std::string& name) {
  char value[64];
  const DWORD n = ::GetEnvironmentVariableA(name.c_str(), value, sizeof value);
  // Unset, or longer than any value this mapping knows ("sim").
  if (n == 0 || n >= sizeof value) return std::nullopt;
  return std::string(value, n);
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

bool TWin32Platform::MapsToSim(int number) const {
  if (number <= 0) return false;
  const std::optional<std::string> mapped = FLookup("CORVATCH_COM" + std::to_string(number));
  return mapped && MapsToSimulated(*mapped);
}

void TWin32Platform::ScanOnce() {
  if (!FScanned) RefreshPorts();
}

void TWin32Platform::RefreshPorts() {
  FScanned = true;
  FPorts = MergeWinPorts(FScan());
}

TPortInfo TWin32Platform::DescribePort(int number) {
  if (MapsToSim(number)) return {"sim", "simulated Corvatch"};
  ScanOnce();
  const auto port = FPorts.find(number);
  if (port == FPorts.end()) return {};
  return {port->second.Device, port->second.Description};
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
  if (FSimulated && MapsToSim(ComPortNumber(portName))) return FSimulated();
  // "COM3:" goes to the system as \\.\COM3, the form every number opens
  // by (a bare name reaches COM1 to COM9 only).
  const int number = ComPortNumber(portName);
  const std::string systemName =
      number > 0 && number <= MaxWindowsComPort ? R"(\\.\COM)" + std::to_string(number) : portName;
  std::unique_ptr<TCommDevice> device = TWin32Device::Open(systemName);
  if (!device) FLastFailure = OpenFailureText(::GetLastError(), portName);
  return device;
}
