#pragma once
// TWin32Platform: the port's platform on Windows.
//
// "COMn:" is the system's COM port of that name, except when the
// environment variable CORVATCH_COM<n> is "sim" (in any letter case, blanks
// around it allowed): then it is the built-in simulated device (for trying
// the tool without hardware). Other values of the variable are ignored
// here; Windows names its ports itself.

#include "CommDevice.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

class TWin32Platform final : public TCommPlatform {
public:
  using TSimFactory = std::function<std::unique_ptr<TCommDevice>()>;
  using TEnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

  // simulated makes the device for ports mapped to "sim" (none when empty);
  // lookup reads the mapping (the process environment when empty).
  explicit TWin32Platform(TSimFactory simulated = {}, TEnvLookup lookup = {});

  // A named manual-reset event (TWin32Event); nullptr when the name is in
  // use, by an event or by any other kind of object.
  std::unique_ptr<TCommEvent> NewEvent(const std::string& name) override;
  std::unique_ptr<TCommDevice> OpenDevice(const std::string& portName) override;
  std::string LastOpenFailure() const override { return FLastFailure; }
  // Only a port mapped to "sim" is known here; Windows names the rest.
  TPortInfo DescribePort(int number) override;

private:
  bool MapsToSim(int number) const;

  TSimFactory FSimulated;
  TEnvLookup FLookup;
  std::string FLastFailure;
};

// Why a COM port did not open, from the system's error code, in plain
// words with the remedy; empty for 0.
std::string OpenFailureText(unsigned long error, const std::string& portName);
