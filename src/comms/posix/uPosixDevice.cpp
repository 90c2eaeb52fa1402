#include "uPosixDevice.h"

#include "uPortDiscovery.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/serial.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <thread>

using namespace CommBits;

namespace {
// The errors a device gives once it has gone: an unplugged USB adapter
// (EIO; ENODEV or ENXIO on some drivers) or a hung-up terminal.
bool IsGoneError(int error) { return error == EIO || error == ENODEV || error == ENXIO; }

bool SetLine(int fd, unsigned long request, int line) { return ::ioctl(fd, request, &line) == 0; }

TOpenFault FaultOf(int error) {
  switch (error) {
    case EACCES:
    case EPERM: return TOpenFault::PermissionDenied;
    // EBUSY: another program's TIOCEXCL; EWOULDBLOCK: another's lock.
    case EBUSY:
    case EWOULDBLOCK: return TOpenFault::InUse;
    case ENOENT:
    case ENOTDIR:
    case ENXIO:
    case ENODEV: return TOpenFault::NoDevice;
    case ENOTTY:
    case EISDIR: return TOpenFault::NotSerial;
    default: return TOpenFault::Other;
  }
}

std::nullptr_t Refuse(TOpenFailure* failure, int error, int fd = -1) {
  if (fd >= 0) ::close(fd);
  if (failure) *failure = {FaultOf(error), error, {}};
  return nullptr;
}

std::nullptr_t Refuse(TOpenFailure* failure, TOpenFault fault) {
  if (failure) *failure = {fault, 0, {}};
  return nullptr;
}

// A descriptor closed when it goes out of scope.
class TFdCloser {
public:
  explicit TFdCloser(int fd) : FFd(fd) {}
  ~TFdCloser() {
    if (FFd >= 0) ::close(FFd);
  }
  TFdCloser(const TFdCloser&) = delete;
  TFdCloser& operator=(const TFdCloser&) = delete;

private:
  int FFd;
};

// A user's or group's name from the system's databases, or its number.
template <typename TEntry, typename TLookup>
std::string NameOf(unsigned id, TLookup lookup, char* TEntry::*name) {
  TEntry entry{};
  TEntry* found = nullptr;
  std::vector<char> buffer(4096);
  if (lookup(id, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->*name) return found->*name;
  return std::to_string(id);
}

std::string ProcPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// What the kernel calls the object behind a descriptor: its path as resolved.
std::string ResolvedPath(int fd) {
  char target[4096];
  const ssize_t n = ::readlink(ProcPath(fd).c_str(), target, sizeof target);
  return n > 0 && static_cast<size_t>(n) < sizeof target ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// The numbers refused whatever the guard says: /dev/tty leads to the
// caller's terminal, /dev/console to the console, /dev/ptmx makes a new
// pseudo-terminal at each open, and the virtual terminals (tty0 is the one
// on screen) are the machine's own screens and keyboards.
TOpenFault AlwaysRefused(dev_t number) {
  if (number == makedev(5, 0) || number == makedev(5, 1)) return TOpenFault::Console;
  if (number == makedev(5, 2)) return TOpenFault::PtyMultiplexer;
  if (major(number) == 4 && minor(number) < 64) return TOpenFault::VirtualTerminal;
  return TOpenFault::None;
}

// The device number of this process's controlling terminal, as the kernel
// keeps it; 0 when it has none or it cannot be read.
uint64_t ControllingTerminal() {
  const std::optional<TProcessTerminal> self = ReadProcessTerminal("/proc/self/stat");
  return self ? self->Terminal : 0;
}

// Why the object behind fd (an O_PATH descriptor) must not be opened;
// None when it may.
TOpenFault Check(int fd, const TOpenGuard& guard) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return FaultOf(errno);
  if (!S_ISCHR(st.st_mode)) return TOpenFault::NotSerial;
  const dev_t number = st.st_rdev;
  if (const TOpenFault fault = AlwaysRefused(number); fault != TOpenFault::None) return fault;
  const uint64_t session = ControllingTerminal();
  if (session != 0 && number == session) return TOpenFault::OwnTerminal;
  if (IsRefusedConsole(number, guard.RefusedNodes.empty() ? std::string() : ResolvedPath(fd), guard)) {
    return TOpenFault::Console;
  }
  const std::string subsystem = guard.Subsystem ? guard.Subsystem(number) : ReadCharSubsystem("/", number);
  // Pseudo-terminal slaves are terminals that have no entry under
  // /sys/dev/char.
  if (subsystem != "tty" && !(subsystem.empty() && IsPtySlave(number))) return TOpenFault::NotSerial;
  if (guard.Expected != 0 && number != guard.Expected) return TOpenFault::Replaced;
  return TOpenFault::None;
}
}  // namespace

uint64_t CharDeviceAt(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return 0;
  return st.st_rdev;
}

bool NothingAt(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

bool IsPtySlave(uint64_t number) { return major(number) >= 136 && major(number) <= 143; }

std::optional<TProcessTerminal> ReadProcessTerminal(const std::string& statPath) {
  const int fd = ::open(statPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[1024];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  text[n] = '\0';
  // "pid (comm) state ppid pgrp session tty_nr ...": the command's name
  // may hold blanks and parentheses, so the fields are counted from the
  // last ')'.
  const char* open = std::strchr(text, '(');
  const char* close = std::strrchr(text, ')');
  if (open == nullptr || close == nullptr || close < open) return std::nullopt;
  // After the name: the state, the parent, the process group, the session,
  // then the terminal.
  long long ttyNr = 0;
  if (std::sscanf(close + 1, " %*c %*d %*d %*d %lld", &ttyNr) != 1) return std::nullopt;
  TProcessTerminal process;
  process.Name.assign(open + 1, close);
  if (ttyNr > 0) {
    // The kernel's old encoding: the minor's low byte in bits 0-7, the
    // major in bits 8-19, the rest of the minor from bit 20.
    const auto high = static_cast<unsigned>((ttyNr >> 8) & 0xFFF);
    const auto low = static_cast<unsigned>((ttyNr & 0xFF) | ((ttyNr >> 12) & 0xFFF00));
    process.Terminal = makedev(high, low);
  }
  return process;
}

bool IsRefusedConsole(uint64_t number, const std::string& resolved, const TOpenGuard& guard) {
  if (AlwaysRefused(static_cast<dev_t>(number)) != TOpenFault::None) return true;
  if (const uint64_t session = ControllingTerminal(); session != 0 && number == session) return true;
  for (const uint64_t refused : guard.Refused) {
    if (refused != 0 && number == refused) return true;
  }
  return !resolved.empty() &&
         std::find(guard.RefusedNodes.begin(), guard.RefusedNodes.end(), resolved) != guard.RefusedNodes.end();
}

TDeviceAccess DeviceAccessOf(unsigned uid, unsigned gid, unsigned mode) {
  return {NameOf<passwd>(uid, ::getpwuid_r, &passwd::pw_name), NameOf<group>(gid, ::getgrgid_r, &group::gr_name),
          mode & 07777u};
}

std::unique_ptr<TPosixDevice> TPosixDevice::Open(const std::string& path, const TOpenGuard& guard,
                                                 TOpenFailure* failure) {
  if (failure) *failure = {};
  // Resolved once, without opening the device itself; everything below
  // looks at, and then opens, this one object.
  const int object = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (object < 0) return Refuse(failure, errno);
  const TFdCloser closeObject(object);
  if (const TOpenFault fault = Check(object, guard); fault != TOpenFault::None) return Refuse(failure, fault);
  if (guard.BeforeOpen) guard.BeforeOpen();

  // The same object opened for use, through its descriptor rather than the
  // path. Non-blocking, so that neither the open (a port waiting for
  // carrier) nor any later read or write can hang the caller.
  const int fd = ::open(ProcPath(object).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    Refuse(failure, error);
    // Who may open it instead: the reason names the group to join, if any.
    struct stat st {};
    if (failure && failure->Fault == TOpenFault::PermissionDenied && ::fstat(object, &st) == 0) {
      failure->Access = DeviceAccessOf(st.st_uid, st.st_gid, st.st_mode);
    }
    return nullptr;
  }

  // A COM port is held by one program at a time. The advisory lock keeps
  // out every other descriptor, root's too; TIOCEXCL makes the kernel
  // refuse further opens of the terminal to anybody but root, which also
  // keeps out programs that do not look at locks.
  if (::isatty(fd) == 0) return Refuse(failure, ENOTTY, fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return Refuse(failure, errno, fd);
  // The kernel lets root past another program's TIOCEXCL, so the open
  // above succeeds for root on a terminal somebody else holds: the flag
  // itself says the port is busy. A kernel too old to report it (before
  // 3.8) leaves this unknown, and the port is taken as free.
  int exclusive = 0;
  if (::ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0) {
    ::flock(fd, LOCK_UN);
    return Refuse(failure, EBUSY, fd);
  }

  std::unique_ptr<TPosixDevice> device(new TPosixDevice(fd));
  device->FSetExclusive = ::ioctl(fd, TIOCEXCL) == 0;
  termios t{};
  if (::tcgetattr(fd, &t) == 0) {
    // What the line was set to before, for Close to put back.
    device->FSaved = t;
    device->FHaveSaved = true;
    device->FState = PosixSettings::StateFromTermios(t, device->FState);
  }
  // Errors are reported from the open on, never from before it.
  device->FHaveCounters = device->ReadCounters(device->FCounters);
  return device;
}

TPosixDevice::TPosixDevice(int fd) : FFd(fd) {}

TPosixDevice::~TPosixDevice() {
  if (FFd >= 0) Close();
}

bool TPosixDevice::Setup(uint32_t, uint32_t) {
  // The kernel sizes its own queues; there is nothing to ask for.
  return FFd >= 0;
}

bool TPosixDevice::SetTimeouts(const TCommTimeouts& timeouts) {
  // Kept only to be honest about what was asked: reads here always return
  // at once with what has arrived and writes have no time limit, which is
  // what the port asks for.
  FTimeouts = timeouts;
  return FFd >= 0;
}

bool TPosixDevice::GetState(TCommState& state) {
  termios t{};
  if (::tcgetattr(FFd, &t) != 0) return false;
  state = PosixSettings::StateFromTermios(t, FState);
  return true;
}

bool TPosixDevice::SetState(const TCommState& state) {
  termios t{};
  if (::tcgetattr(FFd, &t) != 0) return false;
  if (!PosixSettings::ApplyState(t, state)) return false;
  if (::tcsetattr(FFd, TCSANOW, &t) != 0) return false;
  // tcsetattr succeeds when any part of the change took; a driver that
  // cannot run at the speed keeps its old one, which is a refusal.
  termios now{};
  if (::tcgetattr(FFd, &now) != 0 || PosixSettings::GetSpeed(now) != state.BaudRate) return false;
  FState = state;
  return true;
}

bool TPosixDevice::Escape(TEscape function) {
  switch (function) {
    case TEscape::SetRts: return SetLine(FFd, TIOCMBIS, TIOCM_RTS);
    case TEscape::ClrRts: return SetLine(FFd, TIOCMBIC, TIOCM_RTS);
    case TEscape::SetDtr: return SetLine(FFd, TIOCMBIS, TIOCM_DTR);
    case TEscape::ClrDtr: return SetLine(FFd, TIOCMBIC, TIOCM_DTR);
  }
  return false;
}

bool TPosixDevice::Purge(uint32_t flags) {
  // Every read and write has completed by the time its call returns, so an
  // abort has nothing to stop: aborting and clearing both flush the queue.
  bool ok = true;
  if ((flags & (PurgeTxAbort | PurgeTxClear)) != 0) ok = ::tcflush(FFd, TCOFLUSH) == 0 && ok;
  if ((flags & (PurgeRxAbort | PurgeRxClear)) != 0) ok = ::tcflush(FFd, TCIFLUSH) == 0 && ok;
  return ok;
}

bool TPosixDevice::ReadCounters(PosixSettings::TRxCounters& counters) {
  if (FNoCounters) return false;
  serial_icounter_struct c{};
  if (::ioctl(FFd, TIOCGICOUNT, &c) != 0) {
    // Asked at every queue count: a driver that keeps no counters (a
    // pseudo-terminal) is not asked again.
    FNoCounters = errno == ENOTTY || errno == EINVAL;
    return false;
  }
  counters = {c.frame, c.overrun, c.parity, c.brk, c.buf_overrun};
  return true;
}

bool TPosixDevice::HungUp() const {
  pollfd p{FFd, 0, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool TPosixDevice::ClearError(uint32_t& errors, TComStat& stat) {
  errors = 0;
  stat = TComStat{};
  int queued = 0;
  if (::ioctl(FFd, FIONREAD, &queued) != 0) {
    // A gone device has an empty queue and no errors, so a caller polling
    // for bytes stops at its deadline instead of waiting on a count that
    // can no longer change.
    return IsGoneError(errno);
  }
  stat.cbInQue = static_cast<uint32_t>(queued);
  int pending = 0;
  if (::ioctl(FFd, TIOCOUTQ, &pending) == 0) stat.cbOutQue = static_cast<uint32_t>(pending);

  // Drivers without counters (pseudo-terminals) report no receive errors.
  PosixSettings::TRxCounters now;
  if (ReadCounters(now)) {
    if (FHaveCounters) errors = PosixSettings::ErrorsBetween(FCounters, now);
    FCounters = now;
    FHaveCounters = true;
  }
  return true;
}

bool TPosixDevice::GetModemStatus(uint32_t& status) {
  int lines = 0;
  if (::ioctl(FFd, TIOCMGET, &lines) == 0) {
    status = PosixSettings::ModemStatusFromLines(lines);
    return true;
  }
  // A gone device reads as every line down: that is how the connection
  // monitor sees it leave. Checked before the "not supported" case, since a
  // hung-up terminal may answer either way.
  if (IsGoneError(errno) || HungUp()) {
    status = 0;
    return true;
  }
  // No modem lines here (a pseudo-terminal: ENOTTY, or EINVAL on older
  // kernels): the status is left as the caller set it, which for the port
  // is all lines present.
  return false;
}

TIoStatus TPosixDevice::Write(const uint8_t* buffer, uint32_t count, uint32_t& written, TCommEvent&) {
  written = 0;
  while (written < count) {
    const ssize_t n = ::write(FFd, buffer + written, count - written);
    if (n > 0) {
      written += static_cast<uint32_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The output queue is full: wait, with no time limit as the port
      // asks, until it has room; a device that goes meanwhile ends it.
      pollfd p{FFd, POLLOUT, 0};
      const int ready = ::poll(&p, 1, -1);
      if (ready < 0 && errno != EINTR) return TIoStatus::Failed;
      if (ready > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return TIoStatus::Failed;
      continue;
    }
    return TIoStatus::Failed;
  }
  return TIoStatus::Completed;
}

TIoStatus TPosixDevice::Read(uint8_t* buffer, uint32_t count, uint32_t& read, TCommEvent&) {
  read = 0;
  if (count == 0) return TIoStatus::Completed;
  for (;;) {
    const ssize_t n = ::read(FFd, buffer, count);
    if (n >= 0) {
      // 0 is what a hung-up terminal gives: nothing has arrived.
      read = static_cast<uint32_t>(n);
      return TIoStatus::Completed;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return TIoStatus::Completed;
    return TIoStatus::Failed;
  }
}

bool TPosixDevice::Close() {
  if (FFd < 0) return true;
  // The line goes back to how it was found, as terminal programs leave it;
  // the port has already purged it and lowered its lines. On a device that
  // has gone this fails, and there is nothing left to restore.
  if (FHaveSaved) ::tcsetattr(FFd, TCSANOW, &FSaved);
  // Only our own flag: one that was set before the open made the port busy.
  if (FSetExclusive) ::ioctl(FFd, TIOCNXCL);
  ::flock(FFd, LOCK_UN);
  const int result = ::close(FFd);
  FFd = -1;
  return result == 0;
}

void TPosixDevice::WaitForInput(uint32_t ms) {
  pollfd p{FFd, POLLIN, 0};
  const int timeout = ms > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(ms);
  const auto start = std::chrono::steady_clock::now();
  // Bytes already waiting: back at once.
  if (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0) return;
  const int ready = ::poll(&p, 1, timeout);
  // A gone device is "ready" at once and for ever; returning then would
  // turn every caller's polling loop into a spin, so sleep the whole time.
  if (ready > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return;
  }
  if (ready <= 0) return;
  // Bytes came while waiting. Like a UART's receive FIFO, which speaks up
  // after a few character times rather than at every byte, give the rest
  // of a burst a moment to arrive: a reader woken per byte (as a
  // pseudo-terminal would have it) costs a wake-up and a queue count for
  // each one. Never past the caller's time.
  const uint32_t baud = FState.BaudRate != 0 ? FState.BaudRate : 19200;
  const auto linger = std::chrono::microseconds(uint64_t{LingerCharacters} * BitsPerCharacter * 1'000'000 / baud);
  const auto end = start + std::chrono::milliseconds(ms);
  std::this_thread::sleep_until(std::min(end, std::chrono::steady_clock::now() + linger));
}
