#pragma once
// TPosixDevice: one open Linux serial device (a UART, a USB adapter or a
// pseudo-terminal) behind the driver seam.
//
// The descriptor is non-blocking and every read and write completes when
// it is issued, so the events passed in are never used.
//
// A device that has gone (a USB adapter pulled while open, or the far side
// of a pseudo-terminal closed) is never an error the caller has to handle:
// it reads as modem lines down, an empty queue and no receive error, and
// waiting for input on it sleeps the whole time. The connection monitor
// then sees the device leave and nothing polls for ever.

#include "CommDevice.h"
#include "uPosixSettings.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Why a device did not open.
enum class TOpenFault {
  None,
  PermissionDenied,  // the user may not open it
  InUse,             // another descriptor or program holds it
  NoDevice,          // nothing there, or the device has gone
  NotSerial,         // it is not a terminal
  Console,           // it is a console, which is never opened
  OwnTerminal,       // the terminal of the caller's own session, by whatever name
  VirtualTerminal,   // one of the machine's virtual terminals (4:0 to 4:63)
  PtyMultiplexer,    // /dev/ptmx (5:2), which makes a new pseudo-terminal at each open
  Replaced,          // it is not the device that was expected there
  Other              // anything else; the error number says what
};

// Who may open a device, as a refused open found it: the owner, the group
// and the permission bits of the device node.
struct TDeviceAccess {
  std::string Owner;  // the owning user's name, or its number when it has none; empty: not known
  std::string Group;  // the owning group's name, or its number
  unsigned Mode = 0;  // the permission bits (0660)
  bool operator==(const TDeviceAccess&) const = default;
};

struct TOpenFailure {
  TOpenFault Fault = TOpenFault::None;
  int Error = 0;         // the system's error number, when there was one
  TDeviceAccess Access;  // for PermissionDenied, when the device was reached
};

// The owner, group and permission bits of a stat result, by name.
TDeviceAccess DeviceAccessOf(unsigned uid, unsigned gid, unsigned mode);

// What Open checks on the object that path leads to before anything opens
// it for reading and writing. Whatever is given here, these are refused:
// /dev/tty (5:0), /dev/console (5:1), /dev/ptmx (5:2), every virtual
// terminal (4:0 to 4:63) and the controlling terminal of the caller's
// session (by its device number, under any name: its /dev/pts path too).
struct TOpenGuard {
  std::vector<uint64_t> Refused;  // device numbers never opened: the consoles
  // Nodes never opened, for a console whose number is not known.
  std::vector<std::string> RefusedNodes;
  // The sysfs class of a character device number ("tty"), empty when sysfs
  // has no entry for it; the machine's own when not given.
  std::function<std::string(uint64_t number)> Subsystem;
  // When not 0, the only device number taken: the device a found port was
  // listed with.
  uint64_t Expected = 0;
  // Called after the checks, just before the read-write open; a test moves
  // the path elsewhere there.
  std::function<void()> BeforeOpen;
};

// Whether the character device `number`, reached at the resolved path
// `resolved`, is one that is never opened: /dev/tty, /dev/console,
// /dev/ptmx, every virtual terminal and the terminal this program runs in
// always, and the guard's consoles.
bool IsRefusedConsole(uint64_t number, const std::string& resolved, const TOpenGuard& guard);

// The device number of the character device at `path`, links followed; 0
// when nothing, or something other than a character device, is there.
uint64_t CharDeviceAt(const std::string& path);
// Whether nothing at all is at `path` (not merely something that cannot
// be looked at).
bool NothingAt(const std::string& path);
// Whether the character device `number` is a pseudo-terminal's terminal
// end (majors 136 to 143).
bool IsPtySlave(uint64_t number);

// What a process's stat file (/proc/PID/stat) says of it: its name and
// the device number of its controlling terminal (0 when it has none).
// Nothing when the file cannot be read or makes no sense.
struct TProcessTerminal {
  std::string Name;
  uint64_t Terminal = 0;
};
std::optional<TProcessTerminal> ReadProcessTerminal(const std::string& statPath);

class TPosixDevice final : public TCommDevice {
public:
  // Opens path for exclusive use; nullptr when it is missing, refused, not
  // a terminal, or held by another descriptor (in this or any process) or
  // by another program's TIOCEXCL (root too is kept out), and then why
  // goes to *failure when given. The line's settings are saved here and
  // put back by Close.
  //
  // The checks and the open are one step on one object: path is resolved
  // once, without opening the device, the guard's checks look at what it
  // led to, and that same object is then opened. A link changed meanwhile
  // cannot send the open elsewhere, and nothing that is not a terminal is
  // ever opened for reading and writing.
  static std::unique_ptr<TPosixDevice> Open(const std::string& path, const TOpenGuard& guard = {},
                                            TOpenFailure* failure = nullptr);
  ~TPosixDevice() override;
  TPosixDevice(const TPosixDevice&) = delete;
  TPosixDevice& operator=(const TPosixDevice&) = delete;

  bool Setup(uint32_t inQueue, uint32_t outQueue) override;
  bool SetTimeouts(const TCommTimeouts& timeouts) override;
  bool GetState(TCommState& state) override;
  bool SetState(const TCommState& state) override;
  bool Escape(TEscape function) override;
  bool Purge(uint32_t flags) override;
  bool ClearError(uint32_t& errors, TComStat& stat) override;
  bool GetModemStatus(uint32_t& status) override;
  TIoStatus Write(const uint8_t* buffer, uint32_t count, uint32_t& written, TCommEvent& done) override;
  TIoStatus Read(uint8_t* buffer, uint32_t count, uint32_t& read, TCommEvent& done) override;
  bool Close() override;
  // Once bytes arrive, lingers up to LingerCharacters character times for
  // more (never past ms), so that a reader wakes once per burst.
  void WaitForInput(uint32_t ms) override;
  // The descriptor reports a hang-up: the adapter was pulled, or the far
  // side of a pseudo-terminal closed.
  bool Gone() const override { return HungUp(); }
  std::string LastFailure() const override {
    return HungUp() ? "the device hung up (unplugged, powered off, or its other end closed)" : std::string();
  }

  static constexpr uint32_t LingerCharacters = 4;
  static constexpr uint32_t BitsPerCharacter = 10;

private:
  explicit TPosixDevice(int fd);
  // The driver's receive error counters; false when it keeps none (as a
  // pseudo-terminal) or the device has gone.
  bool ReadCounters(PosixSettings::TRxCounters& counters);
  // True when the descriptor reports a hang-up or error condition.
  bool HungUp() const;

  int FFd;
  TCommState FState;  // what SetState last set: GetState's fields a terminal does not keep
  TCommTimeouts FTimeouts;
  PosixSettings::TRxCounters FCounters;  // baseline for the next ClearError
  bool FHaveCounters = false;
  bool FNoCounters = false;  // the driver keeps none: not asked again
  termios FSaved{};          // the line's settings before the open, put back at close
  bool FHaveSaved = false;
  bool FSetExclusive = false;  // TIOCEXCL is ours to clear at close
};
