#include "uCommsWin32.h"

#include "uComms.h"
#include "uWin32Device.h"
#include "uWin32Event.h"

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

TWin32Platform::TWin32Platform(TSimFactory simulated, TEnvLookup lookup)
    : FSimulated(std::move(simulated)), FLookup(lookup ? std::move(lookup) : TEnvLookup(ProcessVariable)) {}

std::unique_ptr<TCommEvent> TWin32Platform::NewEvent(const std::string& name) { return TWin32Event::Create(name); }

std::unique_ptr<TCommDevice> TWin32Platform::OpenDevice(const std::string& portName) {
  if (const int n = ComPortNumber(portName); n > 0 && FSimulated) {
    const std::optional<std::string> mapped = FLookup("CORVATCH_COM" + std::to_string(n));
    if (mapped && MapsToSimulated(*mapped)) return FSimulated();
  }
  // The name goes to the system as the port gives it ("COM3:").
  return TWin32Device::Open(portName);
}
