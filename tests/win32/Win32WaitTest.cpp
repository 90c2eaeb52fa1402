// The wait for input against a driver that is slow to end a cancelled
// WaitCommEvent. No port under Wine behaves so (a pseudo-terminal ends the
// wait at once), so the test plays that driver through the device's calls.

#include "uWin32Device.h"

#include <gtest/gtest.h>

namespace {

// One driver for the whole program: the calls are plain function pointers.
struct TSlowDriver {
  DWORD* Mask = nullptr;
  OVERLAPPED* Overlapped = nullptr;
  int Waits = 0;
  bool Pending = false;
  bool Cancelled = false;
  bool OnStack = false;  // the driver was handed a call's stack frame
  bool Closed = false;
  bool PendingAtClose = false;
} Driver;

bool OnThisStack(const void* p) {
  ULONG_PTR low = 0;
  ULONG_PTR high = 0;
  ::GetCurrentThreadStackLimits(&low, &high);
  const auto at = reinterpret_cast<ULONG_PTR>(p);
  return at >= low && at < high;
}

// The wait ends, as a driver ends it: the mask, the record and the event.
void EndWait() {
  // Into a dead stack frame the write would land on the test's own calls.
  if (!Driver.OnStack) {
    *Driver.Mask = 0;
    Driver.Overlapped->Internal = static_cast<ULONG_PTR>(0xC0000120L);  // cancelled
  }
  ::SetEvent(Driver.Overlapped->hEvent);
  Driver.Pending = false;
}

BOOL WINAPI ClearCommErrorFake(HANDLE, LPDWORD errors, LPCOMSTAT stat) {
  *errors = 0;
  *stat = COMSTAT{};
  return TRUE;
}

BOOL WINAPI SetCommMaskFake(HANDLE, DWORD) { return TRUE; }

BOOL WINAPI WaitCommEventFake(HANDLE, LPDWORD mask, LPOVERLAPPED overlapped) {
  ++Driver.Waits;
  Driver.Mask = mask;
  Driver.Overlapped = overlapped;
  Driver.Pending = true;
  Driver.OnStack = Driver.OnStack || OnThisStack(mask) || OnThisStack(overlapped);
  ::SetLastError(ERROR_IO_PENDING);
  return FALSE;
}

// Slow: the cancel is taken, and the wait goes on for now.
BOOL WINAPI CancelIoExFake(HANDLE, LPOVERLAPPED) {
  Driver.Cancelled = true;
  return TRUE;
}

BOOL WINAPI GetOverlappedResultFake(HANDLE, LPOVERLAPPED, LPDWORD count, BOOL wait) {
  *count = 0;
  if (Driver.Pending && !wait) {
    ::SetLastError(ERROR_IO_INCOMPLETE);
    return FALSE;
  }
  // Whoever waits sees a cancelled wait end, in the end.
  if (Driver.Pending && Driver.Cancelled) EndWait();
  ::SetLastError(ERROR_OPERATION_ABORTED);
  return FALSE;
}

BOOL WINAPI CloseHandleFake(HANDLE) {
  Driver.Closed = true;
  Driver.PendingAtClose = Driver.Pending;
  return TRUE;
}

TWin32CommCalls SlowDriverCalls() {
  TWin32CommCalls calls;
  calls.ClearCommError = ClearCommErrorFake;
  calls.SetCommMask = SetCommMaskFake;
  calls.WaitCommEvent = WaitCommEventFake;
  calls.CancelIoEx = CancelIoExFake;
  calls.GetOverlappedResult = GetOverlappedResultFake;
  calls.CloseHandle = CloseHandleFake;
  return calls;
}

TEST(Win32Device, AWaitTheDriverIsSlowToCancelKeepsItsRecordUntilItHasEnded) {
  Driver = {};
  auto device = TWin32Device::Adopt(reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(0x4711)), SlowDriverCalls());

  // Nothing arrives: the wait runs out, is cancelled, and does not end
  // within the cancel's bound, so it is still the driver's on return.
  device->WaitForInput(20);
  EXPECT_EQ(Driver.Waits, 1);
  EXPECT_TRUE(Driver.Cancelled);
  ASSERT_TRUE(Driver.Pending);
  EXPECT_FALSE(Driver.OnStack) << "the driver holds a pointer into a returned call's stack frame";

  // The record is not issued again while the driver holds it.
  device->WaitForInput(20);
  EXPECT_EQ(Driver.Waits, 1);

  EXPECT_TRUE(device->Close());
  EXPECT_TRUE(Driver.Closed);
  EXPECT_FALSE(Driver.PendingAtClose) << "the port closed (and its record went) while the wait was pending";
  device.reset();
}

}  // namespace
