#include "uDisplayText.h"

#include "uCodePage1252.h"

namespace {

// Caret notation (^@ for NUL, ^I for TAB, ^[ for ESC, ^? for DEL): plain
// ASCII, which every fixed-pitch face draws. The Unicode control pictures
// would be one column each, but the faces a Linux desktop commonly has
// (DejaVu Sans Mono, Liberation Mono) lack them, and every one of them
// then shows as the same empty box.
void AppendCaret(QString& text, unsigned char byte) {
  text.append(QLatin1Char('^'));
  text.append(QLatin1Char(static_cast<char>(byte ^ 0x40)));
}

// The five bytes the code page leaves undefined (0x81, 0x8D, 0x8F, 0x90,
// 0x9D) in the same notation with the high bit written as "M-" (M-^A for
// 0x81): a replacement character would look the same for all five, and
// not every fixed-pitch face has one.
void AppendMetaCaret(QString& text, unsigned char byte) {
  text.append(QLatin1String("M-"));
  AppendCaret(text, static_cast<unsigned char>(byte & 0x7F));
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
      if (ch >= 0x80 && ch <= 0x9F) {
        AppendMetaCaret(text, byte);
      } else {
        text.append(QChar(ch));
      }
    }
  }
  return text;
}
