// The watch of a device path on Linux, on real pseudo-terminals and links
// in a folder of the test's own: what moved, what changed, and the
// terminals that are never opened.

#include "PtyPair.h"
#include "uPortWatchPosix.h"
#include "uPosixDevice.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

class TFolder {
public:
  TFolder() {
    char path[] = "/tmp/corvatch-watch-XXXXXX";
    if (::mkdtemp(path) != nullptr) Path = path;
  }
  ~TFolder() {
    std::error_code ignored;
    fs::remove_all(Path, ignored);
  }
  std::string Path;
};

using TPty = TPtyPair;

// Points `link` at `target` as corvatch-sim --link does: a new link put in
// place in one step.
void Repoint(const std::string& link, const std::string& target) {
  const std::string next = link + ".new";
  ASSERT_EQ(::symlink(target.c_str(), next.c_str()), 0);
  ASSERT_EQ(::rename(next.c_str(), link.c_str()), 0);
}

TEST(PortWatch, APathThatLeadsElsewhereOrNowhereHasMovedAndAChangeInItsFolderIsSeen) {
  TFolder folder;
  TPty a, b;
  ASSERT_FALSE(a.Path.empty());
  ASSERT_FALSE(b.Path.empty());
  const std::string link = folder.Path + "/corvatch";
  Repoint(link, a.Path);
  const auto watch = WatchDevicePath(link);
  ASSERT_NE(watch, nullptr);
  ASSERT_GE(watch->Handle(), 0);
  watch->Opened();
  EXPECT_EQ(watch->Moved(), "");
  (void)watch->Changed();

  Repoint(link, b.Path);
  EXPECT_EQ(watch->Moved(), link + " now leads to another device");
  EXPECT_TRUE(watch->Changed()) << "the link put in place is a change in its folder";
  EXPECT_FALSE(watch->Changed()) << "a change is told once";

  fs::remove(link);
  EXPECT_EQ(watch->Moved(), "nothing is at " + link + " any more");
  EXPECT_TRUE(watch->Changed());
}

TEST(PortWatch, AFolderThatIsNotThereYetIsWatchedFromAbove) {
  TFolder folder;
  TPty a;
  const std::string link = folder.Path + "/by-id/corvatch";
  const auto watch = WatchDevicePath(link);
  ASSERT_NE(watch, nullptr);
  EXPECT_FALSE(watch->Changed());
  fs::create_directory(folder.Path + "/by-id");
  EXPECT_TRUE(watch->Changed());
  Repoint(link, a.Path);
  EXPECT_TRUE(watch->Changed()) << "the folder made is watched from then on";
}

TEST(PortWatch, APseudoTerminalThatHungUpIsFollowedOnlyThroughALinkMadeAgain) {
  TFolder folder;
  TPty first;
  ASSERT_TRUE(IsPtySlave(first.Device()));
  const std::string link = folder.Path + "/corvatch";
  Repoint(link, first.Path);

  // Named by its own path: never again, whatever has that number now.
  const auto byPath = WatchDevicePath(first.Path);
  EXPECT_EQ(byPath->Refusal(false), "");
  byPath->Opened();
  EXPECT_NE(byPath->Refusal(true).find("hung up; its number may now be another session's terminal"), std::string::npos)
      << byPath->Refusal(true);

  // Through a link: not while it is the link that led to the old one, and
  // again once a new link is made.
  const auto byLink = WatchDevicePath(link);
  byLink->Opened();
  EXPECT_NE(byLink->Refusal(true).find("waiting for the link to be made again"), std::string::npos);
  TPty second;
  Repoint(link, second.Path);
  EXPECT_EQ(byLink->Refusal(true), "");
}

TEST(PortWatch, AControllingTerminalIsFoundInTheProcessTable) {
  TFolder proc;
  TPty pty;
  const dev_t device = pty.Device();
  ASSERT_NE(device, 0u);
  // /proc/PID/stat's tty_nr: minor's low byte, major, minor's high bits.
  const unsigned long long ttyNr = (minor(device) & 0xFFu) | (static_cast<unsigned long long>(major(device)) << 8) |
                                   ((static_cast<unsigned long long>(minor(device)) & ~0xFFull) << 12);
  const auto process = [&](const std::string& pid, const std::string& stat) {
    fs::create_directory(proc.Path + "/" + pid);
    std::ofstream(proc.Path + "/" + pid + "/stat") << stat;
  };
  process("self", "not a process");
  process("17", "17 (bash) S 1 17 17 0 -1");
  // A name may hold blanks and parentheses: the fields count from the last.
  process("42", "42 (my (odd) name) S 1 42 42 " + std::to_string(ttyNr) + " 42 4194560");
  EXPECT_EQ(ControllingTerminalOwner(device, proc.Path), "process 42, my (odd) name");
  EXPECT_EQ(ControllingTerminalOwner(device + 1, proc.Path), "");

  const auto watch = WatchDevicePath(pty.Path, proc.Path);
  EXPECT_EQ(watch->Refusal(false), pty.Path +
                                       " is the terminal of another session (process 42, my (odd) name): a "
                                       "terminal that somebody works in is never opened");
}

}  // namespace
