// A removed device reads as gone: each error that serial drivers (and Wine,
// for a terminal whose far end closed) give once the device is no longer
// there, played through a fake of the system's calls at each call that can
// meet it; and what never means gone (a timeout, a line error, an
// operation still pending, a call the driver does not take).

#include "uWin32Device.h"
#include "uWin32Event.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The call that fails, and how.
enum class TCall { ClearCommError, GetCommModemStatus, ReadFile, WriteFile, WaitCommEvent, WaitEnd, None };

// One port for the whole program: the calls are plain function pointers.
struct TFakePort {
  TCall Failing = TCall::None;
  DWORD Error = 0;
  DWORD LineErrors = 0;        // what ClearCommError reports when it works
  bool Present = true;         // the port's DOS name still leads to it
  HANDLE WaitEvent = nullptr;  // the pending wait's event, for its cancel
} Port;

BOOL Outcome(TCall call) {
  if (Port.Failing != call) return TRUE;
  ::SetLastError(Port.Error);
  return FALSE;
}

BOOL WINAPI ClearCommErrorFake(HANDLE, LPDWORD errors, LPCOMSTAT stat) {
  *errors = Port.LineErrors;
  *stat = COMSTAT{};
  return Outcome(TCall::ClearCommError);
}

BOOL WINAPI GetCommModemStatusFake(HANDLE, LPDWORD status) {
  *status = MS_CTS_ON | MS_DSR_ON;
  return Outcome(TCall::GetCommModemStatus);
}

BOOL WINAPI ReadFileFake(HANDLE, LPVOID, DWORD, LPDWORD count, LPOVERLAPPED) {
  *count = 0;
  return Outcome(TCall::ReadFile);
}

BOOL WINAPI WriteFileFake(HANDLE, LPCVOID, DWORD size, LPDWORD count, LPOVERLAPPED) {
  *count = size;
  return Outcome(TCall::WriteFile);
}

BOOL WINAPI SetCommMaskFake(HANDLE, DWORD) { return TRUE; }

// The wait is taken; when the end of the wait is what fails, the driver
// ends it at once, as a driver whose device was removed does. Otherwise
// it runs until cancelled.
BOOL WINAPI WaitCommEventFake(HANDLE, LPDWORD mask, LPOVERLAPPED overlapped) {
  *mask = 0;
  if (!Outcome(TCall::WaitCommEvent)) return FALSE;
  Port.WaitEvent = overlapped->hEvent;
  if (Port.Failing == TCall::WaitEnd) ::SetEvent(overlapped->hEvent);
  ::SetLastError(ERROR_IO_PENDING);
  return FALSE;
}

BOOL WINAPI CancelIoExFake(HANDLE, LPOVERLAPPED) {
  if (Port.WaitEvent != nullptr) ::SetEvent(Port.WaitEvent);
  return TRUE;
}

BOOL WINAPI GetOverlappedResultFake(HANDLE, LPOVERLAPPED, LPDWORD count, BOOL) {
  *count = 0;
  if (Port.Failing == TCall::WaitEnd) return Outcome(TCall::WaitEnd);
  // Only a cancelled wait ends here: as every driver ends one.
  ::SetLastError(ERROR_OPERATION_ABORTED);
  return FALSE;
}

BOOL WINAPI CloseHandleFake(HANDLE) { return TRUE; }

