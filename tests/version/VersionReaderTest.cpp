// TVersionReader over real files: the program's own, and small ELF files
// carrying a damaged, foreign or missing block.

#include "ElfFixture.h"
#include "QueryVersion.h"
#include "uVersionBlock.h"
#include "uVersionFile.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

struct TTexts {
  std::string Description, FileVersion, FileDate, Copyright;
  bool Valid;
  bool operator==(const TTexts&) const = default;
};
std::ostream& operator<<(std::ostream& out, const TTexts& t) {
  return out << '[' << t.Description << "|" << t.FileVersion << "|" << t.FileDate << "|" << t.Copyright << "|"
             << t.Valid << ']';
}

TTexts Read(const std::string& file) {
  const TVersionReader reader(file);
  return {reader.Description(), reader.FileVersion(), reader.FileDate(), reader.Copyright(), reader.Valid()};
}

const TTexts Defaults{"?", "?", "?", "\xA9 ?", false};
const TTexts Empty{"", "", "", "", true};

std::vector<uint8_t> BlockWithout(const std::string& key) {
  auto data = VersionTest::ProgramData();
  std::erase_if(data.Strings, [&](const auto& s) { return s.first == key; });
  return VersionBlock::BuildVersionBlock(data);
}

std::vector<uint8_t> BlockFor(uint16_t language, uint16_t codePage) {
  auto data = VersionTest::ProgramData();
  data.Language = language;
  data.CodePage = codePage;
  return VersionBlock::BuildVersionBlock(data);
}

}  // namespace

// The build's one version source reaches the program's file: the strings,
// and the fixed part, equal the version CMake holds.
TEST(VersionReader, ProgramFileCarriesTheProjectVersion) {
  EXPECT_EQ(Read(CORVATCH_PROGRAM_FILE),
            (TTexts{"Corvatch Tool", CORVATCH_PROJECT_VERSION, "2008-Mar-18", "\xA9 2008 Ondrask", true}));
  const TVersionReader reader(CORVATCH_PROGRAM_FILE);
  EXPECT_EQ(reader.QueryValue("CompanyName"), "Ondrask");
  EXPECT_EQ(reader.QueryValue("ProductVersion"), "1.0.0.0");
  EXPECT_EQ(reader.QueryValue("Comments"), "");

  uint32_t handle = 0;
  const uint32_t size = VersionFile::GetVersionInfoSize(CORVATCH_PROGRAM_FILE, handle);
  std::vector<uint8_t> block(size);
  ASSERT_TRUE(VersionFile::GetVersionInfo(CORVATCH_PROGRAM_FILE, handle, size, block.data()));
  const auto fixed = VersionBlock::QueryFixed(block);
  ASSERT_TRUE(fixed);
  EXPECT_EQ(VersionBlock::UnpackVersion(fixed->FileVersionMS, fixed->FileVersionLS), CORVATCH_PROJECT_VERSION);
  EXPECT_EQ(VersionBlock::UnpackVersion(fixed->ProductVersionMS, fixed->ProductVersionLS), CORVATCH_PROJECT_VERSION);
  EXPECT_EQ(fixed->FileType, VersionBlock::FileTypeApp);
}

TEST(VersionReader, FilesWithoutAGoodBlock) {
  const VersionTest::TTempDir dir;
  const auto good = VersionBlock::BuildVersionBlock(VersionTest::ProgramData());
  { std::ofstream(dir.File("text")) << "not a program\n"; }
  struct TCase {
    const char* Name;
    std::optional<std::vector<uint8_t>> Block;  // no ELF file is written for "missing"
    TTexts Expected;
    const char* Section = VersionBlock::ElfSectionName;
  } cases[] = {
      {"no version section", std::nullopt, Defaults},
      {"empty version section", std::vector<uint8_t>{}, Defaults},
      {"block under another section name", good, Defaults, ".version"},
      {"block without FileDate", BlockWithout("FileDate"), {"Corvatch Tool", "1.1.0.2", "", "\xA9 2008 Ondrask", true}},
      {"block for another language", BlockFor(0x0409, 0x04E4), Empty},
      {"block for another code page", BlockFor(0x0809, 0x04B0), Empty},
      {"truncated block", std::vector<uint8_t>(good.begin(), good.begin() + 200), Empty},
  };
  for (const auto& c : cases) {
    const std::string file = dir.File(c.Name);
    VersionTest::WriteElf(file, c.Block, c.Section);
    EXPECT_EQ(Read(file), c.Expected) << c.Name;
  }
  EXPECT_EQ(Read(dir.File("missing")), Defaults);
  EXPECT_EQ(Read(dir.File("text")), Defaults);
  EXPECT_EQ(Read(""), Defaults);
}
