#pragma once
// The COM ports present on a Windows machine, from what the system says of
// them.
//
// Three places know of a COM port: the Ports device class (SetupAPI), which
// also gives the name Device Manager shows ("USB Serial Port (COM12)");
// the SERIALCOMM device map (HKLM\HARDWARE\DEVICEMAP\SERIALCOMM), which
// serial drivers fill, older ones and Wine only there; and the DOS device
// names, which lead each "COMn" to its device object. None of them is
// complete on every system, so a port that any of them names is present.
// The strings are UTF-16, as the system gives them; the merged list is in
// UTF-8.

#include <map>
#include <string>
#include <string_view>
#include <vector>

// The highest COM number Windows gives out.
inline constexpr int MaxWindowsComPort = 256;

// A device of the Ports class.
struct TClassPort {
  std::u16string PortName;      // its "PortName" value ("COM12"); a printer port's "LPT1"
  std::u16string FriendlyName;  // "USB Serial Port (COM12)"; may be empty
  std::u16string Description;   // the device's description ("USB Serial Port"); may be empty
};

// A value of the SERIALCOMM device map: its name is the device object, its
// data the port.
struct TSerialCommValue {
  std::u16string Device;    // "\Device\VCP0"
  std::u16string PortName;  // "COM12"
};

// A DOS device name and the device object it leads to.
struct TDosName {
  std::u16string PortName;  // "COM3"
  std::u16string Target;    // "\Device\Serial2"
};

struct TWinPortAnswers {
  std::vector<TClassPort> ClassPorts;
  std::vector<TSerialCommValue> SerialComm;
  std::vector<TDosName> DosNames;
};

// A present port, as the port list shows it.
struct TWinPort {
  std::string Device;       // the device object ("\Device\VCP0"); the port's own name when none is known
  std::string Description;  // the system's name for it, without "(COMn)"; may be empty
  bool operator==(const TWinPort&) const = default;
};

// Every port that any answer names, by number. The description is the
// class's friendly name (its "(COMn)" left off), else the class's
// description; the device object is the DOS name's target, else the
// SERIALCOMM value's name. A name other than COM1 ... COM256 is passed
// over; where one answer names a number twice, its first entry counts.
std::map<int, TWinPort> MergeWinPorts(const TWinPortAnswers& answers);

// The number of a Windows port name, "COM12" in any letter case, from 1 to
// MaxWindowsComPort; 0 for any other name.
int WinComNumber(std::u16string_view name);

// UTF-16 as UTF-8; a lone surrogate becomes U+FFFD. A string ends at its
// first NUL, as a registry value's may.
std::string Utf16ToUtf8(std::u16string_view text);
