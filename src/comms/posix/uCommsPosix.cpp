#include "uCommsPosix.h"

#include "uPortWatchPosix.h"

#include "uComms.h"
#include "uDeviceRelay.h"
#include "uPortNameDisplay.h"
#include "uPosixDevice.h"
#include "uVisibleText.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

std::optional<std::string> ProcessEnvironment(const std::string& name) {
  if (const char* value = std::getenv(name.c_str())) return std::string(value);
  return std::nullopt;
}

TPortTarget PortTarget(const std::string& portName, const TEnvLookup& lookup) {
  const int n = ComPortNumber(portName);
  if (n <= 0) return {};
  const TPortMapping mapping = ReadPortMapping(n, lookup);
  switch (mapping.Kind) {
    case TPortMapping::TKind::Unset: return {TPortKind::Unmapped, {}, {}};
    case TPortMapping::TKind::Empty:
    case TPortMapping::TKind::Refused: return {TPortKind::None, {}, mapping.Reason};
    case TPortMapping::TKind::Simulated: return {TPortKind::Simulated, {}, {}};
    case TPortMapping::TKind::Network: return {TPortKind::Network, mapping.Address.Text(), {}};
    case TPortMapping::TKind::Device: break;
  }
  // A relative path would depend on the folder the tool was started from.
  if (mapping.Value.front() != '/') {
    return {TPortKind::None,
            {},
            mapping.Variable + "=" + mapping.Shown +
                " is refused: give the device's absolute path (such as /dev/ttyUSB0) or \"sim\""};
  }
  return {TPortKind::Device, mapping.Value, {}};
}

namespace {
std::string OctalMode(unsigned mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", mode & 07777u);
  return text;
}

// Why the user may not open the device, and who may: the device's group,
// which a user joins; root alone; or the one user who owns it.
std::string PermissionText(const TDeviceAccess& access, const std::string& path) {
  const std::string denied = "permission denied: you may not open " + path;
  if (access.Owner.empty()) return denied;
  const std::string owners =
      " (owner " + access.Owner + ", group " + access.Group + ", mode " + OctalMode(access.Mode) + ")";
  const bool groupMayOpen = (access.Mode & 0060u) == 0060u;
  if (groupMayOpen && access.Group != "root") {
    return denied + owners + "; add yourself to the " + access.Group + " group (sudo usermod -aG " + access.Group +
           " $USER) and log in again";
  }
  if (access.Owner == "root") {
    return denied + owners +
           ": only root may open it; run as root, or give the device a group that may (a udev rule) and join it";
  }
  return denied + owners + ": only " + access.Owner + " and root may open it; choose another port, or run as " +
         access.Owner;
}
}  // namespace

std::string OpenFailureText(const TOpenFailure& failure, const std::string& device, int number, TRemedies remedies) {
  // The path as given may be a mistyped address, and hold a password.
  const std::string path = PortNameForDisplay(device);
  const std::string com = "COM" + std::to_string(number);
  const std::string variable = PortMappingVariable(number);
  // A path the user gave on a command line reaches its port through a
  // mapping of the program's own: the remedies speak of the command line,
  // never of a variable the user did not set.
  const bool mapped = remedies == TRemedies::Mapping;
  // The remedy for a terminal that is never opened.
  const std::string another = mapped ? "; choose another port, or set " + variable + " to your adapter's path"
                                     : "; give your adapter's path on the command line";
  switch (failure.Fault) {
    case TOpenFault::PermissionDenied: return PermissionText(failure.Access, path);
    case TOpenFault::InUse:
      return "in use by another program: " + path + " is held elsewhere; close that program and try again";
    case TOpenFault::NoDevice:
      return "no such device: nothing is at " + path + "; plug the device in, or check " +
             (mapped ? variable : "the path given on the command line");
    case TOpenFault::NotSerial:
      return "not a serial device: " + path + " is not a terminal" +
             (mapped ? "; map " + com + " to a serial device's path"
                     : "; give a serial device's path on the command line");
    case TOpenFault::Console:
      return "the system console: " + path + " is this machine's console or a terminal of its own and is never opened" +
             another;
    case TOpenFault::OwnTerminal:
      return "your own terminal: " + path + " is the terminal this program runs in and is never opened" + another;
    case TOpenFault::VirtualTerminal:
      return "a virtual terminal: " + path + " is one of this machine's own screens and keyboards and is never opened" +
             another;
    case TOpenFault::PtyMultiplexer:
      return "the pseudo-terminal multiplexer: " + path +
             " makes a new pseudo-terminal at each open and is never opened; give the path of a pseudo-terminal "
             "under /dev/pts" +
             (mapped ? ", or set " + variable + " to your adapter's path" : "");
    case TOpenFault::Replaced:
      return "the listed device has gone: " + path + " is no longer the device listed as " + com +
             "; drop the port list down to see the ports as they are now";
    case TOpenFault::None:
    case TOpenFault::Other: break;
  }
  return "cannot open " + path + ": " + std::strerror(failure.Error);
}

