#pragma once
// Windows-1252, the single-byte code page of the device's text and of the
// program's version strings, to UTF-16 and back. No Qt here: the version
// block's tools use it too.

#include <optional>
#include <string>
#include <string_view>

// Every byte to its character. The five bytes that the code page leaves
// undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) map to the C1 controls of the
// same value, as the system's own conversion does.
char16_t Cp1252ToUtf16(unsigned char byte);

// The byte for a character; nothing when the code page lacks it.
std::optional<unsigned char> Utf16ToCp1252(char16_t ch);

// Every byte to its character, in UTF-8.
std::string Cp1252ToUtf8(std::string_view bytes);

// Device text as it is shown, in UTF-8. CR LF, CR alone and LF alone end a
// line (as LF); every other control character is shown in caret notation
// (^@, ^I, ^[, ^?) and each byte the code page leaves undefined as M- and
// its low seven bits in caret notation (M-^A for 0x81), so a device's stray
// byte can neither break a line nor vanish, nor act on a terminal, the
// installed faces draw it, and bytes can be told apart.
std::string Cp1252DisplayText(std::string_view bytes);
