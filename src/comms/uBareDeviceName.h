#pragma once
// A port given on a command line by a device's bare name, as the port list
// names a device under /dev ("ttyUSB0", "pts/3", "serial/by-id/usb-..."):
// the window's PORT and corvatchctl's targets read it by this one rule.
// Header only, so that both reach it through the comms folder alone.
//
//   ttyUSB0                  /dev/ttyUSB0
//   ttyUSB0, with a ./ttyUSB0 in the folder: ttyUSB0, that file, as before
//   ./ttyUSB0, ../x, /dev/x  as given (a path the user spelt as one)
//   COM3, sim                as given, whatever the folder holds
//   rfc2217://HOST:PORT      as given
//
// A bare name is made of letters, digits and "._+-", in parts joined by
// single slashes, neither "." nor ".." as a part and no "." first: nothing
// with a colon, a blank, an "@" or a backslash, so that a mistyped network
// address is never taken for a device.

#include "uComms.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace BareDeviceName {

// The folder a bare name leads to.
inline constexpr std::string_view DeviceFolder = "/dev/";

// Whether `name` (blanks around it dropped) has the shape of a device's bare
// name, whatever the folder holds.
inline bool Is(std::string_view name) {
  name = TrimMapping(name);
  if (name.empty() || name.front() == '.' || ComPortNumber(name) > 0 || MapsToSimulated(name)) return false;
  size_t partStart = 0;
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/') {
      const std::string_view part = name.substr(partStart, i - partStart);
      if (part.empty() || part == "." || part == "..") return false;
      partStart = i + 1;
      continue;
    }
    const char c = name[i];
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                         c == '_' || c == '+' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

// What a port given on a command line names: a bare name that nothing in
// `folder` answers to is that device under /dev; anything else, a bare
// name that is a file (or a link, or a folder) in `folder` included, is
// returned as given.
inline std::string Resolve(std::string_view given, const std::filesystem::path& folder) {
  if (!Is(given)) return std::string(given);
  const std::string_view name = TrimMapping(given);
  std::error_code error;
  const std::filesystem::file_status here = std::filesystem::symlink_status(folder / std::string(name), error);
  // Only a name that is surely nothing here goes to /dev: a folder that
  // cannot be looked into leaves it to mean what it always did.
  if (here.type() != std::filesystem::file_type::not_found) return std::string(given);
  return std::string(DeviceFolder) + std::string(name);
}

// The same, against the folder the program runs in.
inline std::string Resolve(std::string_view given) {
  std::error_code error;
  const std::filesystem::path folder = std::filesystem::current_path(error);
  return error ? std::string(given) : Resolve(given, folder);
}

}  // namespace BareDeviceName
