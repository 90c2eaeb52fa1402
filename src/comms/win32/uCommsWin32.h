#pragma once
// TWin32Platform: the port's platform on Windows.
//
// "COMn:" is the system's COM port of that name, opened as \\.\COMn so that
// COM10 to COM256 open as COM1 does, except when the environment variable
// CORVATCH_COM<n>, read as every system reads it (uPortMapping.h), says
// otherwise: "sim" is the built-in simulated device, for trying the tool
// without hardware, and rfc2217://HOST:PORT a serial port on a terminal
// server, reached over Winsock (an address that is not one is refused, and
// the port then has no device). Other values of the variable, an empty one
// included, are ignored here; Windows names its ports itself. The ports
// present, with the names the system gives them, are looked for at the
// first description and at each refresh.

#include "CommDevice.h"
#include "uPortMapping.h"
#include "uWinPorts.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

class TWin32Platform final : public TCommPlatform {
public:
  using TSimFactory = std::function<std::unique_ptr<TCommDevice>()>;
  using TEnvLookup = ::TEnvLookup;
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
  // A port mapped to "sim" or to a network port (its address), or a
  // refused mapping (its value, credentials hidden); else the system's port
  // of that number: its device object and the name Device Manager gives
  // it; nothing when the system has no such port.
  TPortInfo DescribePort(int number) override;
  void RefreshPorts() override;
  // COM1 to COM9, then every higher port present.
  std::vector<int> ListedPorts() override;
  // A system port's watch: while its device is away, a check of the
  // ports present says when it is back (a USB adapter plugged in again),
  // so that it is tried at once. Nothing for a mapped port.
  std::unique_ptr<TPortWatch> WatchPort(int number) override;
  // Reaches the network ports; the system's ports end their waits soon.
  void SetStopCheck(std::function<bool()> stopped) override { FStopped = std::move(stopped); }

private:
  void ScanOnce();

  TSimFactory FSimulated;
  TEnvLookup FLookup;
  TPortScan FScan;
  bool FScanned = false;
  std::map<int, TWinPort> FPorts;  // the ports present at the last look
  std::string FLastFailure;
  std::function<bool()> FStopped;
};

// Why a COM port did not open, from the system's error code, in plain
// words with the remedy; empty for 0.
std::string OpenFailureText(unsigned long error, const std::string& portName);
