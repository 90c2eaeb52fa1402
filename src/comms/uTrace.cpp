#include "uTrace.h"

#include "uComms.h"
#include "uDeviceRelay.h"
#include "uPortNameDisplay.h"
#include "uVisibleText.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <string_view>
#include <utility>

using namespace CommBits;

namespace {

// Bytes shown on one line of a byte record.
constexpr uint32_t BytesPerLine = 16;
// Reads that follow each other this closely share a line: at 19200 baud a
// reader gets about one byte a read, and a reply would take a line a byte.
constexpr uint64_t JoinReadsMicros = 20000;

std::string LocalTimestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  if (localtime_s(&local, &now) != 0) return "(unknown time)";
#else
  if (localtime_r(&now, &local) == nullptr) return "(unknown time)";
#endif
  char text[32];
  // No %z: the Windows runtime spells it as the zone's name.
  if (std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local) == 0) return "(unknown time)";
  return text;
}

void AppendSeconds(std::string& out, uint64_t micros) {
  char text[32];
  std::snprintf(text, sizeof text, "%" PRIu64 ".%06" PRIu64, micros / 1000000, micros % 1000000);
  out += text;
}

// "COM1:" is traced as "COM1".
std::string PortLabel(const std::string& portName) {
  if (!portName.empty() && portName.back() == ':') return portName.substr(0, portName.size() - 1);
  return portName;
}

std::string LinesText(uint32_t status) {
  std::string text = "lines";
  text += (status & MsCtsOn) != 0 ? " CTS+" : " CTS-";
  text += (status & MsDsrOn) != 0 ? " DSR+" : " DSR-";
  // The device uses neither; they are shown only while on.
  if ((status & MsRingOn) != 0) text += " RI+";
  if ((status & MsRlsdOn) != 0) text += " DCD+";
  return text;
}

std::string ErrorText(uint32_t errors) {
  std::string text = "error";
  const std::pair<uint32_t, const char*> names[] = {{CeFrame, "framing"},
                                                    {CeRxParity, "parity"},
                                                    {CeOverrun, "overrun"},
                                                    {CeRxOver, "rx-overflow"},
                                                    {CeBreak, "break"}};
  uint32_t rest = errors;
  for (const auto& [bit, name] : names) {
    if ((errors & bit) == 0) continue;
    text += ' ';
    text += name;
    rest &= ~bit;
  }
  if (rest != 0) {
    char other[24];
    std::snprintf(other, sizeof other, " 0x%" PRIX32, rest);
    text += other;
  }
  return text;
}

std::string SettingsText(const TCommState& state) {
  const char parity = state.Parity < 5 ? "NOEMS"[state.Parity] : '?';
  const char* stop = state.StopBits == One5StopBits ? "1.5" : state.StopBits == TwoStopBits ? "2" : "1";
  std::string text =
      "settings " + std::to_string(state.BaudRate) + " " + std::to_string(state.ByteSize) + parity + stop + ", flow";
  const size_t bare = text.size();
  if ((state.Flags & FlagOutxCtsFlow) != 0) text += " CTS";
  if ((state.Flags & FlagOutxDsrFlow) != 0) text += " DSR";
  if ((state.Flags & (FlagOutX | FlagInX)) != 0) text += " XON/XOFF";
  if (text.size() == bare) text += " none";
  return text;
}

std::string EscapeText(TEscape function) {
  switch (function) {
    case TEscape::SetRts: return "RTS on";
    case TEscape::ClrRts: return "RTS off";
    case TEscape::SetDtr: return "DTR on";
    case TEscape::ClrDtr: return "DTR off";
  }
  return "escape";
}

std::string PurgeText(uint32_t flags) {
  std::string text = "purge";
  if ((flags & (PurgeRxAbort | PurgeRxClear)) != 0) text += " rx";
  if ((flags & (PurgeTxAbort | PurgeTxClear)) != 0) text += " tx";
  return text;
}

// A call's record: with why it failed, as the driver tells it, or with what
// it did on its own.
std::string Outcome(std::string text, bool ok, TCommDevice& device) {
  if (!ok) {
    const std::string why = device.LastFailure();
    return why.empty() ? text + " (failed)" : text + " (failed: " + why + ")";
  }
  const std::string remark = device.LastRemark();
  return remark.empty() ? text : text + ": " + remark;
}

// A device that records what passes through it.
class TTraceDevice final : public TDeviceRelay {
public:
  TTraceDevice(std::unique_ptr<TCommDevice> inner, TTraceLog& log, std::string label)
      : TDeviceRelay(std::move(inner)), FLog(log), FLabel(std::move(label)) {}

  bool SetState(const TCommState& state) override {
    const bool ok = Inner().SetState(state);
    Record(Outcome(SettingsText(state), ok, Inner()));
    return ok;
  }

