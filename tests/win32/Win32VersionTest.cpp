// The version reader on the system's own version interface, against the
// resource script this test program is linked with (made from the same
// version source as the program's).

#include "QueryVersion.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

namespace {
std::string OwnFile() {
  char path[MAX_PATH];
  const DWORD n = ::GetModuleFileNameA(nullptr, path, MAX_PATH);
  return std::string(path, n);
}

// A build path as the Windows side sees it: Wine shows the Linux root as Z:.
std::string WindowsPath(std::string path) {
  if (!path.empty() && path.front() == '/') path = "Z:" + path;
  return path;
}
}  // namespace

TEST(Win32Version, ReadsTheFourTextsOfTheProgramsOwnBlock) {
  TVersionReader reader(OwnFile());
  ASSERT_TRUE(reader.Valid());
  EXPECT_EQ(reader.FileVersion(), CORVATCH_EXPECT_FileVersion);
  EXPECT_EQ(reader.FileDate(), CORVATCH_EXPECT_FileDate);
  EXPECT_EQ(reader.Description(), CORVATCH_EXPECT_FileDescription);
  // The copyright sign survives as the one Windows-1252 byte 0xA9.
  EXPECT_EQ(reader.Copyright(), CORVATCH_EXPECT_LegalCopyright);
  EXPECT_EQ(reader.Copyright().substr(0, 2), "\xA9 ");
  EXPECT_EQ(reader.QueryValue("CompanyName"), "Ondrask");
  EXPECT_EQ(reader.QueryValue("InternalName"), "");
  EXPECT_EQ(reader.QueryValue("NoSuchKey"), "");
}

TEST(Win32Version, FilesWithoutABlockKeepTheDefaults) {
  for (const std::string& file : {WindowsPath(CORVATCH_PROBE_FILE), std::string("Z:\\no\\such\\file.exe")}) {
    TVersionReader reader(file);
    EXPECT_FALSE(reader.Valid()) << file;
    EXPECT_EQ(reader.FileVersion(), "?");
    EXPECT_EQ(reader.FileDate(), "?");
    EXPECT_EQ(reader.Description(), "?");
    EXPECT_EQ(reader.Copyright(), "\xA9 ?");
  }
}
