#include "uCommsPosix.h"

#include "uComms.h"
#include "uPosixDevice.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

std::optional<std::string> ProcessEnvironment(const std::string& name) {
  if (const char* value = std::getenv(name.c_str())) return std::string(value);
  return std::nullopt;
}

TPortTarget PortTarget(const std::string& portName, const TEnvLookup& lookup) {
  const int n = ComPortNumber(portName);
  if (n <= 0) return {};
  const std::string variable = "CORVATCH_COM" + std::to_string(n);
  const std::optional<std::string> mapped = lookup ? lookup(variable) : std::nullopt;
  if (!mapped) return {TPortKind::Device, "/dev/ttyS" + std::to_string(n - 1), {}};

  // Set but empty is a port turned off, not the UART it would be unset:
  // "CORVATCH_COM1=" must never reach the machine's console on ttyS0.
  const std::string_view value = TrimMapping(*mapped);
  if (value.empty()) return {TPortKind::None, {}, variable + " is empty: COM" + std::to_string(n) + " has no device"};
  if (MapsToSimulated(value)) return {TPortKind::Simulated, {}, {}};
  // A relative path would depend on the folder the tool was started from.
  if (value.front() != '/') {
    return {TPortKind::None,
            {},
            variable + "=" + std::string(value) +
                " is refused: give the device's absolute path (such as /dev/ttyUSB0) or \"sim\""};
  }
  return {TPortKind::Device, std::string(value), {}};
}

void ReportToStderr(const std::string& reason) { std::fprintf(stderr, "Corvatch Tool: %s\n", reason.c_str()); }

TPosixPlatform::TPosixPlatform(TSimFactory simulated, TEnvLookup lookup, TReport report)
    : FSimulated(std::move(simulated)), FLookup(std::move(lookup)), FReport(std::move(report)) {}

std::unique_ptr<TCommEvent> TPosixPlatform::NewEvent(const std::string&) { return std::make_unique<TNoWaitEvent>(); }

std::unique_ptr<TCommDevice> TPosixPlatform::OpenDevice(const std::string& portName) {
  const TPortTarget target = PortTarget(portName, FLookup);
  switch (target.Kind) {
    case TPortKind::None:
      // Once for each reason: the port may be tried again and again.
      if (!target.Reason.empty() && FReport && FReported.insert(target.Reason).second) FReport(target.Reason);
      return nullptr;
    case TPortKind::Simulated: return FSimulated ? FSimulated() : nullptr;
    case TPortKind::Device: return TPosixDevice::Open(target.Path);
  }
  return nullptr;
}
