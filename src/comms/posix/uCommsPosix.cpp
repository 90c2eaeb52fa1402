#include "uCommsPosix.h"

#include "uComms.h"
#include "uPosixDevice.h"

#include <cctype>
#include <cstdlib>
#include <string_view>

namespace {
class TNoWaitEvent final : public TCommEvent {
public:
  void Reset() override {}
  void Wait() override {}
};

}  // namespace

std::optional<std::string> ProcessEnvironment(const std::string& name) {
  if (const char* value = std::getenv(name.c_str())) return std::string(value);
  return std::nullopt;
}

TPortTarget PortTarget(const std::string& portName, const TEnvLookup& lookup) {
  const int n = ComPortNumber(portName);
  if (n <= 0) return {};
  const std::string number = std::to_string(n);
  const std::optional<std::string> mapped = lookup ? lookup("CORVATCH_COM" + number) : std::nullopt;
  // An empty value counts as unset, as a shell's "VAR=" usually means.
  if (mapped && !mapped->empty()) {
    if (*mapped == "sim") return {TPortKind::Simulated, {}};
    return {TPortKind::Device, *mapped};
  }
  return {TPortKind::Device, "/dev/ttyS" + std::to_string(n - 1)};
}

TPosixPlatform::TPosixPlatform(TSimFactory simulated, TEnvLookup lookup)
    : FSimulated(std::move(simulated)), FLookup(std::move(lookup)) {}

std::unique_ptr<TCommEvent> TPosixPlatform::NewEvent(const std::string&) { return std::make_unique<TNoWaitEvent>(); }

std::unique_ptr<TCommDevice> TPosixPlatform::OpenDevice(const std::string& portName) {
  const TPortTarget target = PortTarget(portName, FLookup);
  switch (target.Kind) {
    case TPortKind::None: return nullptr;
    case TPortKind::Simulated: return FSimulated ? FSimulated() : nullptr;
    case TPortKind::Device: return TPosixDevice::Open(target.Path);
  }
  return nullptr;
}