namespace {
std::string FileName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool IsConsoleDevice(const TSerialDevice& device, const std::vector<TConsole>& consoles) {
  for (const TConsole& console : consoles) {
    if ((console.Number != 0 && device.Number == console.Number) || FileName(device.Node) == console.Name) return true;
  }
  return false;
}

// Whether a mapped path reaches the found device: by name, or through a
// link or another node to the same device.
bool SameDevice(const std::string& path, const TSerialDevice& device) {
  if (path == device.Node || (!device.ById.empty() && path == device.ById)) return true;
  const uint64_t number = CharDeviceAt(path);
  return number != 0 && number == device.Number;
}

// Hands a found device's port to the caller while the platform watches
// whether it is still open: its number must not move meanwhile.
class TWatchedDevice final : public TDeviceRelay {
public:
  TWatchedDevice(std::unique_ptr<TCommDevice> inner, std::shared_ptr<void> open)
      : TDeviceRelay(std::move(inner)), FOpen(std::move(open)) {}

  bool Close() override {
    const bool closed = TDeviceRelay::Close();
    FOpen.reset();
    return closed;
  }

private:
  std::shared_ptr<void> FOpen;
};
}  // namespace

TPosixPlatform::TPosixPlatform(TSimFactory simulated, TEnvLookup lookup, std::unique_ptr<TDeviceTree> tree)
    : FSimulated(std::move(simulated)), FLookup(std::move(lookup)), FTree(tree ? std::move(tree) : NewUdevTree()) {}

TPosixPlatform::~TPosixPlatform() = default;

std::unique_ptr<TCommEvent> TPosixPlatform::NewEvent(const std::string&) { return std::make_unique<TNoWaitEvent>(); }

bool TPosixPlatform::IsPinned(int number) const {
  return ReadPortMapping(number, FLookup).Kind != TPortMapping::TKind::Unset;
}

void TPosixPlatform::ScanOnce() {
  if (!FScanned) RefreshPorts();
}

void TPosixPlatform::RefreshPorts() {
  FScanned = true;
  FConsoles = FTree->Consoles();
  FFound = FTree->Scan();
  std::erase_if(FFound, [&](const TSerialDevice& device) { return IsConsoleDevice(device, FConsoles); });

  // What the numbers left unset may take: no device the environment already
  // gives a number of its own.
  std::vector<std::string> pinned;
  for (int n = 1; n <= ListedComPorts; ++n) {
    const TPortTarget target = PortTarget("COM" + std::to_string(n), FLookup);
    if (target.Kind == TPortKind::Device) pinned.push_back(target.Path);
  }
  std::vector<TSerialDevice> fill;
  for (const TSerialDevice& device : FFound) {
    const bool isPinned =
        std::any_of(pinned.begin(), pinned.end(), [&](const std::string& path) { return SameDevice(path, device); });
    if (!isPinned) fill.push_back(device);
  }
  std::sort(fill.begin(), fill.end(), FillsBefore);

  const auto findKey = [&](const std::string& key) {
    return std::find_if(fill.begin(), fill.end(), [&](const TSerialDevice& d) { return DeviceKey(d) == key; });
  };
  // A device still there keeps its number (its node may have changed); a
  // gone one keeps it only while its port is open.
  for (auto it = FAssigned.begin(); it != FAssigned.end();) {
    const auto found = findKey(DeviceKey(it->second.Device));
    const bool open = !it->second.Open.expired();
    if (found != fill.end() && !IsPinned(it->first)) {
      it->second.Device = *found;
      ++it;
    } else if (open) {
      ++it;
    } else {
      it = FAssigned.erase(it);
    }
  }

  const auto isFree = [&](int n) { return n >= 1 && n <= ListedComPorts && !FAssigned.contains(n) && !IsPinned(n); };
  const auto isAssigned = [&](const TSerialDevice& device) {
    return std::any_of(FAssigned.begin(), FAssigned.end(),
                       [&](const auto& entry) { return DeviceKey(entry.second.Device) == DeviceKey(device); });
  };
  // A device plugged in again gets back the number it had, when that is
  // free; the others take the lowest free numbers, in the fill order.
  for (const TSerialDevice& device : fill) {
    const auto last = FLastNumber.find(DeviceKey(device));
    if (last != FLastNumber.end() && !isAssigned(device) && isFree(last->second)) {
      FAssigned[last->second].Device = device;
    }
  }
  for (const TSerialDevice& device : fill) {
    if (isAssigned(device)) continue;
    int n = 1;
    while (n <= ListedComPorts && !isFree(n)) ++n;
    if (n > ListedComPorts) break;
    FAssigned[n].Device = device;
    FLastNumber[DeviceKey(device)] = n;
  }
}

