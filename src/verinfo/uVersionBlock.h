#pragma once
// The version block: the binary layout in which a Windows program keeps its
// version resource, which our program also carries on Linux (inside its own
// executable file) so that one reader serves both systems.
//
// The block is a tree of nodes. Each node starts on a 4-byte boundary:
//   u16 length        bytes of the node, its value and its children
//   u16 value length  UTF-16 units for a text node, bytes for a binary one
//   u16 type          1 = text, 0 = binary
//   key               UTF-16, zero-terminated, then padding to 4 bytes
//   value             then padding to 4 bytes
//   children
// The root "VS_VERSION_INFO" holds the fixed part as its binary value and
// two children: "StringFileInfo" with one string table per language and
// code page (key such as "080904E4"), and "VarFileInfo" with "Translation",
// the list of language and code-page pairs. Everything is little-endian.
//
// Nothing here trusts the block: every length and offset is checked against
// the bytes given, and a block that does not hold together gives no value.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace VersionBlock {

// On Linux the executable carries its block as this ELF section.
inline constexpr char ElfSectionName[] = ".corvatch_version";

// Values of the fixed part's fields that this program uses.
inline constexpr uint32_t FixedSignature = 0xFEEF04BD;
inline constexpr uint32_t FixedStructVersion = 0x00010000;
inline constexpr uint32_t FixedFlagsMask = 0x3F;     // every flag is meaningful
inline constexpr uint32_t OsWindows32 = 0x00000004;  // 32-bit Windows
inline constexpr uint32_t FileTypeApp = 0x00000001;  // an application (not a library)

// The fixed part, as its thirteen 32-bit fields.
struct TFixedFileInfo {
  uint32_t Signature = FixedSignature;
  uint32_t StructVersion = FixedStructVersion;
  uint32_t FileVersionMS = 0;  // major << 16 | minor
  uint32_t FileVersionLS = 0;  // release << 16 | build
  uint32_t ProductVersionMS = 0;
  uint32_t ProductVersionLS = 0;
  uint32_t FileFlagsMask = FixedFlagsMask;
  uint32_t FileFlags = 0;
  uint32_t FileOS = OsWindows32;
  uint32_t FileType = FileTypeApp;
  uint32_t FileSubtype = 0;
  uint32_t FileDateMS = 0;
  uint32_t FileDateLS = 0;
  bool operator==(const TFixedFileInfo&) const = default;
};
inline constexpr size_t FixedFileInfoSize = 13 * 4;

// Packs "a.b.c.d" into the two 32-bit halves of a fixed-part version;
// throws std::invalid_argument unless there are four parts of 0..65535.
std::pair<uint32_t, uint32_t> PackVersion(std::string_view dotted);
// The reverse: "a.b.c.d".
std::string UnpackVersion(uint32_t ms, uint32_t ls);

// What a block holds. Keys and values are UTF-8; the order of Strings is
// kept in the block.
struct TVersionData {
  TFixedFileInfo Fixed;
  uint16_t Language = 0x0809;
  uint16_t CodePage = 0x04E4;
  std::vector<std::pair<std::string, std::string>> Strings;
};

// Lays out a block with one string table (for Language/CodePage) and a
// translation list holding that one pair. Throws std::invalid_argument for
// text that is not valid UTF-8 or a block that outgrows 16-bit lengths.
std::vector<uint8_t> BuildVersionBlock(const TVersionData& data);

// Looks up a text value by its path, "\StringFileInfo\080904E4\FileDate";
// keys compare without regard to ASCII case. On success `value` is the text
// up to its terminating zero, converted to Windows-1252 bytes (a character
// that code page lacks becomes '?'). False when the path is not there, the
// node is not text, or the block is malformed on the way.
bool QueryText(std::span<const uint8_t> block, std::string_view path, std::string& value);

// The fixed part (the root's value), when it is there and well-formed.
std::optional<TFixedFileInfo> QueryFixed(std::span<const uint8_t> block);

}  // namespace VersionBlock
