/*
 * Turns single-byte text into QStrings, either straight through the code-page lookup or with line
 * ends unified and control characters made visible.
 */
#include "uWin1252.h"

#include "uCodePage1252.h"

namespace {

constexpr char16_t ReplacementChar = 0xFFFD;
// U+2400 "SYMBOL FOR NULL" onwards mirrors C0; U+2421 is DELETE.
constexpr char16_t ControlPictures = 0x2400;
constexpr char16_t DeletePicture = 0x2421;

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
      // Skips the LF of a CR LF pair, so "\r\n\n" gives two line ends, not three; a CR as last
      // byte reads nothing beyond the view.
      if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
      text.append(QChar(u'\n'));
    } else if (byte == '\n') {
      text.append(QChar(u'\n'));
    } else if (byte < 0x20) {
      // Tab is included: 0x09 becomes U+2409.
      text.append(QChar(static_cast<char16_t>(ControlPictures + byte)));
    } else if (byte == 0x7F) {
      text.append(QChar(DeletePicture));
    } else {
      const char16_t ch = Cp1252ToUtf16(byte);
      // Tests the converted character, not the byte: 0x80 is the euro sign, U+20AC, and stays.
      text.append(QChar(ch >= 0x80 && ch <= 0x9F ? ReplacementChar : ch));
    }
  }
  return text;
}
