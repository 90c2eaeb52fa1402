// The version calls on Windows: the system's own version interface.
#ifdef _WIN32

#include "uVersionFile.h"

#include <windows.h>

#include <cstring>

namespace VersionFile {

uint32_t GetVersionInfoSize(const std::string& fileName, uint32_t& handle) {
  DWORD h = 0;
  const DWORD size = ::GetFileVersionInfoSizeA(fileName.c_str(), &h);
  handle = h;
  return size;
}

bool GetVersionInfo(const std::string& fileName, uint32_t handle, uint32_t size, void* block) {
  return ::GetFileVersionInfoA(fileName.c_str(), handle, size, block) != FALSE;
}

bool QueryVersionValue(const void* block, uint32_t /*size*/, const std::string& subBlock, std::string& value) {
  void* text = nullptr;
  UINT length = 0;
  // The call takes a non-const block; it only reads it for a text value.
  if (!::VerQueryValueA(const_cast<void*>(block), subBlock.c_str(), &text, &length) || !text) return false;
  const char* chars = static_cast<const char*>(text);
  value.assign(chars, ::strnlen(chars, length));
  return true;
}

}  // namespace VersionFile

#endif  // _WIN32
