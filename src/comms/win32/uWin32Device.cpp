#include "uWin32Device.h"

#include "Clock.h"
#include "uWin32Dcb.h"
#include "uWin32Event.h"

#include <mmsystem.h>

#include <algorithm>

using namespace CommBits;

namespace {
static_assert(PurgeTxAbort == PURGE_TXABORT && PurgeRxAbort == PURGE_RXABORT && PurgeTxClear == PURGE_TXCLEAR &&
              PurgeRxClear == PURGE_RXCLEAR);
static_assert(CeRxOver == CE_RXOVER && CeOverrun == CE_OVERRUN && CeRxParity == CE_RXPARITY && CeFrame == CE_FRAME &&
              CeBreak == CE_BREAK);
static_assert(MsCtsOn == MS_CTS_ON && MsDsrOn == MS_DSR_ON && MsRingOn == MS_RING_ON && MsRlsdOn == MS_RLSD_ON);

// Where the driver cannot wait for received characters: how long to sleep
// between looks at the queue. Short against the reply reader's 100 ms
// quiet period, long enough to cost next to nothing.
constexpr DWORD PollStepMs = 5;
// How long a cancelled wait for a received character may take to end.
constexpr DWORD CancelBoundMs = 1000;

// Not in every SDK's headers.
constexpr DWORD ErrorNoSuchDevice = 433;

// What a failed call on an open port says of the device behind it.
enum class TLoss {
  None,     // it is still there (a timeout, a line error, a call it does not take)
  Removed,  // it has gone
  IfAbsent  // it has gone if the port's name no longer leads to it
};

TLoss LossOf(DWORD error) {
  switch (error) {
    // What serial drivers (the USB adapters' and the system's own) answer
    // on a handle whose device was pulled out or stopped.
    case ERROR_BAD_COMMAND:
    case ERROR_ACCESS_DENIED:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEVICE_REMOVED:
    case ERROR_GEN_FAILURE:
    case ERROR_INVALID_HANDLE:
    case ErrorNoSuchDevice:
    // Wine, once the terminal behind a COM port has closed: the port's
    // calls and writes fail as not ready, a pending read ends as a broken
    // pipe.
    case ERROR_NOT_READY:
    case ERROR_BROKEN_PIPE: return TLoss::Removed;
    // The driver ended an operation: as it does at a removal, but also on a
    // purge, and always (under Wine) for a wait for a received character.
    case ERROR_OPERATION_ABORTED: return TLoss::IfAbsent;
    default: return TLoss::None;
  }
}

// "COM12" from "\\.\COM12" or "COM12:": the name QueryDosDevice knows.
std::string DosName(std::string portName) {
  if (portName.rfind(R"(\\.\)", 0) == 0) portName.erase(0, 4);
  if (!portName.empty() && portName.back() == ':') portName.pop_back();
  return portName;
}
}  // namespace

std::unique_ptr<TWin32Device> TWin32Device::Open(const std::string& portName) {
  HANDLE handle = ::CreateFileA(portName.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  return Adopt(handle, TWin32CommCalls{}, DosName(portName));
}

std::unique_ptr<TWin32Device> TWin32Device::Adopt(HANDLE handle, const TWin32CommCalls& calls,
                                                  const std::string& dosName) {
  return std::unique_ptr<TWin32Device>(new TWin32Device(handle, calls, dosName));
}

TWin32Device::TWin32Device(HANDLE handle, const TWin32CommCalls& calls, std::string dosName)
    : FHandle(handle), FCalls(calls), FDosName(std::move(dosName)) {
  FFineTimer = ::timeBeginPeriod(1) == TIMERR_NOERROR;
}

TWin32Device::~TWin32Device() { Close(); }

std::string TWin32Device::LastFailure() const {
  if (!FGone) return {};
  return "the adapter was unplugged: " + (FDosName.empty() ? std::string("the port") : FDosName) +
         " has gone from this computer";
}

bool TWin32Device::Failed() {
  if (FGone) return false;
  const DWORD error = ::GetLastError();
  switch (LossOf(error)) {
    case TLoss::Removed: FGone = true; break;
    case TLoss::IfAbsent: FGone = !PortPresent(); break;
    case TLoss::None: break;
  }
  // The caller may still look at why the call failed.
  ::SetLastError(error);
  return false;
}

bool TWin32Device::PortPresent() {
  if (FDosName.empty()) return true;
  char target[512];
  if (FCalls.QueryDosDeviceA(FDosName.c_str(), target, sizeof target) != 0) return true;
  // Only a name that is not there says the port went; a long answer or
  // any other failure says nothing.
  const DWORD error = ::GetLastError();
  return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
}

bool TWin32Device::Setup(uint32_t inQueue, uint32_t outQueue) {
  return ::SetupComm(FHandle, inQueue, outQueue) != FALSE;
}

bool TWin32Device::SetTimeouts(const TCommTimeouts& timeouts) {
  COMMTIMEOUTS t{};
  t.ReadIntervalTimeout = timeouts.ReadIntervalTimeout;
  t.ReadTotalTimeoutMultiplier = timeouts.ReadTotalTimeoutMultiplier;
  t.ReadTotalTimeoutConstant = timeouts.ReadTotalTimeoutConstant;
  t.WriteTotalTimeoutMultiplier = timeouts.WriteTotalTimeoutMultiplier;
  t.WriteTotalTimeoutConstant = timeouts.WriteTotalTimeoutConstant;
  return ::SetCommTimeouts(FHandle, &t) != FALSE;
}

bool TWin32Device::GetState(TCommState& state) {
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!::GetCommState(FHandle, &dcb)) return false;
  FDcb = dcb;
  state = Win32Dcb::ToState(dcb);
  return true;
}

