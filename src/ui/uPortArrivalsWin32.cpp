// Windows: WM_DEVICECHANGE with DBT_DEVICEARRIVAL, for the COM port device
// interface (asked for here) or a port (broadcast to every top-level
// window).

#include "uPortArrivals.h"

#include <windows.h>

#include <dbt.h>

namespace {

// The COM port device interface class, {86E0D1E0-8089-11D0-9CE4-08003E301F73}.
constexpr GUID ComPortInterface = {0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};

}  // namespace

TPortArrivals::TPortArrivals(QWidget& window) {
  DEV_BROADCAST_DEVICEINTERFACE_W filter{};
  filter.dbcc_size = sizeof(filter);
  filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  filter.dbcc_classguid = ComPortInterface;
  // Without it, new ports are still broadcast; only an adapter's interface
  // would not be told.
  FHandle = RegisterDeviceNotificationW(reinterpret_cast<HWND>(window.winId()), &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
}

TPortArrivals::~TPortArrivals() {
  if (FHandle != nullptr) UnregisterDeviceNotification(static_cast<HDEVNOTIFY>(FHandle));
}

bool TPortArrivals::IsArrival(const QByteArray& eventType, const void* message) {
  if (message == nullptr || eventType != "windows_generic_MSG") return false;
  const MSG& msg = *static_cast<const MSG*>(message);
  // lParam points to the device's description; any program may send the
  // message, so it is never read: an arrival only brings a try forward.
  return msg.message == WM_DEVICECHANGE && msg.wParam == DBT_DEVICEARRIVAL;
}
