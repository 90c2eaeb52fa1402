/*
 * Converts Windows-1252 bytes to QString for display.
 */
#include "uDisplayText.h"

#include "uCodePage1252.h"

QString DecodeWin1252(std::string_view bytes) {
  QString text;
  text.reserve(static_cast<qsizetype>(bytes.size()));
  // Without the cast, bytes from 0x80 up would be negative where char is signed.
  for (const char c : bytes) text.append(QChar(Cp1252ToUtf16(static_cast<unsigned char>(c))));
  return text;
}

QString DisplayText(std::string_view bytes) { return QString::fromStdString(Cp1252DisplayText(bytes)); }
