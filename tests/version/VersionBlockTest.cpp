// The block's layout and its parser: values come back as Windows-1252, and
// a damaged block gives no value without reading outside its bytes.

#include "ElfFixture.h"
#include "uVersionBlock.h"
#include "uVersionFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>

using namespace VersionBlock;

namespace {

constexpr char Table[] = "\\StringFileInfo\\080904E4\\";

std::optional<std::string> Text(std::span<const uint8_t> block, const std::string& path) {
  std::string value = "unchanged";
  if (!QueryText(block, path, value)) {
    EXPECT_EQ(value, "unchanged") << "a failed query must leave the value alone";
    return std::nullopt;
  }
  return value;
}

void PutU16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}

size_t Find(const std::vector<uint8_t>& b, std::u16string_view key) {
  std::vector<uint8_t> needle;
  for (const char16_t c : key) needle.insert(needle.end(), {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8)});
  const auto it = std::search(b.begin(), b.end(), needle.begin(), needle.end());
  return static_cast<size_t>(it - b.begin());
}

}  // namespace

TEST(VersionBlock, ValuesComeBackAsWindows1252) {
  const auto block = BuildVersionBlock(VersionTest::ProgramData());
  EXPECT_EQ(Text(block, std::string(Table) + "FileDescription"), "Corvatch Tool");
  EXPECT_EQ(Text(block, std::string(Table) + "FileDate"), "2008-Mar-18");
  EXPECT_EQ(Text(block, std::string(Table) + "LegalCopyright"), "\xA9 2008 Ondrask");
  EXPECT_EQ(Text(block, std::string(Table) + "InternalName"), "");
  // Keys compare without regard to case; the path may lack its first backslash.
  EXPECT_EQ(Text(block, "stringfileinfo\\080904e4\\FILEVERSION"), "1.1.0.2");
  // Missing keys, another table, a node that holds no text.
  EXPECT_EQ(Text(block, std::string(Table) + "PrivateBuild"), std::nullopt);
  EXPECT_EQ(Text(block, "\\StringFileInfo\\040904B0\\FileVersion"), std::nullopt);
  EXPECT_EQ(Text(block, "\\VarFileInfo\\Translation"), std::nullopt);
}

TEST(VersionBlock, FixedPartAndTranslation) {
  const auto fixed = QueryFixed(BuildVersionBlock(VersionTest::ProgramData()));
  ASSERT_TRUE(fixed);
  EXPECT_EQ(UnpackVersion(fixed->FileVersionMS, fixed->FileVersionLS), "1.1.0.2");
  EXPECT_EQ(UnpackVersion(fixed->ProductVersionMS, fixed->ProductVersionLS), "1.1.0.2");
  EXPECT_EQ(fixed->FileType, FileTypeApp);
  EXPECT_EQ(fixed->FileOS, OsWindows32);
  EXPECT_EQ(fixed->FileFlags, 0u);

  auto data = VersionTest::ProgramData();
  data.Language = 0x0409;
  data.CodePage = 0x04B0;
  const auto block = BuildVersionBlock(data);
  EXPECT_EQ(Text(block, "\\StringFileInfo\\040904B0\\FileDate"), "2008-Mar-18");
  EXPECT_EQ(Text(block, std::string(Table) + "FileDate"), std::nullopt);
  // The translation list's one pair, as the last four bytes.
  EXPECT_EQ(std::vector<uint8_t>(block.end() - 4, block.end()), (std::vector<uint8_t>{0x09, 0x04, 0xB0, 0x04}));
}

TEST(VersionBlock, CharactersOutsideTheCodePage) {
  auto data = VersionTest::ProgramData();
  data.Strings = {{"A", "€ – ™ \xC3\xBF"}, {"B", "Ω \xF0\x9F\x93\x9E!"}};
  const auto block = BuildVersionBlock(data);
  EXPECT_EQ(Text(block, std::string(Table) + "A"), "\x80 \x96 \x99 \xFF");
  // Neither Greek nor a character beyond 16 bits (two UTF-16 units) exists there.
  EXPECT_EQ(Text(block, std::string(Table) + "B"),
            "? ?"
            "?!");

  for (const char* bad : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "a\xFF"}) {
    data.Strings = {{"A", bad}};
    EXPECT_THROW(BuildVersionBlock(data), std::invalid_argument) << bad;
  }
}

TEST(VersionBlock, PackVersion) {
  EXPECT_EQ(PackVersion("1.1.0.2"), std::make_pair(0x00010001u, 0x00000002u));
  EXPECT_EQ(PackVersion("65535.2.3.4"), std::make_pair(0xFFFF0002u, 0x00030004u));
  for (const char* bad : {"", "1.1.0", "1.1.0.2.3", "1.1.0.65536", "1..0.2", "1.1.0.2 ", "a.b.c.d", "-1.0.0.0"})
    EXPECT_THROW(PackVersion(bad), std::invalid_argument) << bad;
}

