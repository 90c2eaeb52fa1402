#include "uPortWatchPosix.h"

#include "uPosixDevice.h"

#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <string_view>

namespace {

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
    const uint64_t device = CharDeviceAt(FPath);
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
    FOpenedDevice = CharDeviceAt(FPath);
    FOpenedPty = FOpenedDevice != 0 && IsPtySlave(FOpenedDevice);
    FOpenedLink = LinkAt(FPath);
  }

  std::string Moved() override {
    const uint64_t now = CharDeviceAt(FPath);
    if (now == 0) return NothingAt(FPath) ? "nothing is at " + FPath + " any more" : std::string();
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
  uint64_t FOpenedDevice = 0;
  bool FOpenedPty = false;
  TLinkIdentity FOpenedLink;
};

}  // namespace

std::string ControllingTerminalOwner(uint64_t device, const std::string& proc) {
  DIR* dir = ::opendir(proc.c_str());
  if (dir == nullptr) return {};
  std::string owner;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    const auto process = ReadProcessTerminal(proc + "/" + std::string(name) + "/stat");
    if (!process || process->Terminal == 0 || process->Terminal != device) continue;
    owner = "process " + std::string(name) + ", " + process->Name;
    break;
  }
  ::closedir(dir);
  return owner;
}

std::unique_ptr<TPortWatch> WatchDevicePath(const std::string& path, const std::string& proc) {
  if (path.empty() || path.front() != '/') return nullptr;
  return std::make_unique<TPosixPortWatch>(path, proc);
}
