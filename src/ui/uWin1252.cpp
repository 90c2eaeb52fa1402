#include "uWin1252.h"

namespace {

// 0x80..0x9F, the only range where Windows-1252 differs from Latin-1.
constexpr char16_t HighControls[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80-87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88-8F
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90-97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98-9F
};

constexpr char16_t ReplacementChar = 0xFFFD;
// U+2400 "SYMBOL FOR NULL" onwards mirrors C0; U+2421 is DELETE.
constexpr char16_t ControlPictures = 0x2400;
constexpr char16_t DeletePicture = 0x2421;

}  // namespace

char16_t Win1252ToUnicode(unsigned char byte) {
  if (byte >= 0x80 && byte <= 0x9F) return HighControls[byte - 0x80];
  return byte;
}

QString DecodeWin1252(std::string_view bytes) {
  QString text;
  text.reserve(static_cast<qsizetype>(bytes.size()));
  for (const char c : bytes) text.append(QChar(Win1252ToUnicode(static_cast<unsigned char>(c))));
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
    } else if (byte < 0x20) {
      text.append(QChar(static_cast<char16_t>(ControlPictures + byte)));
    } else if (byte == 0x7F) {
      text.append(QChar(DeletePicture));
    } else {
      const char16_t ch = Win1252ToUnicode(byte);
      text.append(QChar(ch >= 0x80 && ch <= 0x9F ? ReplacementChar : ch));
    }
  }
  return text;
}
