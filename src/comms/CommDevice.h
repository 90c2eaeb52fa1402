#pragma once
// The serial-driver seam.
//
// TCommPort holds every rule of the port (what is set on open, the receive
// error gate, what a closed port answers). What lies below it is one of
// these: the operating system's driver, the simulated device, or a test's
// scripted fake. The calls mirror the classic communications interface one
// for one, so the port's algorithm reads the same on every platform, and a
// driver only translates.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class TPortWatch;

namespace CommBits {
// Modem status word.
inline constexpr uint32_t MsCtsOn = 0x10;
inline constexpr uint32_t MsDsrOn = 0x20;
inline constexpr uint32_t MsRingOn = 0x40;
inline constexpr uint32_t MsRlsdOn = 0x80;

// Error mask reported by ClearError.
inline constexpr uint32_t CeRxOver = 0x1;    // receive queue overflow
inline constexpr uint32_t CeOverrun = 0x2;   // hardware overrun
inline constexpr uint32_t CeRxParity = 0x4;  // parity error
inline constexpr uint32_t CeFrame = 0x8;     // framing error
inline constexpr uint32_t CeBreak = 0x10;    // break condition
inline constexpr uint32_t CeReceiveErrors = CeRxOver | CeOverrun | CeRxParity | CeFrame;

// Purge flags.
inline constexpr uint32_t PurgeTxAbort = 0x1;
inline constexpr uint32_t PurgeRxAbort = 0x2;
inline constexpr uint32_t PurgeTxClear = 0x4;
inline constexpr uint32_t PurgeRxClear = 0x8;

// Flags word of TCommState.
inline constexpr uint32_t FlagBinary = 0x1;
inline constexpr uint32_t FlagParity = 0x2;  // parity checking on
inline constexpr uint32_t FlagOutxCtsFlow = 0x4;
inline constexpr uint32_t FlagOutxDsrFlow = 0x8;
inline constexpr uint32_t FlagDtrControlMask = 0x30;
inline constexpr uint32_t FlagDtrControlEnable = 0x10;
inline constexpr uint32_t FlagDsrSensitivity = 0x40;
inline constexpr uint32_t FlagTxContinueOnXoff = 0x80;
inline constexpr uint32_t FlagOutX = 0x100;
inline constexpr uint32_t FlagInX = 0x200;
inline constexpr uint32_t FlagErrorChar = 0x400;
inline constexpr uint32_t FlagNull = 0x800;
inline constexpr uint32_t FlagRtsControlMask = 0x3000;
inline constexpr uint32_t FlagRtsControlEnable = 0x1000;
inline constexpr uint32_t FlagAbortOnError = 0x4000;

// Parity codes.
inline constexpr uint8_t NoParity = 0;
inline constexpr uint8_t OddParity = 1;
inline constexpr uint8_t EvenParity = 2;
inline constexpr uint8_t MarkParity = 3;
inline constexpr uint8_t SpaceParity = 4;

// Stop-bit codes.
inline constexpr uint8_t OneStopBit = 0;
inline constexpr uint8_t One5StopBits = 1;
inline constexpr uint8_t TwoStopBits = 2;

inline constexpr uint32_t MaxDword = 0xFFFFFFFFu;
}  // namespace CommBits

// Line settings (the device control block).
struct TCommState {
  uint32_t BaudRate = 0;
  uint32_t Flags = 0;
  uint16_t XonLim = 0;
  uint16_t XoffLim = 0;
  uint8_t ByteSize = 8;
  uint8_t Parity = CommBits::NoParity;
  uint8_t StopBits = CommBits::OneStopBit;
  char XonChar = 0x11;
  char XoffChar = 0x13;
  char ErrorChar = 0;
  char EofChar = 0;
  char EvtChar = 0;
  bool operator==(const TCommState&) const = default;
};

struct TCommTimeouts {
  uint32_t ReadIntervalTimeout = 0;
  uint32_t ReadTotalTimeoutMultiplier = 0;
  uint32_t ReadTotalTimeoutConstant = 0;
  uint32_t WriteTotalTimeoutMultiplier = 0;
  uint32_t WriteTotalTimeoutConstant = 0;
  bool operator==(const TCommTimeouts&) const = default;
};

// Queue status; only cbInQue is used by the tool.
struct TComStat {
  uint32_t cbInQue = 0;
  uint32_t cbOutQue = 0;
};

