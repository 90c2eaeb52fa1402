#pragma once
// TPosixPlatform: the port's platform on Linux.
//
// A port name "COMn:" reaches a local device through the environment:
// CORVATCH_COM<n> names a device path (such as /dev/ttyUSB0 or a
// /dev/serial/by-id/ link) or "sim" for the built-in simulated device;
// unset, COMn is /dev/ttyS<n-1>, as the first UART is COM1.

#include "CommDevice.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

// Looks up an environment variable by name; nothing when it is not set.
using TEnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment.
std::optional<std::string> ProcessEnvironment(const std::string& name);

enum class TPortKind {
  None,       // not a port name
  Device,     // a device path
  Simulated   // the simulated device
};

struct TPortTarget {
  TPortKind Kind = TPortKind::None;
  std::string Path;  // the device path, for TPortKind::Device
  bool operator==(const TPortTarget&) const = default;
};

// Where a port name leads. Port names are "COMn" with an optional colon,
// n from 1, in any letter case, as the classic system accepts them.
TPortTarget PortTarget(const std::string& portName, const TEnvLookup& lookup);

class TPosixPlatform final : public TCommPlatform {
public:
  using TSimFactory = std::function<std::unique_ptr<TCommDevice>()>;

  // simulated makes the simulated device for ports mapped to "sim" (none
  // when empty); lookup reads the port mapping.
  explicit TPosixPlatform(TSimFactory simulated = {}, TEnvLookup lookup = ProcessEnvironment);

  // Linux has no named events and every read and write here completes
  // when issued, so an event is a placeholder that never waits.
  std::unique_ptr<TCommEvent> NewEvent(const std::string& name) override;
  std::unique_ptr<TCommDevice> OpenDevice(const std::string& portName) override;

private:
  TSimFactory FSimulated;
  TEnvLookup FLookup;
};
