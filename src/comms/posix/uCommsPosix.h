#pragma once
// TPosixPlatform: the port's platform on Linux.
//
// A port name "COMn:" reaches its device through CORVATCH_COM<n>, read as
// every system reads it (uPortMapping.h): "sim", rfc2217://HOST:PORT, set
// but empty for no device, or a device named, here, by its absolute path
// (such as /dev/ttyUSB0 or a /dev/serial/by-id/ link); a relative path is
// refused, as it would depend on the folder the tool was started from.
// The numbers from 1 to 9 left unset go to the serial devices found on the
// machine: USB and ACM adapters first, by their by-id names, then UARTs
// that exist, in number order. A number keeps its device while the device
// is there, and while its port is open even when it is not; a new device
// takes the lowest free number. An active system console is never offered
// nor opened.

#include "CommDevice.h"
#include "uPortDiscovery.h"
#include "uPortMapping.h"
#include "uPosixDevice.h"
#include "uPosixNetwork.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

// The process environment.
std::optional<std::string> ProcessEnvironment(const std::string& name);

enum class TPortKind {
  None,       // no device: not a port name, or the mapping gives none
  Device,     // a device path
  Simulated,  // the simulated device
  Unmapped,   // no mapping: a found device may fill it
  Network     // a serial port on a terminal server: rfc2217://HOST:PORT
};

struct TPortTarget {
  TPortKind Kind = TPortKind::None;
  std::string Path;    // the device path, for TPortKind::Device; the rfc2217:// address, for Network
  std::string Reason;  // for TPortKind::None from the mapping: why, for the user
  bool operator==(const TPortTarget&) const = default;
};

// Where a port name leads. Port names are "COMn" with an optional colon,
// n from 1, in any letter case, as the classic system accepts them.
TPortTarget PortTarget(const std::string& portName, const TEnvLookup& lookup);

// Which remedies a failed open's reason may give: those of a port reached
// through its COM number's mapping (set CORVATCH_COMn to another path), or
// those of a device the user named by its path, for whom no mapping
// applies.
enum class TRemedies { Mapping, NamedPath };

// The reason of a failed open, in plain words with the remedy.
std::string OpenFailureText(const TOpenFailure& failure, const std::string& path, int number,
                            TRemedies remedies = TRemedies::Mapping);

class TPosixPlatform final : public TCommPlatform {
public:
  using TSimFactory = std::function<std::unique_ptr<TCommDevice>()>;

  // simulated makes the simulated device for ports mapped to "sim" (none
  // when empty); lookup reads the port mapping; tree is where the devices
  // are found (the machine's, through libudev, when null). Why an open
  // failed is only kept (LastOpenFailure): the window tells the user.
  explicit TPosixPlatform(TSimFactory simulated = {}, TEnvLookup lookup = ProcessEnvironment,
                          std::unique_ptr<TDeviceTree> tree = nullptr);
  ~TPosixPlatform() override;

  // Linux has no named events and every read and write here completes
  // when issued, so an event is a placeholder that never waits.
  std::unique_ptr<TCommEvent> NewEvent(const std::string& name) override;
  std::unique_ptr<TCommDevice> OpenDevice(const std::string& portName) override;
  std::string LastOpenFailure() const override { return FLastFailure; }
  TPortInfo DescribePort(int number) override;
  void RefreshPorts() override;
  // A device path's watch (uPortWatchPosix.h): a mapped path, or the
  // found device the number has now.
  std::unique_ptr<TPortWatch> WatchPort(int number) override;
  // Reaches the network ports; the others' waits are short already.
  void SetStopCheck(std::function<bool()> stopped) override { FStopped = std::move(stopped); }
  // The devices are the user's own paths (a command line's), not mappings:
  // a failed open's reason gives no remedy about CORVATCH_COMn.
  void SetRemedies(TRemedies remedies) { FRemedies = remedies; }
  // The same for one port only: the window's port argument, which reaches
  // its COM number through a mapping the program made, not the user.
  void SetNamedPathPort(int number) { FNamedPathPort = number; }

private:
  struct TAssigned {
    TSerialDevice Device;
    std::weak_ptr<void> Open;  // alive while a device opened through this number is
  };

  void ScanOnce();
  bool IsPinned(int number) const;
  // What every open refuses here: the machine's consoles.
  TOpenGuard ConsoleGuard() const;
  // Opens path for COM<number>, never a console; expected, when not 0, is
  // the only device number taken.
  std::unique_ptr<TCommDevice> OpenPath(int number, const std::string& path, uint64_t expected = 0);
  std::unique_ptr<TCommDevice> Fail(const std::string& reason);

  TSimFactory FSimulated;
  TEnvLookup FLookup;
  std::unique_ptr<TDeviceTree> FTree;
  bool FScanned = false;
  std::vector<TSerialDevice> FFound;  // the last scan, consoles left out
  std::vector<TConsole> FConsoles;
  std::map<int, TAssigned> FAssigned;      // the numbers found devices fill
  std::map<std::string, int> FLastNumber;  // by device key: the number a device had, to give back on replug
  std::string FLastFailure;
  std::function<bool()> FStopped;
  TRemedies FRemedies = TRemedies::Mapping;
  int FNamedPathPort = 0;
};