enum class TEscape { SetRts, ClrRts, SetDtr, ClrDtr };

// How a read or write went when it was issued.
enum class TIoStatus {
  Failed,     // not started; nothing to wait for
  Completed,  // finished at once; the count is filled
  Pending     // still running; its event is signalled when done
};

// Why a device went for good, as its driver knows it: what a message or a
// decision about the loss goes by, never the words of LastFailure.
enum class TDeviceEnd {
  None,          // still there, or gone for a reason the driver cannot tell
  HungUp,        // the far side of a terminal closed (a pseudo-terminal's program ended)
  Unplugged,     // the device was removed (an adapter pulled out)
  ServerClosed,  // a network port's server closed the connection
  ServerReset,   // a network port's server reset the connection
  DeadLink,      // a network link stopped carrying anything
  Failed         // the device or its connection failed otherwise; LastFailure says how
};

// The record that carries one overlapped read or write to the kernel and
// back. Only a driver whose operations can stay pending defines it (the
// Windows one, around its OVERLAPPED); everywhere else it stays opaque.
struct TOverlappedIo;

// A manual-reset event that an I/O operation signals when it completes.
class TCommEvent {
public:
  virtual ~TCommEvent() = default;
  virtual void Reset() = 0;
  // Waits, with no time limit, until the event is signalled.
  virtual void Wait() = 0;
  // Makes this the event that the next operation signals, and gives that
  // operation's record. nullptr when there is no kernel event behind it:
  // a driver whose operations can stay pending cannot issue one on it.
  virtual TOverlappedIo* Issue() = 0;
};

// The event of a platform without kernel events, whose every read and
// write completes when issued: there is never anything to wait for.
class TNoWaitEvent final : public TCommEvent {
public:
  void Reset() override {}
  void Wait() override {}
  TOverlappedIo* Issue() override { return nullptr; }
};

// One open serial device. Every call reports success as its result; none
// of them throws.
class TCommDevice {
public:
  virtual ~TCommDevice() = default;

  virtual bool Setup(uint32_t inQueue, uint32_t outQueue) = 0;
  virtual bool SetTimeouts(const TCommTimeouts& timeouts) = 0;
  virtual bool GetState(TCommState& state) = 0;
  virtual bool SetState(const TCommState& state) = 0;
  virtual bool Escape(TEscape function) = 0;
  virtual bool Purge(uint32_t flags) = 0;
  // Reports and clears the error conditions gathered since the previous
  // call (since the open, for the first one) and fills the queue status.
  virtual bool ClearError(uint32_t& errors, TComStat& stat) = 0;
  virtual bool GetModemStatus(uint32_t& status) = 0;
  virtual TIoStatus Write(const uint8_t* buffer, uint32_t count, uint32_t& written, TCommEvent& done) = 0;
  virtual TIoStatus Read(uint8_t* buffer, uint32_t count, uint32_t& read, TCommEvent& done) = 0;
  // Releases the device; called at most once, and nothing follows it.
  virtual bool Close() = 0;

  // Blocks until received bytes are waiting or the time has passed,
  // whichever is first; returns at once when bytes are already waiting.
  // It lets a caller that polls the queue sleep instead of spinning. A
  // device that has gone away waits the whole time.
  virtual void WaitForInput(uint32_t ms) = 0;

  // Why the last call that failed (false, Failed, or fewer bytes written
  // than asked) did, in plain words ("no answer to the speed"); once the
  // device has gone, why it went. Empty when the driver cannot tell.
  virtual std::string LastFailure() const { return {}; }
  // What the last call that succeeded did on its own that a trace should
  // show (the bytes a purge dropped); empty when nothing.
  virtual std::string LastRemark() const { return {}; }
  // True once the device has gone for good (an adapter pulled, the far
  // side of a pseudo-terminal closed, a network connection closed or
  // reset): the port leads nowhere until it is opened again, and
  // LastFailure says why when the driver can tell. A call that failed on a
  // device that is still there leaves it false.
  virtual bool Gone() const { return false; }
  // Why it went, once Gone(): None before, and for a driver that cannot
  // tell more than that it went.
  virtual TDeviceEnd EndKind() const { return TDeviceEnd::None; }
};

// A mapping that leads to no device, as the port list marks it.
enum class TPortMark {
  None,
  Missing,  // the mapped path does not exist
  Refused,  // the mapping's value is not taken (a relative path, a bad address)
  Console   // the mapped path leads to a console, which is never opened
};

