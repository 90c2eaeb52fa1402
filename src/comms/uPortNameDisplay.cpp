#include "uPortNameDisplay.h"

#include "uComms.h"
#include "uVisibleText.h"

namespace {

bool IsSlash(char c) { return c == '/' || c == '\\'; }

// Where the first separator before `limit` ends, every slash after it
// included: a ":" ("rfc2217:", "telnet://", "RFC2217:\\") or a run of two
// or more slashes ("rfc2217//"). npos when there is none.
size_t SeparatorEnd(std::string_view name, size_t limit) {
  for (size_t i = 0; i < limit; ++i) {
    const bool colon = name[i] == ':';
    if (!colon && !(IsSlash(name[i]) && i + 1 < limit && IsSlash(name[i + 1]))) continue;
    size_t end = colon ? i + 1 : i;
    while (end < limit && IsSlash(name[end])) ++end;
    return end;
  }
  return std::string_view::npos;
}

}  // namespace

std::string HideCredentials(std::string_view name) {
  const size_t at = name.rfind('@');
  if (at == std::string_view::npos) return std::string(name);
  const size_t from = SeparatorEnd(name, at);
  if (from == std::string_view::npos) return std::string(name);
  std::string shown(name.substr(0, from));
  shown += "***";
  shown += name.substr(at);
  return shown;
}

std::string PortNameForDisplay(std::string_view name) { return VisibleText(HideCredentials(TrimMapping(name))); }
