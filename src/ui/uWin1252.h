#pragma once
// Device text is single-byte Windows-1252 and stays as bytes below the
// window; these turn it into display text.

#include <QString>

#include <string_view>

// Every byte to its Windows-1252 character. The five bytes that code page
// leaves undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) map to the C1 controls
// of the same value, as the system's own conversion does.
char16_t Win1252ToUnicode(unsigned char byte);
QString DecodeWin1252(std::string_view bytes);

// Text for the details box. CR LF, CR alone and LF alone end a line; every
// other control character (and the undefined bytes) is shown as a visible
// symbol, so a device's stray byte can neither break a line nor vanish.
QString DisplayText(std::string_view bytes);