// The word the port list shows for a mark: "missing", "refused", "console";
// empty for none.
inline const char* PortMarkWord(TPortMark mark) {
  switch (mark) {
    case TPortMark::Missing: return "missing";
    case TPortMark::Refused: return "refused";
    case TPortMark::Console: return "console";
    case TPortMark::None: break;
  }
  return "";
}

// What a COM number leads to, for the port list.
struct TPortInfo {
  // The device's path ("/dev/ttyUSB0"), "sim", a network address, or a
  // refused mapping's value; empty: no device.
  std::string Device;
  std::string Description;  // what the system calls it ("FT232R USB UART"); may be empty
  TPortMark Mark = TPortMark::None;
  // A network port: opening it means connecting, which may take seconds.
  bool Network = false;
  // Found on the machine, not named by a mapping: when it has gone, the
  // machine is looked through again, as it may come back under another
  // name.
  bool Found = false;
  bool operator==(const TPortInfo&) const = default;
};

// The COM numbers every port list holds, from COM1: they are listed
// whether or not a device is behind them.
inline constexpr int ListedComPorts = 9;

// What the port is built on: named events and devices by port name.
class TCommPlatform {
public:
  virtual ~TCommPlatform() = default;

  // A new manual-reset, unsignalled event owned by the caller alone;
  // nullptr when the name is in use or the event cannot be made.
  virtual std::unique_ptr<TCommEvent> NewEvent(const std::string& name) = 0;

  // Opens the device behind a port name such as "COM3:" for exclusive
  // use; nullptr when it is missing, held by somebody else, or refused.
  virtual std::unique_ptr<TCommDevice> OpenDevice(const std::string& portName) = 0;

  // Why the last OpenDevice gave nothing, in plain words with the remedy
  // ("permission denied: ..."); empty after a successful open, or when
  // the platform cannot tell.
  virtual std::string LastOpenFailure() const { return {}; }

  // What COMn (n from 1) leads to as things stand. A platform that knows
  // nothing of its devices says nothing.
  virtual TPortInfo DescribePort(int number) {
    (void)number;
    return {};
  }

  // Looks again for devices that came or went since the last look. A
  // number whose port is open keeps its device.
  virtual void RefreshPorts() {}

  // The COM numbers a port list offers, in order: COM1 to ListedComPorts,
  // then any higher number that leads to a device as things stand.
  virtual std::vector<int> ListedPorts() {
    std::vector<int> numbers;
    for (int n = 1; n <= ListedComPorts; ++n) numbers.push_back(n);
    return numbers;
  }

  // Asked every few tens of milliseconds during the waits of the devices
  // opened here, their opening included: once it says true, each wait ends
  // as if its time had run out (Ctrl+C). Empty: never.
  virtual void SetStopCheck(std::function<bool()> stopped) { (void)stopped; }

  // A watch on where COMn's device appears, as things stand (uPortWatch.h);
  // nullptr when the platform has none for it (no path, or no way to
  // watch).
  virtual std::unique_ptr<TPortWatch> WatchPort(int number);
};

// A platform over another, which it passes every question on to: one that
// changes only what it opens (wraps the devices, records the opens)
// overrides OpenDevice alone and can miss nothing the inner one tells.
class TPlatformFilter : public TCommPlatform {
public:
  explicit TPlatformFilter(TCommPlatform& inner) : FInner(inner) {}

  std::unique_ptr<TCommEvent> NewEvent(const std::string& name) override { return FInner.NewEvent(name); }
  std::unique_ptr<TCommDevice> OpenDevice(const std::string& portName) override { return FInner.OpenDevice(portName); }
  std::string LastOpenFailure() const override { return FInner.LastOpenFailure(); }
  TPortInfo DescribePort(int number) override { return FInner.DescribePort(number); }
  void RefreshPorts() override { FInner.RefreshPorts(); }
  std::vector<int> ListedPorts() override { return FInner.ListedPorts(); }
  void SetStopCheck(std::function<bool()> stopped) override { FInner.SetStopCheck(std::move(stopped)); }
  std::unique_ptr<TPortWatch> WatchPort(int number) override;

protected:
  TCommPlatform& Inner() const { return FInner; }

private:
  TCommPlatform& FInner;
};
