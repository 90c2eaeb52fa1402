/*
 * Merges three lists of port names into one map keyed by COM number, turning UTF-16 into UTF-8 on
 * the way. WinComNumber reduces each name to its number, and an entry that gives 0 is skipped.
 * MergeWinPorts takes descriptions from the class ports first, then lets the DOS names and after
 * them the SERIALCOMM values claim the device name, and fills in the Device fields last. Nothing
 * is kept between calls.
 */
#include "uWinPorts.h"

#include "uComms.h"

namespace {

std::u16string_view UpToNul(std::u16string_view text) {
  if (const size_t nul = text.find(u'\0'); nul != std::u16string_view::npos) text = text.substr(0, nul);
  return text;
}

// Only a to z change, so the comparison does not depend on the locale.
char16_t Upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

bool EndsWithNoCase(std::u16string_view text, std::u16string_view tail) {
  if (tail.size() > text.size()) return false;
  text.remove_prefix(text.size() - tail.size());
  for (size_t i = 0; i < tail.size(); ++i)
    if (Upper(text[i]) != Upper(tail[i])) return false;
  return true;
}

std::u16string_view TrimBlanks(std::u16string_view text) {
  while (!text.empty() && text.front() == u' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == u' ') text.remove_suffix(1);
  return text;
}

// Device Manager's name ends in the port ("USB Serial Port (COM12)"),
// which the list shows beside it anyway.
std::string PortDescription(const TClassPort& port) {
  std::u16string_view name = TrimBlanks(UpToNul(port.FriendlyName));
  // Appended, not joined with +, which GCC 12's release build takes for an
  // overlapping copy (-Wrestrict).
  std::u16string tail = u"(";
  // The tail is built from this port's own name, so other brackets at the end of a friendly name
  // stay. With COM12, "USB Serial Port (COM12)" has 23 characters and loses 7, then the blank left
  // at the end.
  tail += TrimBlanks(UpToNul(port.PortName));
  tail += u')';
  if (EndsWithNoCase(name, tail)) name = TrimBlanks(name.substr(0, name.size() - tail.size()));
  // Also reached when the friendly name was nothing but "(COMn)".
  if (name.empty()) name = TrimBlanks(UpToNul(port.Description));
  return Utf16ToUtf8(name);
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

int WinComNumber(std::u16string_view name) {
  name = TrimBlanks(UpToNul(name));
  std::string narrow;
  for (const char16_t c : name) {
    if (c >= 0x80) return 0;
    narrow += static_cast<char>(c);
  }
  // "COM3:" is refused here, before ComPortNumber sees it.
  if (!narrow.empty() && narrow.back() == ':') return 0;
  const int number = ComPortNumber(narrow);
  return number <= MaxWindowsComPort ? number : 0;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  text = UpToNul(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      // Each half carries 10 bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. The extra
      // step of i below keeps the low half from being read again as a lone surrogate.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    AppendUtf8(out, c);
  }
  return out;
}

std::map<int, TWinPort> MergeWinPorts(const TWinPortAnswers& answers) {
  std::map<int, TWinPort> ports;
  // Each answer fills only what an earlier one left empty.
  for (const TClassPort& port : answers.ClassPorts) {
    const int number = WinComNumber(port.PortName);
    if (number == 0 || ports.contains(number)) continue;
    ports[number].Description = PortDescription(port);
  }
  std::map<int, std::string> devices;
  for (const TDosName& name : answers.DosNames) {
    const int number = WinComNumber(name.PortName);
    // Tests devices, not ports: a class port is already in ports but still needs its device name.
    if (number == 0 || devices.contains(number)) continue;
    devices[number] = Utf16ToUtf8(name.Target);
    // Indexing alone adds the port with an empty description, and leaves one from the class ports
    // untouched.
    ports[number];
  }
  for (const TSerialCommValue& value : answers.SerialComm) {
    const int number = WinComNumber(value.PortName);
    if (number == 0 || devices.contains(number)) continue;
    devices[number] = Utf16ToUtf8(value.Device);
    ports[number];
  }
  for (auto& [number, port] : ports) {
    const auto device = devices.find(number);
    port.Device = device != devices.end() && !device->second.empty() ? device->second : "COM" + std::to_string(number);
  }
  return ports;
}
