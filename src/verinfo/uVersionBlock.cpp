/*
 * Turns version data into a binary tree of nested nodes and looks values up in such a tree. Each
 * node carries its length, value length, type and UTF-16 key, followed by its value and children
 * on four-byte boundaries. BuildVersionBlock drives TWriter, which opens a node with a blank
 * length and fills it in once the contents are known. QueryText and QueryFixed go the other way:
 * ReadNode checks a node's bounds before its offsets are used, and Walk descends one key at a
 * time. Building reports bad input by exception, querying by an empty or false result.
 */
#include "uVersionBlock.h"

#include "uCodePage1252.h"

#include <algorithm>
#include <charconv>

namespace VersionBlock {

namespace {

constexpr size_t HeaderSize = 6;  // length, value length, type
constexpr uint16_t TypeBinary = 0;
constexpr uint16_t TypeText = 1;
constexpr size_t MaxNodeLength = 0xFFFF;

// Rounds up to a multiple of four: 5 becomes 8, while 8 stays 8.
constexpr size_t Align4(size_t n) { return (n + 3) & ~size_t{3}; }

// ---- writing ----

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  size_t i = 0;
  auto fail = [] { throw std::invalid_argument("version text is not valid UTF-8"); };
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t extra = 0;
    char32_t cp = 0;
    if (lead < 0x80) {
      cp = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1, cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2, cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3, cp = lead & 0x07;
    } else {
      fail();
    }
    // The loop condition keeps i below the size, so this subtraction cannot wrap.
    if (extra > text.size() - 1 - i) fail();  // sequence cut short
    for (size_t k = 1; k <= extra; ++k) {
      const auto cont = static_cast<unsigned char>(text[i + k]);
      if ((cont & 0xC0) != 0x80) fail();
      cp = (cp << 6) | (cont & 0x3F);
    }
    constexpr char32_t MinForLength[4] = {0, 0x80, 0x800, 0x10000};
    // Rejects overlong forms, values past Unicode's end and lone surrogates. C0 80, for example,
    // decodes to 0 with one extra byte, below the 0x80 minimum for that length.
    if (cp < MinForLength[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) fail();
    if (cp >= 0x10000) {
      // Splits into a surrogate pair: U+1F600 leaves 0xF600, whose top bits give 0xD83D and low
      // ten bits 0xDE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += extra + 1;
  }
  return out;
}

// Appends little-endian data to one growing buffer. Nodes nest like brackets: each Begin needs an
// End with the offset it returned, inner nodes first, or a parent's length would miss part of its
// children. Padding counts from the buffer's start, as the reader's does.
class TWriter {
public:
  std::vector<uint8_t> Bytes;

  void U16(uint16_t v) {
    Bytes.push_back(static_cast<uint8_t>(v));
    Bytes.push_back(static_cast<uint8_t>(v >> 8));
  }
  void U32(uint32_t v) {
    U16(static_cast<uint16_t>(v));
    U16(static_cast<uint16_t>(v >> 16));
  }
  void Text(const std::u16string& s) {
    for (const char16_t c : s) U16(c);
    U16(0);
  }
  void Pad() { Bytes.resize(Align4(Bytes.size()), 0); }

