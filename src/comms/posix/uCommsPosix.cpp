#include "uCommsPosix.h"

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

// The port number in a name "COMn" or "COMn:"; 0 when it is not one.
int PortNumber(const std::string& name) {
  std::string_view rest(name);
  if (rest.size() < 4) return 0;
  for (int i = 0; i < 3; ++i) {
    if (std::toupper(static_cast<unsigned char>(rest[i])) != "COM"[i]) return 0;
  }
  rest.remove_prefix(3);
  if (rest.back() == ':') rest.remove_suffix(1);
  // Digits only, no leading zero, small enough for an int.
  if (rest.empty() || rest.size() > 9 || rest.front() == '0') return 0;
  int n = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}
}  // namespace

std::optional<std::string> ProcessEnvironment(const std::string& name) {
  if (const char* value = std::getenv(name.c_str())) return std::string(value);
  return std::nullopt;
}

TPortTarget PortTarget(const std::string& portName, const TEnvLookup& lookup) {
  const int n = PortNumber(portName);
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
