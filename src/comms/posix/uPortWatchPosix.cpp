#include "uPortWatchPosix.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

// The pseudo-terminals' terminal ends have these majors (UNIX98 ptys).
constexpr unsigned PtyFirstMajor = 136;
constexpr unsigned PtyLastMajor = 143;

// How a device's number reads in /proc/PID/stat's tty_nr field.
unsigned long long ProcTtyNumber(dev_t device) {
  const unsigned long long maj = major(device);
  const unsigned long long min = minor(device);
  return (min & 0xFFu) | (maj << 8) | ((min & ~0xFFull) << 12);
}

// The folder part of a path ("/dev" of "/dev/ttyUSB0"); "/" for a file in
// the root.
std::string Folder(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

struct TLinkIdentity {
  bool Link = false;
  ino_t Inode = 0;
  struct timespec Changed {};
  bool Same(const TLinkIdentity& other) const {
    return Link == other.Link && Inode == other.Inode && Changed.tv_sec == other.Changed.tv_sec &&
           Changed.tv_nsec == other.Changed.tv_nsec;
  }
};

TLinkIdentity LinkAt(const std::string& path) {
  TLinkIdentity identity;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return identity;
  identity.Link = true;
  identity.Inode = st.st_ino;
  identity.Changed = st.st_ctim;
  return identity;
}

// The character device at a path, links followed; 0 when there is none.
dev_t DeviceAt(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return 0;
  return st.st_rdev;
}

class TPosixPortWatch final : public TPortWatch {
public:
  TPosixPortWatch(std::string path, std::string proc) : FPath(std::move(path)), FProc(std::move(proc)) {
    FInotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    Arm();
  }
  ~TPosixPortWatch() override {
    if (FInotify >= 0) ::close(FInotify);
  }
  TPosixPortWatch(const TPosixPortWatch&) = delete;
  TPosixPortWatch& operator=(const TPosixPortWatch&) = delete;

  std::string Refusal(bool again) override {
    const dev_t device = DeviceAt(FPath);
    if (again && FOpenedPty) {
      // The terminal the port had is gone, and its number is no identity:
      // only a link made again leads on.
      if (!FOpenedLink.Link) {
        return "the pseudo-terminal " + FPath +
               " hung up; its number may now be another session's terminal, so it is not opened again (a link "
               "made again to the new terminal, as corvatch-sim --link makes, is followed)";
      }
      if (LinkAt(FPath).Same(FOpenedLink)) {
        return "the pseudo-terminal behind " + FPath +
               " hung up; waiting for the link to be made again (its old terminal's number may now be another "
               "session's)";
      }
    }
    if (device != 0) {
      if (const std::string owner = ControllingTerminalOwner(device, FProc); !owner.empty()) {
        return FPath + " is the terminal of another session (" + owner +
               "): a terminal that somebody works in is never opened";
      }
    }
    return {};
  }

  void Opened() override {
    FOpenedDevice = DeviceAt(FPath);
    FOpenedPty = FOpenedDevice != 0 && IsPseudoTerminal(FOpenedDevice);
    FOpenedLink = LinkAt(FPath);
  }

  std::string Moved() override {
    const dev_t now = DeviceAt(FPath);
    if (now == 0) {
      struct stat st {};
      if (::stat(FPath.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR))
        return "nothing is at " + FPath + " any more";
      return {};
    }
    if (FOpenedDevice != 0 && now != FOpenedDevice) return FPath + " now leads to another device";
    return {};
  }

  bool Changed() override {
    if (FInotify < 0) return false;
    bool changed = false;
    alignas(struct inotify_event) std::array<char, 4096> buffer;
    for (;;) {
      const ssize_t got = ::read(FInotify, buffer.data(), buffer.size());
      if (got <= 0) break;
      changed = true;
    }
    // A folder that was missing may be there now: watch it too.
    if (changed) Arm();
    return changed;
  }

  intptr_t Handle() const override { return FInotify; }

private:
  // Watches the path's folder, or, while that is missing, the nearest
  // folder above it that exists, for names made, moved in or changed.
  void Arm() {
    if (FInotify < 0) return;
    std::string folder = Folder(FPath);
    for (;;) {
      const uint32_t mask = IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_DELETE | IN_ONLYDIR;
      if (::inotify_add_watch(FInotify, folder.c_str(), mask) >= 0) return;
      if (folder == "/" || folder == ".") return;
      folder = Folder(folder);
    }
  }

  std::string FPath;
  std::string FProc;
  int FInotify = -1;
  dev_t FOpenedDevice = 0;
  bool FOpenedPty = false;
  TLinkIdentity FOpenedLink;
};

}  // namespace

bool IsPseudoTerminal(dev_t device) {
  const unsigned m = major(device);
  return m >= PtyFirstMajor && m <= PtyLastMajor;
}

std::string ControllingTerminalOwner(dev_t device, const std::string& proc) {
  const unsigned long long wanted = ProcTtyNumber(device);
  DIR* dir = ::opendir(proc.c_str());
  if (dir == nullptr) return {};
  std::string owner;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    const std::string statPath = proc + "/" + std::string(name) + "/stat";
    const int fd = ::open(statPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::array<char, 1024> text{};
    const ssize_t got = ::read(fd, text.data(), text.size() - 1);
    ::close(fd);
    if (got <= 0) continue;
    const std::string_view line(text.data(), static_cast<size_t>(got));
    // "PID (COMM) STATE PPID PGRP SESSION TTY_NR ...": the name may hold
    // anything, so the fields are counted from its last ")".
    const size_t open = line.find('(');
    const size_t close = line.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) continue;
    unsigned long long tty = 0;
    int ppid = 0, pgrp = 0, session = 0;
    char state = 0;
    const std::string rest(line.substr(close + 1));
    if (std::sscanf(rest.c_str(), " %c %d %d %d %llu", &state, &ppid, &pgrp, &session, &tty) != 5) continue;
    if (tty == 0 || tty != wanted) continue;
    owner = "process " + std::string(name) + ", " + std::string(line.substr(open + 1, close - open - 1));
    break;
  }
  ::closedir(dir);
  return owner;
}

std::unique_ptr<TPortWatch> WatchDevicePath(const std::string& path, const std::string& proc) {
  if (path.empty() || path.front() != '/') return nullptr;
  return std::make_unique<TPosixPortWatch>(path, proc);
}
