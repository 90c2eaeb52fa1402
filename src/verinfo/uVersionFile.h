#pragma once
// The three calls of the system's version interface that the version reader
// needs, in our own types. On Windows they are the system's calls; on Linux
// our equivalents find the block in the executable's ELF section
// (VersionBlock::ElfSectionName) and read it with uVersionBlock.

#include <cstdint>
#include <string>

namespace VersionFile {

// Bytes needed for the version block of `fileName` (a path in the local
// 8-bit encoding); 0 when the file has no block or cannot be read. Also
// gives `handle`, which the next call takes (always 0 on both systems).
uint32_t GetVersionInfoSize(const std::string& fileName, uint32_t& handle);

// Copies the file's version block into `block`, at most `size` bytes.
// False when the file has no block or cannot be read.
bool GetVersionInfo(const std::string& fileName, uint32_t handle, uint32_t size, void* block);

// Looks up the text at `subBlock` ("\StringFileInfo\080904E4\FileDate") in
// a block filled by GetVersionInfo of `size` bytes. On success `value` is the
// text up to its terminating zero, as Windows-1252 bytes.
bool QueryVersionValue(const void* block, uint32_t size, const std::string& subBlock, std::string& value);

}  // namespace VersionFile
