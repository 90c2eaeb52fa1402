#pragma once
// TWin32Platform: the port's platform on Windows.
//
// "COMn:" is the system's COM port of that name, opened as \\.\COMn so that
// COM10 to COM256 open as COM1 does, except when the environment variable
// CORVATCH_COM<n> is "sim" (in any letter case, blanks around it allowed):
// then it is the built-in simulated device (for trying the tool without
// hardware). Other values of the variable are ignored here; Windows names
// its ports itself. The ports present, with the names the system gives
// them, are looked for at the first description and at each refresh.

#include "CommDevice.h"
#include "uWinPorts.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

class TWin32Platform final : public TCommPlatform {
public:
  using TSimFactory = std::function<std::unique_ptr<TCommDevice>()>;
  using TEnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
  using TPortScan = std::function<TWinPortAnswers()>;

  // simulated makes the device for ports mapped to "sim" (none when empty);
  // lookup reads the mapping (the process environment when empty); scan
  // asks the system for its ports (this system's when empty).
  explicit TWin32Platform(TSimFactory simulated = {}, TEnvLookup lookup = {}, TPortScan scan = {});

  // A named manual-reset event (TWin32Event); nullptr when the name is in
  // use, by an event or by any other kind of object.
  std::unique_ptr<TCommEvent> NewEvent(const std::string& name) override;
  std::unique_ptr<TCommDevice> OpenDevice(const std::string& portName) override;
  std::string LastOpenFailure() const override { return FLastFailure; }
  // A port mapped to "sim", else the system's port of that number: its
  // device object and the name Device Manager gives it; nothing when the
  // system has no such port.
  TPortInfo DescribePort(int number) override;
  void RefreshPorts() override;
  // COM1 to COM9, then every higher port present.
  std::vector<int> ListedPorts() override;

private:
  bool MapsToSim(int number) const;
  void ScanOnce();

  TSimFactory FSimulated;
  TEnvLookup FLookup;
  TPortScan FScan;
  bool FScanned = false;
  std::map<int, TWinPort> FPorts;  // the ports present at the last look
  std::string FLastFailure;
};

// Why a COM port did not open, from the system's error code, in plain
// words with the remedy; empty for 0.
std::string OpenFailureText(unsigned long error, const std::string& portName);
