/*
 * Turns arbitrary bytes into printable text in one pass from the front. VisibleText asks
 * Utf8SequenceLength how many bytes form the next character, then copies them or has AppendLowBits
 * spell out a control or a stray byte. A length of 0 marks a byte to be shown alone, so malformed
 * input never stops the pass.
 */
#include "uVisibleText.h"

namespace {

// The low seven bits of a byte, as caret notation when they are a control.
void AppendLowBits(std::string& text, unsigned char byte) {
  const auto low = static_cast<unsigned char>(byte & 0x7F);
  if (low < 0x20 || low == 0x7F) {
    text += '^';
    // Flipping bit 6 maps a control to its printable partner: 0x1B becomes 0x5B, '[', and 0x7F
    // becomes 0x3F, '?'.
    text += static_cast<char>(low ^ 0x40);
  } else {
    text += static_cast<char>(low);
  }
}

}  // namespace

size_t Utf8SequenceLength(std::string_view text) {
  if (text.empty()) return 0;
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  size_t length = 0;
  unsigned char low = 0x80;  // the second byte's bounds
  unsigned char high = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only encode ASCII in overlong form.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
  } else {
    return 0;
  }
  // Must come before the reads below, which would otherwise run past the end of the view.
  if (text.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < length; ++i)
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  return length;
}

std::string VisibleText(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  while (!text.empty()) {
    const size_t length = Utf8SequenceLength(text);
    const auto lead = static_cast<unsigned char>(text.front());
    if (length == 1) {
      if (lead < 0x20 || lead == 0x7F) {
        AppendLowBits(shown, lead);
      } else {
        shown += static_cast<char>(lead);
      }
    } else if (length == 2 && lead == 0xC2 && static_cast<unsigned char>(text[1]) <= 0x9F) {
      // U+0080..U+009F: the C1 controls, CSI (U+009B) among them.
      shown += "M-";
      AppendLowBits(shown, static_cast<unsigned char>(text[1]));
    } else if (length > 1) {
      shown.append(text.substr(0, length));
    } else {
      shown += "M-";
      AppendLowBits(shown, lead);
    }
    // An invalid byte is consumed alone, so decoding resumes at the very next byte and the loop
    // always advances: in 0xE9 'a', the 'a' is still shown.
    text.remove_prefix(length == 0 ? 1 : length);
  }
  return shown;
}
