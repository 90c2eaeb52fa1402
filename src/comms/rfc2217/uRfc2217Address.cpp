/*
 * Turns the text of a COM port's mapping into a host and a port, and back into text, without
 * touching the network. Rfc2217Mapping hands the value to ParseRfc2217Target, which checks the
 * scheme first, then the host in its bracketed or plain form, and last the port. The first check
 * that fails ends the parse with its own reason, so an address is returned only when every part
 * has passed. Nothing is shared between calls.
 */
#include "uRfc2217Address.h"

#include "uComms.h"
#include "uPortNameDisplay.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace {
constexpr std::string_view Scheme = "rfc2217://";
constexpr std::string_view Spelling = "give the terminal server as rfc2217://HOST:PORT";

// The cast matters: isalnum is undefined for a negative char, which a byte above 0x7F can be.
bool IsHostChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_'; }
bool IsIpv6Char(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.'; }
bool IsZoneChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_'; }

// Gives each refusal one return expression, nullopt converting to the caller's optional; a caller
// that wants no reason passes null.
std::nullopt_t Refuse(std::string* why, std::string text) {
  if (why) *why = std::move(text);
  return std::nullopt;
}

// `text` between `open` and `close`, then `rest`. Built by appending: GCC's
// optimiser takes `"[" + std::string(...)` for an overlapping copy and
// warns (-Wrestrict) where there is none.
std::string Enclosed(std::string_view open, std::string_view text, std::string_view close, std::string_view rest) {
  std::string joined;
  joined.reserve(open.size() + text.size() + close.size() + rest.size());
  joined += open;
  joined += text;
  joined += close;
  joined += rest;
  return joined;
}
}  // namespace

std::string TRfc2217Address::HostPort() const {
  // A colon is enough to tell IPv6, since the parser refuses one in a plain host. Host "::1" with
  // port 4000 gives "[::1]:4000", which parses back to the same address.
  const bool ipv6 = Host.find(':') != std::string::npos;
  return (ipv6 ? "[" + Host + "]" : Host) + ":" + std::to_string(Port);
}

std::string TRfc2217Address::Text() const { return std::string(Scheme) + HostPort(); }

bool IsRfc2217Target(std::string_view value) {
  value = TrimMapping(value);
  if (value.size() < Scheme.size()) return false;
  for (size_t i = 0; i < Scheme.size(); ++i) {
    // Only the value is lowered, so Scheme itself must stay in lower case.
    if (std::tolower(static_cast<unsigned char>(value[i])) != Scheme[i]) return false;
  }
  return true;
}

std::optional<TRfc2217Address> ParseRfc2217Target(std::string_view value, std::string* why) {
  if (!IsRfc2217Target(value)) return Refuse(why, std::string(Spelling));
  // The @ is looked for in all that follows the scheme, before any message that quotes the host,
  // so a password is not repeated in one.
  std::string_view rest = TrimMapping(value).substr(Scheme.size());
  // Terminal servers are reached without logging in, and a password would
  // sit in the environment for anyone to read.
  if (rest.find('@') != std::string_view::npos) {
    return Refuse(why, "no user name or password is taken; " + std::string(Spelling));
  }
  TRfc2217Address address;
  std::string_view port;
  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return Refuse(why, "the IPv6 address has no closing ]");
    const std::string_view inside = rest.substr(1, close - 1);
    // A link-local address names its interface after "%" (written "%25"
    // in a URL): [fe80::1%eth0].
    const size_t percent = inside.find('%');
    // Without a "%", percent is npos and the whole of the inside is the host.
    const std::string_view host = inside.substr(0, percent);
    std::string_view zone;
    if (percent != std::string_view::npos) {
      zone = inside.substr(percent + 1);
      // "%25eth0" and "%eth0" both give the zone "eth0"; a bare "%25" keeps "25" as its zone.
      if (zone.substr(0, 2) == "25" && zone.size() > 2) zone.remove_prefix(2);
    }
    if (host.empty() || !std::all_of(host.begin(), host.end(), IsIpv6Char)) {
      return Refuse(why, Enclosed("[", inside, "]", " is not an IPv6 address"));
    }
    if (percent != std::string_view::npos &&
        (zone.empty() || zone.size() > 15 || !std::all_of(zone.begin(), zone.end(), IsZoneChar))) {
      return Refuse(why, Enclosed("[", inside, "]", " has no interface name after %, as in [fe80::1%eth0]"));
    }
    address.Host = std::string(host);
    if (!zone.empty()) {
      // A single "%" is stored for either spelling, so both compare equal and the resolver gets
      // the form it reads.
      address.Host += '%';
      address.Host += zone;
    }
    rest.remove_prefix(close + 1);
    if (rest.empty() || rest.front() != ':') return Refuse(why, "no port: " + std::string(Spelling));
    port = rest.substr(1);
  } else {
    const size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return Refuse(why, "no port: " + std::string(Spelling));
    // Without brackets the port's colon can't be told from the address's own, as in "::1:4000".
    if (rest.find(':', colon + 1) != std::string_view::npos) {
      return Refuse(why, "an IPv6 address goes in brackets, as rfc2217://[::1]:PORT");
    }
    const std::string_view host = rest.substr(0, colon);
    if (host.empty()) return Refuse(why, "no host: " + std::string(Spelling));
    if (host.size() > 253 || !std::all_of(host.begin(), host.end(), IsHostChar)) {
      return Refuse(why, Enclosed("\"", host, "\"", " is not a host name or address"));
    }
    address.Host = std::string(host);
    port = rest.substr(colon + 1);
  }
  uint32_t number = 0;
  // Five digits at most keep the sum within 99999, so it can't overflow; "70000" gets through here
  // and fails the range check below, while "00080" is taken as 80.
  const bool digits = !port.empty() && port.size() <= 5 &&
                      std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits) {
    for (const char c : port) number = number * 10 + static_cast<uint32_t>(c - '0');
  }
  if (!digits || number == 0 || number > 65535) {
    return Refuse(why, "the port must be a number from 1 to 65535: " + std::string(Spelling));
  }
  address.Port = static_cast<uint16_t>(number);
  return address;
}

TRfc2217Mapping Rfc2217Mapping(const std::string& variable, std::string_view value) {
  TRfc2217Mapping mapping;
  std::string why;
  mapping.Address = ParseRfc2217Target(value, &why);
  // The value goes through PortNameForDisplay because it may hold the very credentials it is
  // refused for.
  if (!mapping.Address) mapping.Refusal = variable + "=" + PortNameForDisplay(value) + " is refused: " + why;
  return mapping;
}