  bool Escape(TEscape function) override {
    const bool ok = Inner().Escape(function);
    Record(Outcome(EscapeText(function), ok, Inner()));
    return ok;
  }

  bool Purge(uint32_t flags) override {
    const bool ok = Inner().Purge(flags);
    Record(Outcome(PurgeText(flags), ok, Inner()));
    return ok;
  }

  bool ClearError(uint32_t& errors, TComStat& stat) override {
    const bool ok = Inner().ClearError(errors, stat);
    if (errors != 0) Record(ErrorText(errors));
    NoteGone();
    return ok;
  }

  bool GetModemStatus(uint32_t& status) override {
    const bool ok = Inner().GetModemStatus(status);
    // Looked at several times a second: received bytes wait no longer.
    FlushReceived();
    // The monitor asks many times a second: only changes are worth a line.
    const uint32_t lines = status & (MsCtsOn | MsDsrOn | MsRingOn | MsRlsdOn);
    const TLinesSeen seen = ok ? TLinesSeen::Known : TLinesSeen::Unreadable;
    bool changed = false;
    {
      const std::lock_guard lock(FLinesMutex);
      changed = seen != FLinesSeen || (ok && lines != FLines);
      FLinesSeen = seen;
      FLines = lines;
    }
    if (changed) Record(ok ? LinesText(lines) : "lines unreadable");
    NoteGone();
    return ok;
  }

  TIoStatus Write(const uint8_t* buffer, uint32_t count, uint32_t& written, TCommEvent& done) override {
    const TIoStatus status = Inner().Write(buffer, count, written, done);
    switch (status) {
      case TIoStatus::Completed:
        RecordBytes("> ", buffer, written);
        if (written < count) {
          const std::string why = Inner().LastFailure();
          Record("> short write: " + std::to_string(written) + " of " + std::to_string(count) +
                 (why.empty() ? "" : " (" + why + ")"));
        }
        break;
      case TIoStatus::Pending:
        // Its completion is waited for above this layer, out of sight: the
        // bytes are recorded as handed to the driver.
        Record("> pending write of " + std::to_string(count));
        RecordBytes("> ", buffer, count);
        break;
      case TIoStatus::Failed: {
        const std::string why = Inner().LastFailure();
        Record("> write of " + std::to_string(count) + " failed" + (why.empty() ? "" : ": " + why));
        break;
      }
    }
    return status;
  }

  TIoStatus Read(uint8_t* buffer, uint32_t count, uint32_t& read, TCommEvent& done) override {
    const TIoStatus status = Inner().Read(buffer, count, read, done);
    if (status == TIoStatus::Completed) {
      if (read > 0) Received(buffer, read);
    } else if (status == TIoStatus::Pending) {
      // The bytes land in the buffer after this call returns, unseen here.
      Record("< pending read of up to " + std::to_string(count));
    }
    return status;
  }

  bool Close() override {
    const bool ok = Inner().Close();
    Record(Outcome("close", ok, Inner()));
    return ok;
  }

  ~TTraceDevice() override { FlushReceived(); }

private:
  enum class TLinesSeen { Never, Known, Unreadable };

  // Calls that cannot fail still find a device gone (a connection lost):
  // the driver's reason is written once, when it first says so.
  void NoteGone() {
    std::string why = Inner().LastFailure();
    {
      const std::lock_guard lock(FLinesMutex);
      if (why.empty() || why == FGoneNoted) return;
      FGoneNoted = why;
    }
    Record("device: " + why);
  }

  // Every other record first writes the bytes received before it, so the
  // file keeps the order in which things happened.
  void Record(const std::string& text) {
    FlushReceived();
    FLog.Line(FLabel, text);
  }

  // Received bytes are gathered into lines of up to 16 while reads follow
  // each other closely; a line is stamped with the time of its last read,
  // so the gap before the next line is the quiet time after those bytes.
  void Received(const uint8_t* bytes, uint32_t count) {
    const std::lock_guard lock(FReceivedMutex);
    const uint64_t now = FLog.NowMicros();
    if (!FReceived.empty() && now - FReceivedAt > JoinReadsMicros) WriteReceived();
    FReceived.append(reinterpret_cast<const char*>(bytes), count);
    FReceivedAt = now;
    while (FReceived.size() >= BytesPerLine) {
      FLog.LineAt(FLabel, BytesText("< ", FReceived.substr(0, BytesPerLine)), FReceivedAt);
      FReceived.erase(0, BytesPerLine);
    }
  }

  void FlushReceived() {
    const std::lock_guard lock(FReceivedMutex);
    WriteReceived();
  }

  void WriteReceived() {
    if (FReceived.empty()) return;
    FLog.LineAt(FLabel, BytesText("< ", FReceived), FReceivedAt);
    FReceived.clear();
  }

