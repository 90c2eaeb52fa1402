// Named events: a name in use (by an event or any other kind of object) is
// refused, so the port's search moves on to the next index.

#include "uComms.h"
#include "uCommsWin32.h"
#include "uWin32Device.h"
#include "uWin32Event.h"

#include <gtest/gtest.h>

TEST(Win32Event, ANameInUseIsRefusedUntilItsHolderCloses) {
  const std::string name = "CorvatchTest_EventName";
  auto first = TWin32Event::Create(name);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(TWin32Event::Create(name), nullptr);  // ERROR_ALREADY_EXISTS

  HANDLE mutex = ::CreateMutexA(nullptr, FALSE, "CorvatchTest_MutexName");
  ASSERT_NE(mutex, nullptr);
  EXPECT_EQ(TWin32Event::Create("CorvatchTest_MutexName"), nullptr);  // another type: NULL, error 6
  ::CloseHandle(mutex);

  first.reset();
  EXPECT_NE(TWin32Event::Create(name), nullptr);
}

TEST(Win32Event, ManualResetAndWaitsOnlyForAnIssuedOperation) {
  auto event = TWin32Event::Create("CorvatchTest_Signal");
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(::WaitForSingleObject(event->Handle(), 0), static_cast<DWORD>(WAIT_TIMEOUT));  // created unsignalled

  event->Wait();  // nothing issued: returns although unsignalled

  TOverlappedIo* io = event->Issue();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->Overlapped.hEvent, event->Handle());
  ::SetEvent(event->Handle());
  event->Wait();
  EXPECT_EQ(::WaitForSingleObject(event->Handle(), 0), static_cast<DWORD>(WAIT_OBJECT_0));  // manual reset: stays set

  event->Reset();
  EXPECT_EQ(::WaitForSingleObject(event->Handle(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

TEST(Win32Event, PortsTakeTheLowestFreeIndexesSkippingOtherObjects) {
  TWin32Platform platform;
  {
    TCommPort first(platform);
    TCommPort second(platform);
    // The read event's search starts at the send event's index, where its
    // own name is still free.
    EXPECT_EQ(first.SendEventName(), "TCommPort00_SendEvent");
    EXPECT_EQ(first.ReadEventName(), "TCommPort00_ReadEvent");
    EXPECT_EQ(second.SendEventName(), "TCommPort01_SendEvent");
    EXPECT_EQ(second.ReadEventName(), "TCommPort01_ReadEvent");
  }

  // A mutex holds index 00's send name and an event index 01's read name:
  // the send event takes 01, and the read search, starting there, 02.
  HANDLE mutex = ::CreateMutexA(nullptr, FALSE, "TCommPort00_SendEvent");
  HANDLE event = ::CreateEventA(nullptr, TRUE, FALSE, "TCommPort01_ReadEvent");
  ASSERT_NE(mutex, nullptr);
  ASSERT_NE(event, nullptr);
  {
    TCommPort port(platform);
    EXPECT_EQ(port.SendEventName(), "TCommPort01_SendEvent");
    EXPECT_EQ(port.ReadEventName(), "TCommPort02_ReadEvent");
  }
  ::CloseHandle(event);
  ::CloseHandle(mutex);
}

TEST(Win32Event, TheDriverIssuesNothingOnAnEventWithoutAKernelEvent) {
  // An overlapped handle given no record of its own would complete behind
  // the caller's back: such an operation must fail before it is issued.
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  ASSERT_TRUE(::CreatePipe(&readEnd, &writeEnd, nullptr, 0));
  auto device = TWin32Device::Adopt(writeEnd, TWin32CommCalls{});
  TNoWaitEvent noWait;
  const uint8_t bytes[] = {'K', 'V'};
  uint32_t written = 7, read = 7;
  EXPECT_EQ(device->Write(bytes, sizeof bytes, written, noWait), TIoStatus::Failed);
  uint8_t buffer[2];
  EXPECT_EQ(device->Read(buffer, sizeof buffer, read, noWait), TIoStatus::Failed);
  DWORD waiting = 1;
  ASSERT_TRUE(::PeekNamedPipe(readEnd, nullptr, 0, nullptr, &waiting, nullptr));
  EXPECT_EQ(waiting, 0u);
  device.reset();
  ::CloseHandle(readEnd);
}
