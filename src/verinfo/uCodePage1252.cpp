#include "uCodePage1252.h"

namespace {
// 0x80..0x9F, the only range where Windows-1252 differs from Latin-1.
constexpr char16_t HighRange[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80-87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88-8F
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90-97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98-9F
};
}  // namespace

char16_t Cp1252ToUtf16(unsigned char byte) {
  return byte >= 0x80 && byte <= 0x9F ? HighRange[byte - 0x80] : char16_t{byte};
}

std::optional<unsigned char> Utf16ToCp1252(char16_t ch) {
  if (ch < 0x80 || (ch >= 0xA0 && ch <= 0xFF)) return static_cast<unsigned char>(ch);
  for (unsigned i = 0; i < 32; ++i) {
    if (HighRange[i] == ch) return static_cast<unsigned char>(0x80 + i);
  }
  return std::nullopt;
}

namespace {

void AppendUtf8(std::string& text, char16_t c) {
  if (c < 0x80) {
    text += static_cast<char>(c);
  } else if (c < 0x800) {
    text += static_cast<char>(0xC0 | (c >> 6));
    text += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    text += static_cast<char>(0xE0 | (c >> 12));
    text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Caret notation (^@ for NUL, ^I for TAB, ^[ for ESC, ^? for DEL): plain
// ASCII, which every fixed-pitch face draws. The Unicode control pictures
// would be one column each, but the faces a Linux desktop commonly has
// (DejaVu Sans Mono, Liberation Mono) lack them, and every one of them
// then shows as the same empty box.
void AppendCaret(std::string& text, unsigned char byte) {
  text += '^';
  text += static_cast<char>(byte ^ 0x40);
}

}  // namespace

std::string Cp1252ToUtf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (const char c : bytes) AppendUtf8(text, Cp1252ToUtf16(static_cast<unsigned char>(c)));
  return text;
}

std::string Cp1252DisplayText(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (byte == '\r') {
      if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
      text += '\n';
    } else if (byte == '\n') {
      text += '\n';
    } else if (byte < 0x20 || byte == 0x7F) {
      AppendCaret(text, byte);
    } else {
      const char16_t ch = Cp1252ToUtf16(byte);
      if (ch >= 0x80 && ch <= 0x9F) {
        // The five bytes the code page leaves undefined (0x81, 0x8D, 0x8F,
        // 0x90, 0x9D), with the high bit written as "M-": a replacement
        // character would look the same for all five, and not every
        // fixed-pitch face has one.
        text += "M-";
        AppendCaret(text, static_cast<unsigned char>(byte & 0x7F));
      } else {
        AppendUtf8(text, ch);
      }
    }
  }
  return text;
}