  static std::string BytesText(const char* direction, std::string_view bytes) {
    static constexpr char Hex[] = "0123456789ABCDEF";
    std::string text = direction;
    for (const unsigned char b : bytes) {
      text += Hex[b >> 4];
      text += Hex[b & 0xF];
      text += ' ';
    }
    text += '|';
    for (const unsigned char b : bytes) text += b >= 0x20 && b < 0x7F ? char(b) : '.';
    text += '|';
    return text;
  }

  void RecordBytes(const char* direction, const uint8_t* bytes, uint32_t count) {
    for (uint32_t start = 0; start < count; start += BytesPerLine) {
      const uint32_t end = std::min(count, start + BytesPerLine);
      Record(BytesText(direction, std::string_view(reinterpret_cast<const char*>(bytes) + start, end - start)));
    }
  }

  TTraceLog& FLog;
  const std::string FLabel;
  std::mutex FReceivedMutex;
  std::string FReceived;
  uint64_t FReceivedAt = 0;
  std::mutex FLinesMutex;
  TLinesSeen FLinesSeen = TLinesSeen::Never;
  uint32_t FLines = 0;
  std::string FGoneNoted;
};

}  // namespace

namespace {

// The descriptor of a file that was opened without blocking, to be written
// directly (stdio cannot write part of its buffer and keep the rest); -1
// for any other, written through stdio.
int NonBlockingDescriptor(std::FILE* file) {
#ifdef _WIN32
  (void)file;
  return -1;
#else
  const int fd = file == nullptr ? -1 : ::fileno(file);
  const int flags = fd < 0 ? -1 : ::fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_NONBLOCK) != 0 ? fd : -1;
#endif
}

}  // namespace

TTraceLog::TTraceLog(std::FILE* file, TClock& clock, std::string name)
    : FFile(file),
      FDescriptor(NonBlockingDescriptor(file)),
      FClock(clock),
      FName(std::move(name)),
      FStart(clock.NowMicros()) {
  const std::lock_guard lock(FMutex);
  Write("# corvatch trace " + LocalTimestamp() + "; times in seconds on a monotonic clock\n");
}

TTraceLog::~TTraceLog() {
  if (FOwned) std::fclose(FFile);
}

namespace {

#ifdef _WIN32
std::FILE* OpenTraceFile(const std::string& path, std::string& why) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) why = std::strerror(errno);
  return file;
}
#else
// Opened without blocking: a FIFO that nobody reads would otherwise hold
// the program before any port opens, deaf to Ctrl+C. A FIFO, a terminal or
// a socket stays so, and is written without blocking (a reader that stops
// reading must not hold the program either); a regular file is written as
// any, so that a slow disk loses no line. Never made the program's
// controlling terminal, should the file be one.
std::FILE* OpenTraceFile(const std::string& path, std::string& why) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int error = errno;
    struct stat st {};
    why = error == ENXIO && ::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)
              ? "it is a FIFO that nothing reads; start its reader first"
              : std::strerror(error);
    return nullptr;
  }
  struct stat st {};
  const int flags = ::fcntl(fd, F_GETFL);
  bool ready = ::fstat(fd, &st) == 0 && flags >= 0;
  if (ready && S_ISREG(st.st_mode)) ready = ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
  std::FILE* file = ready ? ::fdopen(fd, "wb") : nullptr;
  if (file == nullptr) {
    why = std::strerror(errno);
    ::close(fd);
  }
  return file;
}
#endif

}  // namespace

std::unique_ptr<TTraceLog> TTraceLog::Open(const std::string& path, TClock& clock, std::string& error) {
  // The path came from outside: it is shown with its controls visible.
  const std::string shown = PortNameForDisplay(path);
  std::string why;
  std::FILE* file = OpenTraceFile(path, why);
  if (file == nullptr) {
    error = "cannot write the trace to " + shown + ": " + why;
    return nullptr;
  }
  auto log = std::make_unique<TTraceLog>(file, clock, shown);
  log->FOwned = true;
  // A file that takes not even the header (a full disk, /dev/full) is
  // refused now rather than found out later.
  if (log->Failed()) {
    error = log->Failure();
    return nullptr;
  }
  error.clear();
  return log;
}

std::string TTraceLog::Failure() const {
  const std::lock_guard lock(FMutex);
  return FFailure;
}

uint64_t TTraceLog::Dropped() const {
  const std::lock_guard lock(FMutex);
  return FDropped;
}

bool TTraceLog::Fail(int error) {
  FFailure = "cannot write the trace" + (FName.empty() ? std::string() : " to " + FName) + ": " + std::strerror(error);
  FFailed = true;
  return false;
}