bool TWin32Device::SetState(const TCommState& state) {
  DCB dcb = FDcb;
  Win32Dcb::FromState(state, dcb);
  return ::SetCommState(FHandle, &dcb) != FALSE;
}

bool TWin32Device::Escape(TEscape function) {
  DWORD code = 0;
  switch (function) {
    case TEscape::SetRts: code = SETRTS; break;
    case TEscape::ClrRts: code = CLRRTS; break;
    case TEscape::SetDtr: code = SETDTR; break;
    case TEscape::ClrDtr: code = CLRDTR; break;
  }
  return ::EscapeCommFunction(FHandle, code) != FALSE;
}

bool TWin32Device::Purge(uint32_t flags) { return ::PurgeComm(FHandle, flags) != FALSE; }

bool TWin32Device::ClearError(uint32_t& errors, TComStat& stat) {
  DWORD mask = 0;
  COMSTAT comStat{};
  const bool ok = FCalls.ClearCommError(FHandle, &mask, &comStat) != FALSE || Failed();
  // A failed call (the device has gone) reads as an empty queue, so a
  // stale count cannot keep a reader polling.
  errors = (ok ? mask : 0) | FHeldErrors;
  FHeldErrors = 0;
  stat.cbInQue = ok ? comStat.cbInQue : 0;
  stat.cbOutQue = ok ? comStat.cbOutQue : 0;
  return ok;
}

bool TWin32Device::GetModemStatus(uint32_t& status) {
  // The caller's word goes to the driver as it is: what the call leaves in
  // it on failure is the driver's answer.
  DWORD word = status;
  const bool ok = FCalls.GetCommModemStatus(FHandle, &word) != FALSE || Failed();
  status = word;
  return ok;
}

TIoStatus TWin32Device::Write(const uint8_t* buffer, uint32_t count, uint32_t& written, TCommEvent& done) {
  TOverlappedIo* io = done.Issue();
  if (io == nullptr) return TIoStatus::Failed;
  DWORD n = 0;
  written = 0;
  if (FCalls.WriteFile(FHandle, buffer, count, &n, &io->Overlapped)) {
    written = n;
    return TIoStatus::Completed;
  }
  if (::GetLastError() == ERROR_IO_PENDING) return TIoStatus::Pending;
  Failed();
  return TIoStatus::Failed;
}

TIoStatus TWin32Device::Read(uint8_t* buffer, uint32_t count, uint32_t& read, TCommEvent& done) {
  TOverlappedIo* io = done.Issue();
  if (io == nullptr) return TIoStatus::Failed;
  DWORD n = 0;
  read = 0;
  if (FCalls.ReadFile(FHandle, buffer, count, &n, &io->Overlapped)) {
    read = n;
    return TIoStatus::Completed;
  }
  if (::GetLastError() == ERROR_IO_PENDING) return TIoStatus::Pending;
  Failed();
  return TIoStatus::Failed;
}

