#pragma once
// The address of a serial port on a terminal server: rfc2217://HOST:PORT,
// as a COM port's mapping gives it. Text only: no sockets, so every
// platform reads the mapping with the same rules.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct TRfc2217Address {
  std::string Host;  // a name or an address; an IPv6 address without its brackets, with any zone ("fe80::1%eth0")
  uint16_t Port = 0;
  // "rfc2217://host:port", as a mapping value spells it.
  std::string Text() const;
  // "host:port", for the user's messages.
  std::string HostPort() const;
  bool operator==(const TRfc2217Address&) const = default;
};

// True when value (blanks around it allowed) starts with "rfc2217://" in
// any letter case: it is meant as a network port, right or wrong.
bool IsRfc2217Target(std::string_view value);
// The address in "rfc2217://HOST:PORT"; nothing when it is not one, and
// then why in *why, with the right spelling.
std::optional<TRfc2217Address> ParseRfc2217Target(std::string_view value, std::string* why = nullptr);

// A COM port's mapping (`variable`=`value`) that is meant as a network
// port (IsRfc2217Target): its address, or why it is refused, naming the
// variable and the value with its credentials hidden ("CORVATCH_COM3=
// rfc2217://***@host:4000 is refused: ..."). Every platform reads such a
// mapping this way.
struct TRfc2217Mapping {
  std::optional<TRfc2217Address> Address;
  std::string Refusal;  // when there is no address
};
TRfc2217Mapping Rfc2217Mapping(const std::string& variable, std::string_view value);