void TTraceLog::Drop() {
  ++FDropped;
  ++FDroppedHere;
  if (FDropsTold) return;
  FDropsTold = true;
  FNotice = "nobody reads the trace" + (FName.empty() ? std::string() : " at " + FName) +
            " fast enough: lines are dropped until its reader catches up";
}

bool TTraceLog::Write(const std::string& line) {
  if (FFailed.load()) return false;
  if (FDescriptor >= 0) return WriteWithoutBlocking(line);
  errno = 0;
  const bool written = std::fwrite(line.data(), 1, line.size(), FFile) == line.size();
  // Flushed at once: the trace must survive a crash or Ctrl+C.
  if (written && std::fflush(FFile) == 0) return true;
  return Fail(errno != 0 ? errno : EIO);
}

#ifdef _WIN32
bool TTraceLog::WriteWithoutBlocking(const std::string&) { return Fail(EBADF); }
#else
namespace {
// Writes what the reader takes of `bytes` now; `error` is set when the
// write failed for a reason other than a full pipe.
size_t WriteNow(int fd, std::string_view bytes, int& error) {
  size_t done = 0;
  error = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) error = errno;
      break;
    }
  }
  return done;
}
}  // namespace

bool TTraceLog::WriteWithoutBlocking(const std::string& line) {
  int error = 0;
  // A line the reader took only part of is finished first, so that lines
  // stay whole; while it cannot be, whatever comes is dropped.
  if (!FPending.empty()) {
    FPending.erase(0, WriteNow(FDescriptor, FPending, error));
    if (error != 0) return Fail(error);
    if (!FPending.empty()) {
      Drop();
      return true;
    }
  }
  std::string text;
  if (FDroppedHere > 0) {
    text = "# " + std::to_string(FDroppedHere) + (FDroppedHere == 1 ? " line" : " lines") +
           " dropped here: the trace's reader did not keep up\n";
  }
  text += line;
  const size_t written = WriteNow(FDescriptor, text, error);
  if (error != 0) return Fail(error);
  if (written == 0) {
    Drop();
    return true;
  }
  FDroppedHere = 0;
  FPending = text.substr(written);
  return true;
}
#endif

void TTraceLog::Line(const std::string& port, const std::string& text) { LineAt(port, text, UINT64_MAX); }

void TTraceLog::LineAt(const std::string& port, const std::string& text, uint64_t atMicros) {
  if (FFailed.load()) return;
  std::string line;
  line.reserve(40 + port.size() + text.size());
  std::unique_lock lock(FMutex);
  if (FFailed.load()) return;
  // Taken under the lock, so that a port's times never run backwards down
  // the file.
  const uint64_t now = std::min(atMicros, FClock.NowMicros());
  const auto [last, first] = FLast.try_emplace(port, FStart);
  AppendSeconds(line, now - FStart);
  line += " (+";
  AppendSeconds(line, now >= last->second ? now - last->second : 0);
  line += ") ";
  line += port;
  line += ' ';
  for (const char c : text) line += c == '\n' || c == '\r' ? ' ' : c;
  line += '\n';
  last->second = std::max(last->second, now);
  const bool written = Write(line);
  // Told outside the lock, the failure once by the write that failed:
  // whoever is told may write something of its own.
  const std::string notice = std::exchange(FNotice, {});
  const std::string reason = written ? std::string() : FFailure;
  lock.unlock();
  if (!notice.empty() && FOnNotice) FOnNotice(notice);
  if (!written && FOnFailure) FOnFailure(reason);
}

TTracePlatform::TTracePlatform(TCommPlatform& inner, TTraceLog& log, std::string label)
    : TPlatformFilter(inner), FLog(log), FLabel(PortNameForDisplay(label)) {}

std::unique_ptr<TCommDevice> TTracePlatform::OpenDevice(const std::string& portName) {
  const std::string label = FLabel.empty() ? PortNameForDisplay(PortLabel(portName)) : FLabel;
  auto device = Inner().OpenDevice(portName);
  // The reason and the port's description carry what came from outside
  // (a mapping, a server's words, the system's name for a device): shown
  // with their controls visible, whatever platform gave them.
  if (!device) {
    const std::string reason = Inner().LastOpenFailure();
    FLog.Line(label, reason.empty() ? "open failed" : "open failed: " + VisibleText(reason));
    return nullptr;
  }
  std::string text = "open " + PortNameForDisplay(PortLabel(portName));
  if (const int number = ComPortNumber(portName); number > 0) {
    const TPortInfo info = Inner().DescribePort(number);
    if (!info.Device.empty()) text += " -> " + PortNameForDisplay(info.Device);
    if (!info.Description.empty()) text += " (" + VisibleText(info.Description) + ")";
  }
  FLog.Line(label, text);
  return std::make_unique<TTraceDevice>(std::move(device), FLog, label);
}
