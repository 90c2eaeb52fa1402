#pragma once
// Device text is single-byte Windows-1252 and stays as bytes below the
// window; these turn it into display text, by the code page's one table
// (uCodePage1252.h).

#include <QString>

#include <string_view>

// Every byte to its Windows-1252 character.
QString DecodeWin1252(std::string_view bytes);

// Text for the details box. CR LF, CR alone and LF alone end a line; every
// other control character is shown in caret notation (^@, ^I, ^[, ^?) and
// each byte the code page leaves undefined as M- and its low seven bits in
// caret notation (M-^A for 0x81), so a device's stray byte can neither break
// a line nor vanish, the installed faces draw it, and bytes can be told
// apart.
QString DisplayText(std::string_view bytes);
