#pragma once
// TWin32Device: one COM port opened for overlapped I/O, behind the driver
// seam. Each call is the communications call of the same name; the port's
// rules (what is set on open, the error gate) stay in TCommPort.

#include "CommDevice.h"

#include <windows.h>

#include <memory>
#include <string>

// The calls whose failures can tell that the device has gone, and those
// that the wait for input and Close make on the port's handle. The
// system's own unless replaced: a test plays a driver through them (one
// that is slow to end a cancelled wait, one whose adapter is pulled out),
// which no real port here does.
struct TWin32CommCalls {
  BOOL(WINAPI* ClearCommError)(HANDLE, LPDWORD, LPCOMSTAT) = ::ClearCommError;
  BOOL(WINAPI* GetCommModemStatus)(HANDLE, LPDWORD) = ::GetCommModemStatus;
  BOOL(WINAPI* ReadFile)(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED) = ::ReadFile;
  BOOL(WINAPI* WriteFile)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED) = ::WriteFile;
  BOOL(WINAPI* SetCommMask)(HANDLE, DWORD) = ::SetCommMask;
  BOOL(WINAPI* WaitCommEvent)(HANDLE, LPDWORD, LPOVERLAPPED) = ::WaitCommEvent;
  BOOL(WINAPI* CancelIoEx)(HANDLE, LPOVERLAPPED) = ::CancelIoEx;
  BOOL(WINAPI* GetOverlappedResult)(HANDLE, LPOVERLAPPED, LPDWORD, BOOL) = ::GetOverlappedResult;
  BOOL(WINAPI* CloseHandle)(HANDLE) = ::CloseHandle;
  // Whether the port's DOS name ("COM12") still leads to a device: a
  // serial driver removes it when its device is removed.
  DWORD(WINAPI* QueryDosDeviceA)(LPCSTR, LPSTR, DWORD) = ::QueryDosDeviceA;
};

class TWin32Device final : public TCommDevice {
public:
  // CreateFileA(portName, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ |
  // FILE_SHARE_WRITE, NULL, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, NULL);
  // nullptr when that fails (no such port, or held by another program).
  static std::unique_ptr<TWin32Device> Open(const std::string& portName);
  // A device on a handle that is already open, reached through calls;
  // dosName is the port's DOS name ("COM12"), asked when a failure may
  // mean the port has gone (empty: it is taken to be there).
  static std::unique_ptr<TWin32Device> Adopt(HANDLE handle, const TWin32CommCalls& calls,
                                             const std::string& dosName = {});
  ~TWin32Device() override;
  TWin32Device(const TWin32Device&) = delete;
  TWin32Device& operator=(const TWin32Device&) = delete;

  bool Setup(uint32_t inQueue, uint32_t outQueue) override;
  bool SetTimeouts(const TCommTimeouts& timeouts) override;
  bool GetState(TCommState& state) override;
  bool SetState(const TCommState& state) override;
  bool Escape(TEscape function) override;
  bool Purge(uint32_t flags) override;
  bool ClearError(uint32_t& errors, TComStat& stat) override;
  bool GetModemStatus(uint32_t& status) override;
  // The event must be one with a kernel event behind it (TWin32Platform's);
  // on any other the operation fails without being issued.
  TIoStatus Write(const uint8_t* buffer, uint32_t count, uint32_t& written, TCommEvent& done) override;
  TIoStatus Read(uint8_t* buffer, uint32_t count, uint32_t& read, TCommEvent& done) override;
  // A wait for input that the driver still holds is cancelled and waited
  // for before anything it may write to is freed.
  bool Close() override;
  // An overlapped WaitCommEvent for EV_RXCHAR, waited on with the time
  // limit and cancelled when it runs out; where the driver cannot wait for
  // that event, short sleeps between looks at the queue. Timed on the
  // system clock (TSystemClock), to the millisecond: the tick count moves
  // in steps of 10 to 16 ms.
  void WaitForInput(uint32_t ms) override;

  // Once a call on the port failed as serial drivers fail after the device
  // was removed (see uWin32Device.cpp): the adapter was unplugged, or
  // under Wine the terminal behind the port closed. A timeout, a line error
  // or an operation still pending never makes it gone.
  bool Gone() const override { return FGone; }
  TDeviceEnd EndKind() const override { return FGone ? TDeviceEnd::Unplugged : TDeviceEnd::None; }
  std::string LastFailure() const override;

private:
  TWin32Device(HANDLE handle, const TWin32CommCalls& calls, std::string dosName);
  // True when received bytes are waiting. The errors that its
  // ClearCommError reports are kept for the next ClearError, so looking
  // at the queue here never hides one from the port's error gate.
  bool InputWaiting();
  bool WaitForCommEvent(uint32_t ms);
  // Looks at why a call on the port just failed (GetLastError) and notes
  // the device gone when that says so. Returns false, the call's result.
  bool Failed();
  // Whether the port's DOS name still leads to a device.
  bool PortPresent();

  HANDLE FHandle;
  TWin32CommCalls FCalls;
  std::string FDosName;
  bool FGone = false;
  // A finer timer while the port is open (timeBeginPeriod(1)): the waits
  // and sleeps of the reply's quiet period end to the millisecond, not at
  // the next 15.6 ms tick. Given back at Close.
  bool FFineTimer = false;
  // The block last read by GetState; SetState starts from it, so the
  // fields TCommState does not carry keep the driver's values.
  DCB FDcb{};
  uint32_t FHeldErrors = 0;
  // For WaitForInput: its own event and record, made on first use, and the
  // word the driver writes the events into when the wait ends. While a
  // wait is pending all three are the driver's, so they live here, never
  // in a call's stack frame.
  HANDLE FWaitEvent = nullptr;
  OVERLAPPED FWaitOverlapped{};
  DWORD FWaitMask = 0;
  // A cancelled wait that had not ended within its bound: Close must see
  // it end before it frees the record.
  bool FWaitPending = false;
  enum class TCommEventWait { Untried, Works, Unsupported } FCommEventWait = TCommEventWait::Untried;
};
