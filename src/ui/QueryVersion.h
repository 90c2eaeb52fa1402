#pragma once
// TVersionReader: reads four texts from a program file's version block,
// once, when it is created.

#include <cstdint>
#include <memory>
#include <string>

class TVersionReader {
public:
  // The string table this program's block uses: language 0809 (English,
  // United Kingdom), code page 04E4 (Windows-1252).
  static constexpr char StringTable[] = "\\StringFileInfo\\080904E4\\";
  // The defaults, kept when the file has no version block. "\xA9" is the
  // copyright sign in Windows-1252.
  static constexpr char Unknown[] = "?";
  static constexpr char UnknownCopyright[] = "\xA9 ?";

  // Reads the version block of `fileName` (a path in the local 8-bit
  // encoding) and from it the four texts. Never throws for a missing,
  // unreadable or malformed file: the texts then keep their defaults, or
  // come out empty for keys that the block does not hold.
  explicit TVersionReader(const std::string& fileName);
  ~TVersionReader();
  TVersionReader(const TVersionReader&) = delete;
  TVersionReader& operator=(const TVersionReader&) = delete;

  // The value of `key` in the 080904E4 string table, or empty. The
  // resource's translation list is not consulted.
  std::string QueryValue(const std::string& key) const;

  // Windows-1252 bytes, decoded only for display.
  const std::string& FileVersion() const { return FFileVersion; }
  const std::string& FileDate() const { return FFileDate; }
  const std::string& Description() const { return FDescription; }
  const std::string& Copyright() const { return FCopyright; }
  bool Valid() const { return FValid; }

private:
  std::string FFileVersion = Unknown;
  std::string FFileDate = Unknown;
  std::string FDescription = Unknown;
  std::string FCopyright = UnknownCopyright;
  uint32_t FSize = 0;
  // Kept until destruction, although only the constructor reads it.
  std::unique_ptr<uint8_t[]> FBlock;
  uint32_t FVerHandle = 0;
  bool FValid = false;
};
