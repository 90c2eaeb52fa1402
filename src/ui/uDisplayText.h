#pragma once
// Device text is single-byte Windows-1252 and stays as bytes below the
// window; these turn it into display text, by the code page's one table
// (uCodePage1252.h).

#include <QString>

#include <string_view>

// Every byte to its Windows-1252 character.
QString DecodeWin1252(std::string_view bytes);

// Text for the details box, as Cp1252DisplayText (uCodePage1252.h) has it.
QString DisplayText(std::string_view bytes);