TPortInfo TPosixPlatform::DescribePort(int number) {
  ScanOnce();
  const TPortTarget target = PortTarget("COM" + std::to_string(number), FLookup);
  switch (target.Kind) {
    case TPortKind::None: {
      // Set but empty is no device, as unset is; any other value that
      // gives none was refused, and is shown as given, credentials hidden.
      const TPortMapping mapping = ReadPortMapping(number, FLookup);
      if (mapping.Kind == TPortMapping::TKind::Empty) return {};
      return {mapping.Shown, {}, TPortMark::Refused};
    }
    case TPortKind::Simulated: return {"sim", "simulated Corvatch"};
    case TPortKind::Network: return {target.Path, "network serial port", TPortMark::None, true};
    case TPortKind::Device: {
      // A console is listed as the open would refuse it, by whatever path.
      if (const uint64_t device = CharDeviceAt(target.Path); device != 0) {
        const TOpenGuard guard = ConsoleGuard();
        std::string resolved;
        if (!guard.RefusedNodes.empty()) {
          if (char* real = ::realpath(target.Path.c_str(), nullptr)) {
            resolved = real;
            std::free(real);
          }
        }
        if (IsRefusedConsole(device, resolved, guard)) return {target.Path, {}, TPortMark::Console};
      }
      for (const TSerialDevice& device : FFound) {
        if (SameDevice(target.Path, device)) return {PortNameForDisplay(target.Path), VisibleText(device.Description)};
      }
      return {PortNameForDisplay(target.Path), {}, NothingAt(target.Path) ? TPortMark::Missing : TPortMark::None};
    }
    case TPortKind::Unmapped: {
      // Found on the machine, or to be: looked for again when it goes.
      TPortInfo info;
      info.Found = true;
      if (const auto it = FAssigned.find(number); it != FAssigned.end()) {
        info.Device = PortNameForDisplay(it->second.Device.Node);
        info.Description = VisibleText(it->second.Device.Description);
      }
      return info;
    }
  }
  return {};
}

std::unique_ptr<TPortWatch> TPosixPlatform::WatchPort(int number) {
  const TPortTarget target = PortTarget("COM" + std::to_string(number), FLookup);
  if (target.Kind == TPortKind::Device) return WatchDevicePath(target.Path);
  if (target.Kind != TPortKind::Unmapped) return nullptr;
  ScanOnce();
  const auto it = FAssigned.find(number);
  return it == FAssigned.end() ? nullptr : WatchDevicePath(it->second.Device.Node);
}

std::unique_ptr<TCommDevice> TPosixPlatform::Fail(const std::string& reason) {
  // A reason may carry what came from outside: a path, a server's words.
  FLastFailure = VisibleText(reason);
  return nullptr;
}

TOpenGuard TPosixPlatform::ConsoleGuard() const {
  TOpenGuard guard;
  for (const TConsole& console : FConsoles) {
    if (console.Number != 0) {
      guard.Refused.push_back(console.Number);
    } else {
      guard.RefusedNodes.push_back("/dev/" + console.Name);
    }
  }
  return guard;
}

std::unique_ptr<TCommDevice> TPosixPlatform::OpenPath(int number, const std::string& path, uint64_t expected) {
  TOpenGuard guard = ConsoleGuard();
  guard.Subsystem = [this](uint64_t device) { return FTree->CharSubsystem(device); };
  guard.Expected = expected;
  TOpenFailure failure;
  std::unique_ptr<TCommDevice> device = TPosixDevice::Open(path, guard, &failure);
  const TRemedies remedies = number == FNamedPathPort ? TRemedies::NamedPath : FRemedies;
  if (!device) return Fail(OpenFailureText(failure, path, number, remedies));
  return device;
}

std::unique_ptr<TCommDevice> TPosixPlatform::OpenDevice(const std::string& portName) {
  FLastFailure.clear();
  const int number = ComPortNumber(portName);
  const TPortTarget target = PortTarget(portName, FLookup);
  switch (target.Kind) {
    case TPortKind::None: return Fail(target.Reason);
    case TPortKind::Simulated: return FSimulated ? FSimulated() : nullptr;
    case TPortKind::Network: {
      std::string failure;
      TRfc2217Limits limits;
      limits.Stopped = FStopped;
      if (const auto address = ParseRfc2217Target(target.Path)) {
        if (auto device = OpenRfc2217Device(SystemNetwork(), *address, &failure, limits)) return device;
      }
      return Fail(failure);
    }
    case TPortKind::Device: ScanOnce(); return OpenPath(number, target.Path);
    case TPortKind::Unmapped: {
      ScanOnce();
      const auto it = FAssigned.find(number);
      if (it == FAssigned.end()) {
        return Fail("no serial device is mapped to COM" + std::to_string(number) +
                    ": plug in a serial adapter, or set " + PortMappingVariable(number) + " to the device's path");
      }
      // The number opens the device it was listed with, at the node it had
      // then. Another may have taken that node since: a device with a by-id
      // name must still be the one its name leads to, one without must
      // still have its number.
      const TSerialDevice& listed = it->second.Device;
      uint64_t expected = listed.Number;
      if (!listed.ById.empty()) {
        expected = CharDeviceAt(listed.ById);
        if (expected == 0) return Fail(OpenFailureText({TOpenFault::Replaced, 0, {}}, listed.Node, number));
      }
      std::unique_ptr<TCommDevice> device = OpenPath(number, listed.Node, expected);
      if (!device) return nullptr;
      auto open = std::make_shared<int>(0);
      it->second.Open = open;
      return std::make_unique<TWatchedDevice>(std::move(device), std::move(open));
    }
  }
  return nullptr;
}
