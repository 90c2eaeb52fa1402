/*
 * Backs overlapped operations with a kernel event, created unsignalled, whose handle Issue puts
 * into the record.
 */
#include "uWin32Event.h"

std::unique_ptr<TWin32Event> TWin32Event::Create(const std::string& name) {
  HANDLE handle = ::CreateEventA(nullptr, TRUE, FALSE, name.c_str());
  if (handle == nullptr) return nullptr;
  // A taken event name still yields a valid handle; only the error code tells, read before
  // CloseHandle can change it.
  if (::GetLastError() == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(handle);
    return nullptr;
  }
  return std::unique_ptr<TWin32Event>(new TWin32Event(handle));
}

TWin32Event::~TWin32Event() { ::CloseHandle(FHandle); }

void TWin32Event::Reset() {
  ::ResetEvent(FHandle);
  FIssued = false;
}

void TWin32Event::Wait() {
  if (FIssued) ::WaitForSingleObject(FHandle, INFINITE);
}

TOverlappedIo* TWin32Event::Issue() {
  FIo.Overlapped = OVERLAPPED{};
  FIo.Overlapped.hEvent = FHandle;
  FIssued = true;
  return &FIo;
}
