/*
 * Loads a file's version block into memory once, then looks each text up in it under StringTable
 * plus the key.
 */
#include "QueryVersion.h"

#include "uVersionFile.h"

TVersionReader::TVersionReader(const std::string& fileName) {
  FSize = VersionFile::GetVersionInfoSize(fileName, FVerHandle);
  if (FSize > 0) FBlock = std::make_unique<uint8_t[]>(FSize);
  // A size of 0 leaves FBlock null, which ends the test here and keeps the default texts.
  FValid = FBlock && VersionFile::GetVersionInfo(fileName, FVerHandle, FSize, FBlock.get());
  if (FValid) {
    FFileVersion = QueryValue("FileVersion");
    FFileDate = QueryValue("FileDate");
    FCopyright = QueryValue("LegalCopyright");
    FDescription = QueryValue("FileDescription");
  }
}

TVersionReader::~TVersionReader() = default;

std::string TVersionReader::QueryValue(const std::string& key) const {
  std::string value;
  if (!FBlock || !VersionFile::QueryVersionValue(FBlock.get(), FSize, StringTable + key, value)) return {};
  return value;
}
