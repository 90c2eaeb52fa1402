#include "uReplyParser.h"

namespace {
// The ExtractLine rule on a view: the front line, with the CR and LF run
// after it consumed.
std::string_view TakeLine(std::string_view& text) {
  const size_t end = text.find_first_of("\r\n");
  const std::string_view line = text.substr(0, end);
  if (end == std::string_view::npos) {
    text = {};
    return line;
  }
  const size_t next = text.find_first_not_of("\r\n", end);
  text = next == std::string_view::npos ? std::string_view{} : text.substr(next);
  return line;
}

std::string* FieldFor(char letter, TDeviceStatus& status) {
  switch (letter) {
    case 'S': return &status.FSerial;
    case 'V': return &status.FVersion;
    case 'M': return &status.FMode;
    case 'C': return &status.FPCSpeed;
    case 'D': return &status.FDataSettings;
    case 'B': return &status.FFieldB;
    default: return nullptr;
  }
}
}  // namespace

bool TDeviceStatus::Complete() const {
  return !FSerial.empty() && !FVersion.empty() && !FMode.empty() && !FPCSpeed.empty() && !FDataSettings.empty() &&
         !FFieldB.empty();
}

void AppendChunk(std::string& replyText, std::string_view chunk) {
  replyText.reserve(replyText.size() + chunk.size());
  for (const char c : chunk) {
    if (c == '\n') continue;  // a line ends at CR; LF alone ends nothing
    replyText += c;
    if (c == '\r') replyText += '\n';
  }
}

std::string ExtractLine(std::string& text) {
  std::string_view rest = text;
  std::string line(TakeLine(rest));
  text.erase(0, text.size() - rest.size());
  return line;
}

void ParseReply(std::string text, TDeviceStatus& status) {
  // Walks a view rather than erasing lines from the front, so a long reply
  // is split in linear time.
  std::string_view rest = text;
  while (!rest.empty()) {
    std::string_view line = TakeLine(rest).substr(0, MaxLineLength);
    if (line.size() < 2 || line[1] != '=') continue;
    if (std::string* field = FieldFor(line[0], status)) {
      // The character after "=" is a separator, whatever it is.
      *field = line.size() > 3 ? std::string(line.substr(3)) : std::string();
    }
  }
}
