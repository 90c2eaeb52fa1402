#pragma once
// The machine's serial devices, as the port list offers them.
//
// TDeviceTree is the seam: the real one asks libudev; tests give a tree of
// their own. Only devices that can carry a Corvatch are listed: USB and ACM
// adapters, and on-board UARTs that really exist (the kernel gives every
// possible ttyS node, but reports a port type only for a UART it found).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

enum class TSerialKind {
  Adapter,  // a USB serial adapter or a USB modem (ACM)
  Uart      // an on-board UART
};

struct TSerialDevice {
  std::string Node;         // "/dev/ttyUSB0"
  std::string ById;         // its /dev/serial/by-id/ name; empty when it has none (UARTs never do)
  std::string Description;  // what the system calls it ("FT232R USB UART"); may be empty
  TSerialKind Kind = TSerialKind::Adapter;
  uint64_t Number = 0;  // the node's device number (major:minor, as makedev gives it); 0 when unknown
  bool operator==(const TSerialDevice&) const = default;
};

// An active system console, as /sys/class/tty/console/active names it, or
// the virtual terminal on screen (/sys/class/tty/tty0/active).
struct TConsole {
  std::string Name;     // "ttyS0"
  uint64_t Number = 0;  // its device number from sysfs; 0 when unknown
  bool operator==(const TConsole&) const = default;
};

class TDeviceTree {
public:
  virtual ~TDeviceTree() = default;
  // The serial devices there are now, in no particular order.
  virtual std::vector<TSerialDevice> Scan() = 0;
  // Every active console.
  virtual std::vector<TConsole> Consoles() = 0;
  // The sysfs class of the character device with this number ("tty"); empty
  // when sysfs has no entry for it. The machine's own unless overridden.
  virtual std::string CharSubsystem(uint64_t number);
};

// The consoles that the folder root (laid out as "/" is) names in
// sys/class/tty/console/active, then the virtual terminal that
// sys/class/tty/tty0/active names (the one on screen), each with the number
// its sys/class/tty/<name>/dev gives. Nothing for a file that cannot be read.
std::vector<TConsole> ReadConsoles(const std::string& root);

// The class that root's sys/dev/char/MAJOR:MINOR/subsystem link leads to
// ("tty" for a terminal); empty when there is no such entry.
std::string ReadCharSubsystem(const std::string& root, uint64_t number);

// The machine's own tree through libudev; consoles are read under root.
std::unique_ptr<TDeviceTree> NewUdevTree(const std::string& root = "/");

// The order in which devices take the free COM numbers: adapters by their
// by-id names (the node for one without), then UARTs in number order.
bool FillsBefore(const TSerialDevice& a, const TSerialDevice& b);

// The same device as far as the numbering goes: a replugged adapter may come
// back on another node, but keeps its by-id name.
std::string DeviceKey(const TSerialDevice& device);
