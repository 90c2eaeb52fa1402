#pragma once
// TPosixPlatform: the port's platform on Linux.
//
// A port name "COMn:" reaches a local device through the environment:
// CORVATCH_COM<n> names a device by its absolute path (such as /dev/ttyUSB0
// or a /dev/serial/by-id/ link) or "sim" for the built-in simulated device;
// unset, COMn is /dev/ttyS<n-1>, as the first UART is COM1. Set but empty,
// COMn has no device. Blanks around the value do not count.

#include "CommDevice.h"

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

// Looks up an environment variable by name; nothing when it is not set.
using TEnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment.
std::optional<std::string> ProcessEnvironment(const std::string& name);

enum class TPortKind {
  None,      // no device: not a port name, or the mapping gives none
  Device,    // a device path
  Simulated  // the simulated device
};

struct TPortTarget {
  TPortKind Kind = TPortKind::None;
  std::string Path;    // the device path, for TPortKind::Device
  std::string Reason;  // for TPortKind::None from the mapping: why, for the user
  bool operator==(const TPortTarget&) const = default;
};

// Where a port name leads. Port names are "COMn" with an optional colon,
// n from 1, in any letter case, as the classic system accepts them.
TPortTarget PortTarget(const std::string& portName, const TEnvLookup& lookup);

// Where a mapping's refusal is told: the tool shows no message for a port
// that cannot be opened, so it goes to standard error.
void ReportToStderr(const std::string& reason);

class TPosixPlatform final : public TCommPlatform {
public:
  using TSimFactory = std::function<std::unique_ptr<TCommDevice>()>;
  using TReport = std::function<void(const std::string& reason)>;

  // simulated makes the simulated device for ports mapped to "sim" (none
  // when empty); lookup reads the port mapping; report is told, once for
  // each distinct reason, why a mapping gives no device.
  explicit TPosixPlatform(TSimFactory simulated = {}, TEnvLookup lookup = ProcessEnvironment,
                          TReport report = ReportToStderr);

  // Linux has no named events and every read and write here completes
  // when issued, so an event is a placeholder that never waits.
  std::unique_ptr<TCommEvent> NewEvent(const std::string& name) override;
  std::unique_ptr<TCommDevice> OpenDevice(const std::string& portName) override;

private:
  TSimFactory FSimulated;
  TEnvLookup FLookup;
  TReport FReport;
  std::set<std::string> FReported;
};