DWORD WINAPI QueryDosDeviceFake(LPCSTR name, LPSTR target, DWORD size) {
  if (!Port.Present || std::strcmp(name, "COM12") != 0) {
    ::SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  const char device[] = "\\Device\\Serial11\0";
  if (size < sizeof device) {
    ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(target, device, sizeof device);
  return sizeof device;
}

std::unique_ptr<TWin32Device> FakeDevice() {
  TWin32CommCalls calls;
  calls.ClearCommError = ClearCommErrorFake;
  calls.GetCommModemStatus = GetCommModemStatusFake;
  calls.ReadFile = ReadFileFake;
  calls.WriteFile = WriteFileFake;
  calls.SetCommMask = SetCommMaskFake;
  calls.WaitCommEvent = WaitCommEventFake;
  calls.CancelIoEx = CancelIoExFake;
  calls.GetOverlappedResult = GetOverlappedResultFake;
  calls.CloseHandle = CloseHandleFake;
  calls.QueryDosDeviceA = QueryDosDeviceFake;
  return TWin32Device::Adopt(reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(0x4711)), calls, "COM12");
}

// Makes the one call on the device that reaches `call`.
void Play(TWin32Device& device, TCall call) {
  uint32_t errors = 0;
  TComStat stat;
  uint32_t status = 0;
  uint8_t buffer[4] = {'K', 'V', 'O', 'T'};
  uint32_t count = 0;
  switch (call) {
    case TCall::ClearCommError: device.ClearError(errors, stat); break;
    case TCall::GetCommModemStatus: device.GetModemStatus(status); break;
    case TCall::ReadFile:
    case TCall::WriteFile: {
      auto event = TWin32Event::Create("corvatch-gone-test-io");
      ASSERT_NE(event, nullptr);
      if (call == TCall::ReadFile) {
        device.Read(buffer, sizeof buffer, count, *event);
      } else {
        device.Write(buffer, sizeof buffer, count, *event);
      }
      break;
    }
    case TCall::WaitCommEvent:
    case TCall::WaitEnd: device.WaitForInput(5); break;
    case TCall::None: break;
  }
}

const TCall EveryCall[] = {TCall::ClearCommError, TCall::GetCommModemStatus, TCall::ReadFile,
                           TCall::WriteFile,      TCall::WaitCommEvent,      TCall::WaitEnd};

const char* Name(TCall call) {
  switch (call) {
    case TCall::ClearCommError: return "ClearCommError";
    case TCall::GetCommModemStatus: return "GetCommModemStatus";
    case TCall::ReadFile: return "ReadFile";
    case TCall::WriteFile: return "WriteFile";
    case TCall::WaitCommEvent: return "WaitCommEvent";
    case TCall::WaitEnd: return "the end of WaitCommEvent";
    case TCall::None: break;
  }
  return "nothing";
}

TEST(Win32Gone, EachRemovalErrorAtEachCallMakesTheDeviceGoneAsUnplugged) {
  const struct {
    DWORD Error;
    bool Present;
    bool Gone;
  } cases[] = {
      {ERROR_BAD_COMMAND, true, true},
      {ERROR_ACCESS_DENIED, true, true},
      {ERROR_DEVICE_NOT_CONNECTED, true, true},
      {ERROR_DEVICE_REMOVED, true, true},
      {ERROR_GEN_FAILURE, true, true},
      {ERROR_INVALID_HANDLE, true, true},
      {433, true, true},  // ERROR_NO_SUCH_DEVICE
      // Wine, once the terminal behind the port closed.
      {ERROR_NOT_READY, true, true},
      {ERROR_BROKEN_PIPE, true, true},
      // An operation the driver ended: gone only when the port went with it.
      {ERROR_OPERATION_ABORTED, false, true},
      {ERROR_OPERATION_ABORTED, true, false},
      // Timeouts, and a call the driver does not take (Wine's modem status
      // on a pseudo-terminal): the device is still there.
      {ERROR_SEM_TIMEOUT, false, false},
      {ERROR_COUNTER_TIMEOUT, false, false},
      {ERROR_NOT_SUPPORTED, false, false},
      {ERROR_INVALID_PARAMETER, false, false},
  };
  for (const auto& c : cases) {
    for (const TCall call : EveryCall) {
      SCOPED_TRACE(std::string(Name(call)) + " failing with " + std::to_string(c.Error) +
                   (c.Present ? ", the port present" : ", the port absent"));
      Port = {};
      Port.Failing = call;
      Port.Error = c.Error;
      Port.Present = c.Present;
      auto device = FakeDevice();
      ASSERT_FALSE(device->Gone());
      Play(*device, call);
      EXPECT_EQ(device->Gone(), c.Gone);
      EXPECT_EQ(device->EndKind(), c.Gone ? TDeviceEnd::Unplugged : TDeviceEnd::None);
      if (c.Gone) {
        EXPECT_NE(device->LastFailure().find("unplugged"), std::string::npos) << device->LastFailure();
        EXPECT_NE(device->LastFailure().find("COM12"), std::string::npos) << device->LastFailure();
      } else {
        EXPECT_EQ(device->LastFailure(), "");
      }
      EXPECT_TRUE(device->Close());
    }
  }
}

TEST(Win32Gone, LineErrorsPendingOperationsAndAWaitThatRunsOutLeaveTheDeviceThere) {
  Port = {};
  // The port has gone from the names too: only a failure that says so
  // could make the device gone, and none here does.
  Port.Present = false;
  auto device = FakeDevice();

  // A framing error is the line's, reported and kept for the error gate.
  Port.LineErrors = CE_FRAME;
  uint32_t errors = 0;
  TComStat stat;
  EXPECT_TRUE(device->ClearError(errors, stat));
  EXPECT_EQ(errors, static_cast<uint32_t>(CE_FRAME));
  Port.LineErrors = 0;

  // A read and a write left pending.
  Port.Error = ERROR_IO_PENDING;
  for (const TCall call : {TCall::ReadFile, TCall::WriteFile}) {
    SCOPED_TRACE(Name(call));
    Port.Failing = call;
    auto event = TWin32Event::Create("corvatch-gone-test-pending");
    ASSERT_NE(event, nullptr);
    uint8_t buffer[4] = {};
    uint32_t count = 0;
    const TIoStatus status = call == TCall::ReadFile ? device->Read(buffer, sizeof buffer, count, *event)
                                                     : device->Write(buffer, sizeof buffer, count, *event);
    EXPECT_EQ(status, TIoStatus::Pending);
  }
  Port.Failing = TCall::None;

  // Nothing arrives: the wait runs out and is cancelled, which ends it as
  // aborted; that is this device's own doing, not the driver's.
  device->WaitForInput(5);
  EXPECT_NE(Port.WaitEvent, nullptr) << "the wait for a received character was not issued";

  EXPECT_FALSE(device->Gone());
  EXPECT_EQ(device->EndKind(), TDeviceEnd::None);
  EXPECT_EQ(device->LastFailure(), "");
  EXPECT_TRUE(device->Close());
}

}  // namespace