// Every prefix of a good block, in a heap buffer of exactly that size so
// that the sanitizer sees any read beyond it. As cut, the root's length
// claims more than there is, and nothing is found; with the root's length
// made to fit, the nodes inside are cut, and a value is either the right one
// or none.
TEST(VersionBlock, TruncatedBlockGivesNoValueAndStaysInside) {
  const auto block = BuildVersionBlock(VersionTest::ProgramData());
  const char* const keys[] = {"CompanyName", "FileDescription", "LegalCopyright", "FileDate"};
  for (size_t size = 0; size < block.size(); ++size) {
    for (const bool rootFits : {false, true}) {
      auto copy = std::make_unique<uint8_t[]>(size + 1);  // +1: new[0] has no byte to point at
      std::copy_n(block.begin(), size, copy.get());
      if (rootFits && size >= 2) {
        copy[0] = static_cast<uint8_t>(size);
        copy[1] = static_cast<uint8_t>(size >> 8);
      }
      const std::span<const uint8_t> cut(copy.get(), size);
      for (const char* key : keys) {
        const auto value = Text(cut, std::string(Table) + key);
        if (!rootFits) {
          EXPECT_EQ(value, std::nullopt) << size;
        } else if (value) {
          EXPECT_EQ(*value, *Text(block, std::string(Table) + key)) << size;
        }
      }
      const auto fixed = QueryFixed(cut);
      if (fixed) {
        EXPECT_EQ(*fixed, *QueryFixed(block)) << size;
      }
    }
  }
}

TEST(VersionBlock, MalformedLengthsGiveNoValue) {
  const auto good = BuildVersionBlock(VersionTest::ProgramData());
  const std::string path = std::string(Table) + "FileDate";
  const size_t date = Find(good, u"FileDate") - 6;  // the node's header
  const size_t table = Find(good, u"080904E4") - 6;
  struct TCase {
    const char* Name;
    size_t At;
    uint16_t Value;
  } cases[] = {
      {"root longer than the block", 0, 0xFFFF},       {"root shorter than its header", 0, 5},
      {"table longer than its parent", table, 0xFFFF}, {"table of zero length", table, 0},
      {"node longer than its parent", date, 0x0200},   {"text value beyond its node", date + 2, 0x0100},
  };
  for (const auto& c : cases) {
    auto bad = good;
    PutU16(bad, c.At, c.Value);
    EXPECT_EQ(Text(bad, path), std::nullopt) << c.Name;
  }
  // A key whose terminator is missing runs to the end of its node.
  auto bad = good;
  const size_t dateLength = good[date] | good[date + 1] << 8;
  for (size_t at = date + 6; at + 1 < date + dateLength; at += 2) PutU16(bad, at, u'X');
  EXPECT_EQ(Text(bad, path), std::nullopt);
}

#ifdef CORVATCH_RES_FILE
// The resource compiler, given the resource script that the build makes
// from the same data, must produce exactly the block that the build puts
// into the executable (this test program carries it too).
TEST(VersionBlock, SameBytesAsTheResourceCompilerMakes) {
  std::ifstream in(CORVATCH_RES_FILE, std::ios::binary);
  ASSERT_TRUE(in);
  const std::vector<uint8_t> res((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto u32 = [&](size_t at) {
    return uint32_t{res[at]} | uint32_t{res[at + 1]} << 8 | uint32_t{res[at + 2]} << 16 | uint32_t{res[at + 3]} << 24;
  };
  std::vector<uint8_t> compiled;
  // Entries: data size, header size, type (0xFFFF then the number 16 for a
  // version resource), ...; the data follows the header, padded to 4.
  for (size_t at = 0; at + 12 <= res.size();) {
    const size_t dataSize = u32(at), headerSize = u32(at + 4);
    ASSERT_LE(at + headerSize + dataSize, res.size());
    if (u32(at + 8) == 0x0010FFFF)
      compiled.assign(res.begin() + at + headerSize, res.begin() + at + headerSize + dataSize);
    at = (at + headerSize + dataSize + 3) & ~size_t{3};
  }
  ASSERT_FALSE(compiled.empty()) << "no version resource in " << CORVATCH_RES_FILE;

  uint32_t handle = 0;
  const uint32_t size = VersionFile::GetVersionInfoSize("/proc/self/exe", handle);
  std::vector<uint8_t> carried(size);
  ASSERT_TRUE(VersionFile::GetVersionInfo("/proc/self/exe", handle, size, carried.data()));
  EXPECT_EQ(carried, compiled);
}
#endif
