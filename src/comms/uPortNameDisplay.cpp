#include "uPortNameDisplay.h"

#include "uComms.h"
#include "uVisibleText.h"

namespace {

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsSchemeChar(char c) { return IsLetter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; }

// Where the first thing that looks like a scheme ends, its colon and any
// slashes after it included: a word of scheme characters followed by ":/"
// anywhere ("telnet://", or "rfc2217:/" after a folder that a relative path
// was made absolute with), or by ":" alone at the start ("rfc2217:user@").
// 0 when there is none.
size_t SchemeEnd(std::string_view name) {
  for (size_t colon = name.find(':'); colon != std::string_view::npos; colon = name.find(':', colon + 1)) {
    size_t start = colon;
    while (start > 0 && IsSchemeChar(name[start - 1])) --start;
    if (start == colon || !IsLetter(name[start])) continue;
    const bool slash = colon + 1 < name.size() && (name[colon + 1] == '/' || name[colon + 1] == '\\');
    if (!slash && start != 0) continue;
    size_t end = colon + 1;
    while (end < name.size() && (name[end] == '/' || name[end] == '\\')) ++end;
    return end;
  }
  return 0;
}

}  // namespace

std::string PortNameForDisplay(std::string_view name) {
  name = TrimMapping(name);
  const size_t scheme = SchemeEnd(name);
  if (scheme == 0) return VisibleText(name);
  const std::string_view rest = name.substr(scheme);
  const size_t at = rest.rfind('@');
  if (at == std::string_view::npos) return VisibleText(name);
  return VisibleText(std::string(name.substr(0, scheme)) + "***" + std::string(rest.substr(at)));
}
