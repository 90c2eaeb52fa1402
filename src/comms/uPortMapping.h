#pragma once
// What CORVATCH_COM<n> makes of COMn, read by one rule on every system.
//
// The value counts without the blanks around it. "sim" (in any letter
// case) is the built-in simulated device; a value that starts with
// rfc2217:// is a port on a terminal server, whose address is checked here
// and refused, with the reason, when it is not one; set but empty, the
// variable gives the port no device. Any other value is a device's name,
// which each system's platform takes as it can: Linux only as an absolute
// path, Windows not at all (it names its ports itself).

#include "uRfc2217Address.h"

#include <functional>
#include <optional>
#include <string>

// Looks up an environment variable by name; nothing when it is not set.
using TEnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The variable that maps COM<number>: "CORVATCH_COM3".
std::string PortMappingVariable(int number);

struct TPortMapping {
  enum class TKind {
    Unset,      // not set (or no COM number): the system's own port, or a device found on the machine
    Empty,      // set but empty: the port has no device
    Simulated,  // "sim"
    Network,    // a terminal server's port: Address
    Device,     // any other value: a device's name, Value
    Refused     // an rfc2217:// value that is no address
  };
  TKind Kind = TKind::Unset;
  std::string Variable;     // CORVATCH_COM<n>; empty without a COM number
  std::string Value;        // the value without its blanks
  std::string Shown;        // the value as the user may see it: controls visible, credentials hidden
  TRfc2217Address Address;  // for Network
  std::string Reason;       // for Empty and Refused: why the port has no device, naming the variable
  bool operator==(const TPortMapping&) const = default;
};

// What CORVATCH_COM<number> says, as `lookup` gives it; Unset for a number
// below 1 or without a lookup.
TPortMapping ReadPortMapping(int number, const TEnvLookup& lookup);
