#include "uPortDiscovery.h"

#include <libudev.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <tuple>

namespace fs = std::filesystem;

namespace {
constexpr const char* ByIdFolder = "/dev/serial/by-id/";

std::string Under(const std::string& root, const std::string& path) {
  return (fs::path(root) / fs::path(path).relative_path()).string();
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// "4:64\n" as a device number; 0 when it is not one.
uint64_t ParseDeviceNumber(const std::string& text) {
  unsigned major = 0;
  unsigned minor = 0;
  char colon = 0;
  std::istringstream in(text);
  if (!(in >> major >> colon >> minor) || colon != ':') return 0;
  return makedev(major, minor);
}

// A UART's name split for number order: "ttyS10" after "ttyS9".
std::tuple<std::string, unsigned long, std::string> UartOrder(const std::string& node) {
  const std::string name = fs::path(node).filename().string();
  size_t digits = name.size();
  while (digits > 0 && std::isdigit(static_cast<unsigned char>(name[digits - 1])) != 0) --digits;
  const unsigned long number = digits < name.size() ? std::strtoul(name.c_str() + digits, nullptr, 10) : 0;
  return {name.substr(0, digits), number, name};
}

std::string Property(udev_device* device, const char* name) {
  const char* value = udev_device_get_property_value(device, name);
  return value ? value : "";
}

// The first by-id name among a device's links (udev lists them blank-separated).
std::string ByIdLink(const std::string& links) {
  std::istringstream in(links);
  std::vector<std::string> found;
  for (std::string link; in >> link;) {
    if (link.rfind(ByIdFolder, 0) == 0) found.push_back(link);
  }
  if (found.empty()) return {};
  return *std::min_element(found.begin(), found.end());
}

// Without the udev database (a container, or no udev daemon) the links are
// not in the device's properties, but the folder may still be there.
std::string ByIdFromFolder(const std::string& root, const std::string& node) {
  std::error_code error;
  const fs::path folder = Under(root, ByIdFolder);
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    std::error_code resolve;
    if (fs::canonical(entry.path(), resolve) == fs::path(node))
      found.push_back(ByIdFolder + entry.path().filename().string());
  }
  if (found.empty()) return {};
  return *std::min_element(found.begin(), found.end());
}

class TUdevTree final : public TDeviceTree {
public:
  explicit TUdevTree(std::string root) : FRoot(std::move(root)) {}

  std::vector<TSerialDevice> Scan() override {
    std::vector<TSerialDevice> devices;
    udev* context = udev_new();
    if (!context) return devices;
    udev_enumerate* enumeration = udev_enumerate_new(context);
    if (enumeration && udev_enumerate_add_match_subsystem(enumeration, "tty") >= 0 &&
        udev_enumerate_scan_devices(enumeration) >= 0) {
      udev_list_entry* entry = nullptr;
      udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumeration)) {
        // Virtual terminals, the console and the pty master sit under
        // /devices/virtual: no serial line there, and skipping them halves the look.
        const char* path = udev_list_entry_get_name(entry);
        if (std::strstr(path, "/devices/virtual/") != nullptr) continue;
        udev_device* device = udev_device_new_from_syspath(context, path);
        if (!device) continue;
        if (auto found = Describe(device)) devices.push_back(std::move(*found));
        udev_device_unref(device);
      }
    }
    if (enumeration) udev_enumerate_unref(enumeration);
    udev_unref(context);
    return devices;
  }

  std::vector<TConsole> Consoles() override { return ReadConsoles(FRoot); }
  std::string CharSubsystem(uint64_t number) override { return ReadCharSubsystem(FRoot, number); }

private:
  std::optional<TSerialDevice> Describe(udev_device* device) const {
    const char* node = udev_device_get_devnode(device);
    if (!node) return std::nullopt;
    TSerialDevice found;
    found.Node = node;
    found.Number = udev_device_get_devnum(device);
    udev_device* usb = udev_device_get_parent_with_subsystem_devtype(device, "usb", "usb_device");
    if (usb) {
      found.Kind = TSerialKind::Adapter;
      found.ById = ByIdLink(Property(device, "DEVLINKS"));
      if (found.ById.empty()) found.ById = ByIdFromFolder(FRoot, found.Node);
      found.Description = Property(device, "ID_MODEL_FROM_DATABASE");
      if (found.Description.empty()) {
        found.Description = Property(device, "ID_MODEL");
        std::replace(found.Description.begin(), found.Description.end(), '_', ' ');
      }
      if (found.Description.empty()) {
        const char* product = udev_device_get_sysattr_value(usb, "product");
        if (product) found.Description = product;
      }
      return found;
    }
    // Every possible ttyS node exists; only a UART the kernel found has a
    // port type (0 is "unknown": no hardware there).
    const char* type = udev_device_get_sysattr_value(device, "type");
    if (!type || std::strtol(type, nullptr, 10) == 0) return std::nullopt;
    found.Kind = TSerialKind::Uart;
    found.Description = "on-board serial port";
    return found;
  }

  std::string FRoot;
};
}  // namespace

std::vector<TConsole> ReadConsoles(const std::string& root) {
  std::vector<TConsole> consoles;
  for (const char* list : {"/sys/class/tty/console/active", "/sys/class/tty/tty0/active"}) {
    std::istringstream names(ReadText(Under(root, list)));
    for (std::string name; names >> name;) {
      // A name is a file name; anything else would reach outside the folder.
      if (name.find('/') != std::string::npos || name == "." || name == "..") continue;
      if (std::any_of(consoles.begin(), consoles.end(), [&](const TConsole& c) { return c.Name == name; })) continue;
      consoles.push_back({name, ParseDeviceNumber(ReadText(Under(root, "/sys/class/tty/" + name + "/dev")))});
    }
  }
  return consoles;
}

std::string ReadCharSubsystem(const std::string& root, uint64_t number) {
  const std::string entry = "/sys/dev/char/" + std::to_string(major(static_cast<dev_t>(number))) + ":" +
                            std::to_string(minor(static_cast<dev_t>(number))) + "/subsystem";
  std::error_code error;
  const fs::path target = fs::read_symlink(Under(root, entry), error);
  return error ? std::string() : target.filename().string();
}

std::string TDeviceTree::CharSubsystem(uint64_t number) { return ReadCharSubsystem("/", number); }

std::unique_ptr<TDeviceTree> NewUdevTree(const std::string& root) { return std::make_unique<TUdevTree>(root); }

std::string DeviceKey(const TSerialDevice& device) { return device.ById.empty() ? device.Node : device.ById; }

bool FillsBefore(const TSerialDevice& a, const TSerialDevice& b) {
  if (a.Kind != b.Kind) return a.Kind == TSerialKind::Adapter;
  if (a.Kind == TSerialKind::Adapter) {
    // An adapter with a by-id name is one whose number can be kept stable.
    if (a.ById.empty() != b.ById.empty()) return !a.ById.empty();
    return DeviceKey(a) < DeviceKey(b);
  }
  return UartOrder(a.Node) < UartOrder(b.Node);
}
