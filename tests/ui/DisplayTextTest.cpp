// Device bytes on screen: Windows-1252 for every byte value, control
// characters made visible, CR LF as line breaks.

#include "uCodePage1252.h"
#include "uWin1252.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Win1252, EveryByteDecodesToOneCharacterAndOnlyTheC1RangeDiffersFromLatin1) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  const QString text = DecodeWin1252(all);
  ASSERT_EQ(text.size(), 256);
  for (int b = 0; b < 256; ++b) {
    if (b >= 0x80 && b <= 0x9F) continue;
    EXPECT_EQ(text[b].unicode(), b) << b;
  }
  const struct {
    unsigned char Byte;
    char16_t Expected;
  } high[] = {{0x80, u'\u20AC'}, {0x85, u'\u2026'}, {0x8A, u'\u0160'}, {0x91, u'\u2018'},
              {0x96, u'\u2013'}, {0x99, u'\u2122'}, {0x9F, u'\u0178'}, {0x81, u'\u0081'}, {0x9D, u'\u009D'}};
  for (const auto& c : high) EXPECT_EQ(Cp1252ToUtf16(c.Byte), c.Expected) << int(c.Byte);
}

TEST(DisplayText, LineEndsBreakLinesAndOtherControlsStayVisible) {
  const struct {
    std::string Bytes;
    QString Expected;
  } cases[] = {
      {"a\r\nb", QStringLiteral("a\nb")},
      {"a\rb\nc", QStringLiteral("a\nb\nc")},
      {"\r\n\r\n", QStringLiteral("\n\n")},
      {std::string("S\0x", 3), QString::fromUtf8("S\u2400x")},
      {"\t\x1b\x7f", QString::fromUtf8("\u2409\u241B\u2421")},
      {"\x80 \xE9 \xFF", QString::fromUtf8("\u20AC \u00E9 \u00FF")},
      {"\x81\x8D\x8F\x90\x9D", QString::fromUtf8("\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD")},
  };
  for (const auto& c : cases) EXPECT_EQ(DisplayText(c.Bytes), c.Expected) << c.Bytes;
}

}  // namespace