  // Starts a node; returns where its length goes.
  size_t Begin(const std::u16string& key, uint16_t valueLength, uint16_t type) {
    Pad();
    const size_t start = Bytes.size();
    // Holds the length's place until End overwrites it.
    U16(0);
    U16(valueLength);
    U16(type);
    Text(key);
    Pad();
    return start;
  }
  // Ends a node: its length runs to the end of what it holds, without the
  // padding that the next node would add.
  void End(size_t start) {
    const size_t length = Bytes.size() - start;
    if (length > MaxNodeLength) throw std::invalid_argument("version block too large");
    Bytes[start] = static_cast<uint8_t>(length);
    Bytes[start + 1] = static_cast<uint8_t>(length >> 8);
  }
};

// ---- reading ----

uint16_t ReadU16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }
uint32_t ReadU32(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(ReadU16(b, at)) | (static_cast<uint32_t>(ReadU16(b, at + 2)) << 16);
}

// A node's place in the block. Positions are byte offsets from the block's start, not from the
// node, and after a successful ReadNode the value and ChildrenBegin lie no further than End.
struct TNode {
  size_t End = 0;  // one past the node's last byte
  uint16_t Type = 0;
  size_t KeyBegin = 0;  // first UTF-16 unit of the key
  size_t KeyUnits = 0;  // without the terminating zero
  size_t ValueBegin = 0;
  size_t ValueBytes = 0;
  size_t ChildrenBegin = 0;
};

// Reads the node at `at`, which must lie wholly within [at, limit).
bool ReadNode(std::span<const uint8_t> b, size_t at, size_t limit, TNode& node) {
  // Testing at against limit first keeps the subtraction from wrapping.
  if (limit > b.size() || at > limit || limit - at < HeaderSize) return false;
  const size_t length = ReadU16(b, at);
  // The minimum length also guarantees that FindChild moves forward with each node it reads.
  if (length < HeaderSize || length > limit - at) return false;
  node.End = at + length;
  const uint16_t valueLength = ReadU16(b, at + 2);
  node.Type = ReadU16(b, at + 4);
  node.KeyBegin = at + HeaderSize;
  size_t p = node.KeyBegin;
  for (;;) {
    if (node.End - p < 2) return false;  // key runs off the node
    if (ReadU16(b, p) == 0) break;
    p += 2;
  }
  node.KeyUnits = (p - node.KeyBegin) / 2;
  p += 2;
  // Text nodes count their value in UTF-16 units, binary nodes in bytes.
  node.ValueBytes = node.Type == TypeText ? size_t{valueLength} * 2 : valueLength;
  // A node with neither value nor children may stop right after its key.
  node.ValueBegin = std::min(Align4(p), node.End);
  if (node.ValueBytes > node.End - node.ValueBegin) return false;
  // Clamped because a node's length leaves out its trailing padding, so the aligned offset can
  // fall past End.
  node.ChildrenBegin = std::min(Align4(node.ValueBegin + node.ValueBytes), node.End);
  return true;
}

// Compares without regard to case for ASCII letters only. The name is Windows-1252, one byte per
// character, so its size can be compared directly with the key's unit count.
bool KeyIs(std::span<const uint8_t> b, const TNode& node, std::string_view name) {
  if (node.KeyUnits != name.size()) return false;
  auto fold = [](char16_t c) -> char16_t { return c >= u'a' && c <= u'z' ? c - (u'a' - u'A') : c; };
  for (size_t i = 0; i < name.size(); ++i) {
    const char16_t have = ReadU16(b, node.KeyBegin + 2 * i);
    const char16_t want = Cp1252ToUtf16(static_cast<unsigned char>(name[i]));
    if (fold(have) != fold(want)) return false;
  }
  return true;
}

// Tries the children in order and takes the first match. A malformed child ends the search, since
// its length is needed to find the next one. On failure, child may hold the last node tried.
bool FindChild(std::span<const uint8_t> b, const TNode& parent, std::string_view name, TNode& child) {
  size_t at = parent.ChildrenBegin;
  // Aligning can carry at beyond the parent's end, so that is tested before subtracting.
  while (at < parent.End && parent.End - at >= HeaderSize) {
    if (!ReadNode(b, at, parent.End, child)) return false;
    if (KeyIs(b, child, name)) return true;
    at = Align4(child.End);
  }
  return false;
}

// Walks from the root along `path`; an empty path is the root itself.
bool Walk(std::span<const uint8_t> b, std::string_view path, TNode& node) {
  if (!ReadNode(b, 0, b.size(), node)) return false;
  while (!path.empty()) {
    const size_t sep = path.find('\\');
    const std::string_view name = path.substr(0, sep);
    path = sep == std::string_view::npos ? std::string_view{} : path.substr(sep + 1);
    if (name.empty()) continue;  // leading, doubled or trailing backslash
    // Needs its own variable: FindChild overwrites child at each try while still reading the
    // parent's end.
    TNode child;
    if (!FindChild(b, node, name, child)) return false;
    node = child;
  }
  return true;
}

}  // namespace

std::pair<uint32_t, uint32_t> PackVersion(std::string_view dotted) {
  uint32_t part[4] = {};
  const char* p = dotted.data();
  const char* const end = p + dotted.size();
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (p == end || *p != '.') throw std::invalid_argument("version needs four parts");
      ++p;
    }
    const auto [next, ec] = std::from_chars(p, end, part[i]);
    if (ec != std::errc{} || part[i] > 0xFFFF) throw std::invalid_argument("bad version part");
    p = next;
  }
  if (p != end) throw std::invalid_argument("version needs four parts");
  return {part[0] << 16 | part[1], part[2] << 16 | part[3]};
}

