// Device bytes on screen: Windows-1252 for every byte value, control
// characters made visible, CR LF as line breaks.

#include "Clock.h"
#include "ScriptedComms.h"
#include "uCodePage1252.h"
#include "uDisplayText.h"
#include "ufmMain.h"

#include <QPlainTextEdit>
#include <QRawFont>

#include <gtest/gtest.h>

#include <map>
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
  } high[] = {{0x80, u'\u20AC'}, {0x85, u'\u2026'}, {0x8A, u'\u0160'}, {0x91, u'\u2018'}, {0x96, u'\u2013'},
              {0x99, u'\u2122'}, {0x9F, u'\u0178'}, {0x81, u'\u0081'}, {0x9D, u'\u009D'}};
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
      {std::string("S\0x", 3), QStringLiteral("S^@x")},
      {"\t\x1b\x7f\x1f", QStringLiteral("^I^[^?^_")},
      {"\x80 \xE9 \xFF", QString::fromUtf8("\u20AC \u00E9 \u00FF")},
      {"\x81\x8D\x8F\x90\x9D", QStringLiteral("M-^AM-^MM-^OM-^PM-^]")},
  };
  for (const auto& c : cases) EXPECT_EQ(DisplayText(c.Bytes), c.Expected) << c.Bytes;
}

// What the details box shows for a byte must be drawn by the face the box
// really uses (a missing glyph is an empty box, the same for every control),
// and no two control or undefined bytes may show alike.
TEST(DisplayText, EveryByteShowsInGlyphsOfTheDetailsFaceAndControlsDiffer) {
  TScriptedPlatform platform;
  TSystemClock clock;
  const TfmMain fm(platform, clock);
  const QRawFont face = QRawFont::fromFont(fm.memInfo->font());
  ASSERT_TRUE(face.isValid());
  std::map<QString, int> controls;
  for (int b = 0; b < 256; ++b) {
    if (b == '\r' || b == '\n') continue;
    const QString text = DisplayText(std::string(1, static_cast<char>(b)));
    for (const QChar ch : text)
      EXPECT_TRUE(face.supportsCharacter(ch)) << face.familyName().toStdString() << " has no glyph for U+" << std::hex
                                              << int{ch.unicode()} << ", shown for byte 0x" << b;
    const char16_t decoded = Cp1252ToUtf16(static_cast<unsigned char>(b));
    const bool undefined = decoded >= 0x80 && decoded <= 0x9F;  // left undefined by the code page
    if (b < 0x20 || b == 0x7F || undefined) {
      const auto [it, added] = controls.emplace(text, b);
      EXPECT_TRUE(added) << std::hex << "bytes 0x" << b << " and 0x" << it->second << " show alike";
    }
  }
}

}  // namespace