bool TWin32Device::Close() {
  if (FWaitPending && FHandle != INVALID_HANDLE_VALUE) {
    // The driver may still write the record, the mask and the event: cancel
    // the wait again and let it end before any of them goes. A cancelled
    // operation always ends; only a driver's own pace decides when.
    FCalls.CancelIoEx(FHandle, &FWaitOverlapped);
    DWORD ignored = 0;
    FCalls.GetOverlappedResult(FHandle, &FWaitOverlapped, &ignored, TRUE);
    FWaitPending = false;
  }
  if (FWaitEvent != nullptr) {
    ::CloseHandle(FWaitEvent);
    FWaitEvent = nullptr;
  }
  if (FFineTimer) {
    ::timeEndPeriod(1);
    FFineTimer = false;
  }
  if (FHandle == INVALID_HANDLE_VALUE) return true;
  const bool ok = FCalls.CloseHandle(FHandle) != FALSE;
  FHandle = INVALID_HANDLE_VALUE;
  return ok;
}

bool TWin32Device::InputWaiting() {
  DWORD mask = 0;
  COMSTAT comStat{};
  if (!FCalls.ClearCommError(FHandle, &mask, &comStat)) return Failed();
  FHeldErrors |= mask;
  return comStat.cbInQue > 0;
}

// One overlapped wait for a received character, at most ms long. False
// when the driver cannot wait that way (the call fails, at once or when it
// ends); the caller then polls, now and for the rest of this device's life.
bool TWin32Device::WaitForCommEvent(uint32_t ms) {
  if (FCommEventWait == TCommEventWait::Unsupported || FWaitPending) return false;
  if (FCommEventWait == TCommEventWait::Untried) {
    FWaitEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    const bool ok = FWaitEvent != nullptr && (FCalls.SetCommMask(FHandle, EV_RXCHAR) || Failed());
    FCommEventWait = ok ? TCommEventWait::Works : TCommEventWait::Unsupported;
    if (!ok) return false;
  }

  ::ResetEvent(FWaitEvent);
  FWaitOverlapped = OVERLAPPED{};
  FWaitOverlapped.hEvent = FWaitEvent;
  FWaitMask = 0;
  if (FCalls.WaitCommEvent(FHandle, &FWaitMask, &FWaitOverlapped)) return true;
  if (::GetLastError() != ERROR_IO_PENDING) {
    Failed();
    FCommEventWait = TCommEventWait::Unsupported;
    return false;
  }
  DWORD ignored = 0;
  if (::WaitForSingleObject(FWaitEvent, ms) == WAIT_OBJECT_0) {
    // Wine on a pseudo-terminal ends every such wait at once as cancelled;
    // a driver whose device was removed ends it too.
    if (FCalls.GetOverlappedResult(FHandle, &FWaitOverlapped, &ignored, FALSE)) return true;
    Failed();
    FCommEventWait = TCommEventWait::Unsupported;
    return false;
  }
  // Only this wait is cancelled: a read or write in flight carries on.
  FCalls.CancelIoEx(FHandle, &FWaitOverlapped);
  if (::WaitForSingleObject(FWaitEvent, CancelBoundMs) != WAIT_OBJECT_0) {
    // The driver is slow to end it. The caller is not held up for longer;
    // the record stays the driver's (never reused) until Close sees the
    // wait end, and this way of waiting is given up.
    FWaitPending = true;
    FCommEventWait = TCommEventWait::Unsupported;
    return true;
  }
  FCalls.GetOverlappedResult(FHandle, &FWaitOverlapped, &ignored, FALSE);
  // Bytes waiting after a wait that ran its full time: this driver does
  // not report received characters. Polling never sleeps through data.
  if (InputWaiting()) FCommEventWait = TCommEventWait::Unsupported;
  return true;
}

void TWin32Device::WaitForInput(uint32_t ms) {
  // The tick count would end the wait up to a step late (under Wine a
  // 100 ms wait took 102 to 113 ms); the system clock is exact.
  TSystemClock clock;
  const uint64_t until = clock.NowMicros() + uint64_t{ms} * 1000;
  // Whole milliseconds left, rounded up: a wait never ends before its time.
  const auto left = [&clock, until]() -> DWORD {
    const uint64_t now = clock.NowMicros();
    return now >= until ? 0 : static_cast<DWORD>((until - now + 999) / 1000);
  };
  int emptyWakes = 0;
  while (!InputWaiting()) {
    const DWORD rest = left();
    if (rest == 0) return;
    // A device that has gone waits the whole time, asking its driver nothing.
    if (FGone) {
      ::Sleep(rest);
      return;
    }
    if (WaitForCommEvent(rest)) {
      // One wake with nothing queued is an event left from bytes already
      // read; more mean the driver signals events that are not received
      // characters, and sleeping between looks is the safer way.
      if (!InputWaiting() && left() > 0 && ++emptyWakes >= 2) FCommEventWait = TCommEventWait::Unsupported;
      continue;
    }
    ::Sleep(std::min(PollStepMs, rest));
  }
}
