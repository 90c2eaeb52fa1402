// Feeds arbitrary bytes to the version block parser as a block: every
// lookup must end in a value or none, never a read outside the bytes.

#include "uVersionBlock.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> block(data, size);
  static const char* const paths[] = {
      "\\StringFileInfo\\080904E4\\FileVersion",
      "\\StringFileInfo\\080904E4\\FileDate",
      "\\StringFileInfo\\080904E4\\LegalCopyright",
      "\\StringFileInfo\\080904E4\\FileDescription",
      "\\VarFileInfo\\Translation",
      "\\StringFileInfo",
      "\\",
      "",
  };
  std::string value;
  for (const char* path : paths) VersionBlock::QueryText(block, path, value);
  VersionBlock::QueryFixed(block);
  return 0;
}
