#pragma once
// TWin32Event: a named, manual-reset kernel event with the OVERLAPPED
// record of the one operation that signals it. The record lives with its
// event, not with the device, so it stays valid for as long as an operation
// issued on it can still complete.

#include "CommDevice.h"

#include <windows.h>

#include <memory>
#include <string>

// The record of one overlapped operation on a port.
struct TOverlappedIo {
  OVERLAPPED Overlapped;
};

class TWin32Event final : public TCommEvent {
public:
  // CreateEventA(NULL, TRUE, FALSE, name). nullptr when the call fails
  // (including a name held by an object of another type, which fails with
  // ERROR_INVALID_HANDLE) or the event already exists: an event shared
  // with another port or process would wake the wrong waiter.
  static std::unique_ptr<TWin32Event> Create(const std::string& name);
  ~TWin32Event() override;
  TWin32Event(const TWin32Event&) = delete;
  TWin32Event& operator=(const TWin32Event&) = delete;

  void Reset() override;
  // WaitForSingleObject with no time limit, when an operation was issued on
  // this event since the last Reset. An operation of another kind of device
  // (the simulated one) completes when issued and never signals it.
  void Wait() override;

  // The record for the next operation: zeroed, hEvent set. From here on,
  // Wait waits for the event.
  TOverlappedIo* Issue() override;

  HANDLE Handle() const { return FHandle; }

private:
  explicit TWin32Event(HANDLE handle) : FHandle(handle) {}

  HANDLE FHandle;
  TOverlappedIo FIo{};
  bool FIssued = false;
};
