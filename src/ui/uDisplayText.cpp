#include "uDisplayText.h"

#include "uCodePage1252.h"

namespace {

constexpr char16_t ReplacementChar = 0xFFFD;

// Caret notation (^@ for NUL, ^I for TAB, ^[ for ESC, ^? for DEL): plain
// ASCII, which every fixed-pitch face draws. The Unicode control pictures
// would be one column each, but the faces a Linux desktop commonly has
// (DejaVu Sans Mono, Liberation Mono) lack them, and every one of them
// then shows as the same empty box.
void AppendCaret(QString& text, unsigned char byte) {
  text.append(QLatin1Char('^'));
  text.append(QLatin1Char(static_cast<char>(byte ^ 0x40)));
}

}  // namespace

QString DecodeWin1252(std::string_view bytes) {
  QString text;
  text.reserve(static_cast<qsizetype>(bytes.size()));
  for (const char c : bytes) text.append(QChar(Cp1252ToUtf16(static_cast<unsigned char>(c))));
  return text;
}

QString DisplayText(std::string_view bytes) {
  QString text;
  text.reserve(static_cast<qsizetype>(bytes.size()));
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (byte == '\r') {
      if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
      text.append(QChar(u'\n'));
    } else if (byte == '\n') {
      text.append(QChar(u'\n'));
    } else if (byte < 0x20 || byte == 0x7F) {
      AppendCaret(text, byte);
    } else {
      const char16_t ch = Cp1252ToUtf16(byte);
      text.append(QChar(ch >= 0x80 && ch <= 0x9F ? ReplacementChar : ch));
    }
  }
  return text;
}
