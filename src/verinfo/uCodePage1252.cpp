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
