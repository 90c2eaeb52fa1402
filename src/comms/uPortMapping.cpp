/*
 * Turns a COM number into the name of its environment variable, looks that up through the caller's
 * function and sorts the value into one kind. The tests run from the most specific to the least,
 * so whatever is not empty, simulated or a network address ends as a device name.
 */
#include "uPortMapping.h"

#include "uComms.h"
#include "uPortNameDisplay.h"

#include <string_view>

std::string PortMappingVariable(int number) { return "CORVATCH_COM" + std::to_string(number); }

TPortMapping ReadPortMapping(int number, const TEnvLookup& lookup) {
  TPortMapping mapping;
  if (number <= 0) return mapping;
  mapping.Variable = PortMappingVariable(number);
  const std::optional<std::string> mapped = lookup ? lookup(mapping.Variable) : std::nullopt;
  // Variable is already filled in here, so an Unset result for a valid number still names the
  // variable to set.
  if (!mapped) return mapping;

  const std::string_view value = TrimMapping(*mapped);
  mapping.Value = value;
  mapping.Shown = PortNameForDisplay(value);
  // Set but empty is a port turned off, not one left to the system.
  if (value.empty()) {
    mapping.Kind = TPortMapping::TKind::Empty;
    mapping.Reason = mapping.Variable + " is empty: COM" + std::to_string(number) + " has no device";
  } else if (MapsToSimulated(value)) {
    mapping.Kind = TPortMapping::TKind::Simulated;
  } else if (IsRfc2217Target(value)) {
    const TRfc2217Mapping network = Rfc2217Mapping(mapping.Variable, value);
    if (network.Address) {
      mapping.Kind = TPortMapping::TKind::Network;
      mapping.Address = *network.Address;
    } else {
      mapping.Kind = TPortMapping::TKind::Refused;
      mapping.Reason = network.Refusal;
    }
  } else {
    mapping.Kind = TPortMapping::TKind::Device;
  }
  return mapping;
}