std::string UnpackVersion(uint32_t ms, uint32_t ls) {
  return std::to_string(ms >> 16) + '.' + std::to_string(ms & 0xFFFF) + '.' + std::to_string(ls >> 16) + '.' +
         std::to_string(ls & 0xFFFF);
}

// Throws std::invalid_argument when a string is not valid UTF-8 or a node outgrows its 16-bit
// length.
std::vector<uint8_t> BuildVersionBlock(const TVersionData& data) {
  TWriter w;
  const size_t root = w.Begin(u"VS_VERSION_INFO", FixedFileInfoSize, TypeBinary);
  const TFixedFileInfo& f = data.Fixed;
  for (const uint32_t v :
       {f.Signature, f.StructVersion, f.FileVersionMS, f.FileVersionLS, f.ProductVersionMS, f.ProductVersionLS,
        f.FileFlagsMask, f.FileFlags, f.FileOS, f.FileType, f.FileSubtype, f.FileDateMS, f.FileDateLS})
    w.U32(v);

  const size_t stringInfo = w.Begin(u"StringFileInfo", 0, TypeText);
  static constexpr char Hex[] = "0123456789ABCDEF";
  std::u16string tableKey;
  // The table's key is language then code page, four hex digits each, highest first: 0x0409 and
  // 1252 (0x04E4) give "040904E4".
  for (const uint16_t v : {data.Language, data.CodePage})
    for (int shift = 12; shift >= 0; shift -= 4) tableKey.push_back(static_cast<char16_t>(Hex[(v >> shift) & 0xF]));
  const size_t table = w.Begin(tableKey, 0, TypeText);
  for (const auto& [key, value] : data.Strings) {
    const std::u16string text = Utf8ToUtf16(value);
    // The value length counts the terminating zero.
    const size_t s = w.Begin(Utf8ToUtf16(key), static_cast<uint16_t>(text.size() + 1), TypeText);
    w.Text(text);
    w.End(s);
  }
  w.End(table);
  w.End(stringInfo);

  const size_t varInfo = w.Begin(u"VarFileInfo", 0, TypeText);
  // Header and key take 6 + 24 = 30 bytes, padded to 32; with the 4-byte value the node's length
  // is 36.
  const size_t translation = w.Begin(u"Translation", 4, TypeBinary);
  w.U16(data.Language);
  w.U16(data.CodePage);
  w.End(translation);
  w.End(varInfo);
  w.End(root);
  // Bytes is a member of a local, so without the move it would be copied.
  return std::move(w.Bytes);
}

// Stops at the first zero unit and puts '?' for characters Windows-1252 lacks. On failure value is
// left untouched; a text node without a value succeeds with an empty string.
bool QueryText(std::span<const uint8_t> block, std::string_view path, std::string& value) {
  TNode node;
  if (!Walk(block, path, node) || node.Type != TypeText) return false;
  std::string text;
  for (size_t at = node.ValueBegin; at + 2 <= node.ValueBegin + node.ValueBytes; at += 2) {
    const char16_t ch = ReadU16(block, at);
    if (ch == 0) break;
    text.push_back(static_cast<char>(Utf16ToCp1252(ch).value_or('?')));
  }
  value = std::move(text);
  return true;
}

std::optional<TFixedFileInfo> QueryFixed(std::span<const uint8_t> block) {
  TNode root;
  // The size test covers the reads below only while FixedFileInfoSize is at least 52, thirteen
  // fields of four bytes.
  if (!ReadNode(block, 0, block.size(), root) || root.Type != TypeBinary || root.ValueBytes < FixedFileInfoSize)
    return std::nullopt;
  uint32_t v[13];
  for (size_t i = 0; i < 13; ++i) v[i] = ReadU32(block, root.ValueBegin + 4 * i);
  if (v[0] != FixedSignature) return std::nullopt;
  // Filled by position, so the order must stay the one in which BuildVersionBlock writes the
  // fields.
  return TFixedFileInfo{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11], v[12]};
}

}  // namespace VersionBlock
