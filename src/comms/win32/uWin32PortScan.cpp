/*
 * Gathers what Windows knows of its serial ports from three places: the present devices of the
 * Ports class, the SERIALCOMM registry map and the DOS device names. ScanWin32Ports runs the first
 * two, then looks up DOS names for the numbers they gave as well as the low ones. Text from the
 * system passes through FromWide. A source that cannot be opened contributes an empty list, so the
 * scan still returns the rest.
 */
#include "uWin32PortScan.h"

#include "CommDevice.h"

#include <windows.h>

#include <setupapi.h>

#include <set>

namespace {

// No machine has more; a system that says otherwise is not believed.
constexpr DWORD MaxEntries = 1024;
// Longer names than any port or device has are cut here.
constexpr DWORD MaxChars = 512;

// The Ports device class, {4D36E978-E325-11CE-BFC1-08002BE10318}.
constexpr GUID PortsClass = {0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

// Cuts at the first null, since registry lengths usually count the terminator: COM7 stored in 10
// bytes arrives as 5 characters and leaves as 4.
std::u16string FromWide(const wchar_t* text, size_t chars) {
  static_assert(sizeof(wchar_t) == sizeof(char16_t));
  std::u16string out(reinterpret_cast<const char16_t*>(text), chars);
  if (const size_t nul = out.find(u'\0'); nul != std::u16string::npos) out.resize(nul);
  return out;
}

// A string value of an open key; empty when it is missing or of another type.
std::u16string StringValue(HKEY key, const wchar_t* name) {
  wchar_t buffer[MaxChars + 1] = {};
  DWORD type = 0;
  // The buffer is one zeroed character longer than the call is told, so text stored without a
  // terminator still ends; a longer value makes the call fail and reads as empty.
  DWORD bytes = MaxChars * sizeof(wchar_t);
  if (::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &bytes) != ERROR_SUCCESS ||
      type != REG_SZ)
    return {};
  return FromWide(buffer, bytes / sizeof(wchar_t));
}

std::u16string DeviceProperty(HDEVINFO devices, SP_DEVINFO_DATA& device, DWORD property) {
  wchar_t buffer[MaxChars + 1] = {};
  DWORD type = 0;
  if (!::SetupDiGetDeviceRegistryPropertyW(devices, &device, property, &type, reinterpret_cast<BYTE*>(buffer),
                                           MaxChars * sizeof(wchar_t), nullptr) ||
      type != REG_SZ)
    return {};
  return FromWide(buffer, MaxChars);
}

std::vector<TClassPort> ClassPorts() {
  std::vector<TClassPort> ports;
  const HDEVINFO devices = ::SetupDiGetClassDevsW(&PortsClass, nullptr, nullptr, DIGCF_PRESENT);
  if (devices == INVALID_HANDLE_VALUE) return ports;
  for (DWORD i = 0; i < MaxEntries; ++i) {
    SP_DEVINFO_DATA device{};
    // The size must be set beforehand, or the enumeration call fails.
    device.cbSize = sizeof device;
    if (!::SetupDiEnumDeviceInfo(devices, i, &device)) break;
    const HKEY key = ::SetupDiOpenDevRegKey(devices, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE) continue;
    TClassPort port;
    port.PortName = StringValue(key, L"PortName");
    ::RegCloseKey(key);
    if (port.PortName.empty()) continue;
    port.FriendlyName = DeviceProperty(devices, device, SPDRP_FRIENDLYNAME);
    port.Description = DeviceProperty(devices, device, SPDRP_DEVICEDESC);
    ports.push_back(std::move(port));
  }
  ::SetupDiDestroyDeviceInfoList(devices);
  return ports;
}

std::vector<TSerialCommValue> SerialComm() {
  std::vector<TSerialCommValue> values;
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS)
    return values;
  for (DWORD i = 0; i < MaxEntries; ++i) {
    wchar_t name[MaxChars + 1] = {};
    wchar_t data[MaxChars + 1] = {};
    // Both lengths are overwritten by the call with what it returned, so they start at full
    // capacity again on every pass.
    DWORD nameChars = MaxChars;
    DWORD dataBytes = MaxChars * sizeof(wchar_t);
    DWORD type = 0;
    const LSTATUS status =
        ::RegEnumValueW(key, i, name, &nameChars, nullptr, &type, reinterpret_cast<BYTE*>(data), &dataBytes);
    // Other errors skip one entry, and MaxEntries ends the loop should they go on.
    if (status == ERROR_NO_MORE_ITEMS) break;
    // A value too long for the buffers is no port's.
    if (status != ERROR_SUCCESS || type != REG_SZ) continue;
    values.push_back({FromWide(name, nameChars), FromWide(data, dataBytes / sizeof(wchar_t))});
  }
  ::RegCloseKey(key);
  return values;
}

std::vector<TDosName> DosNames(const std::set<int>& numbers) {
  std::vector<TDosName> names;
  for (const int number : numbers) {
    const std::wstring port = L"COM" + std::to_wstring(number);
    wchar_t target[MaxChars + 1] = {};
    const DWORD chars = ::QueryDosDeviceW(port.c_str(), target, MaxChars);
    if (chars == 0) continue;
    // The answer can hold several null-separated targets; FromWide keeps the first, the mapping
    // now in force.
    names.push_back({FromWide(port.c_str(), port.size()), FromWide(target, chars)});
  }
  return names;
}

}  // namespace

TWinPortAnswers ScanWin32Ports() {
  TWinPortAnswers answers;
  answers.ClassPorts = ClassPorts();
  answers.SerialComm = SerialComm();
  // A set, so a port named by both lists, say COM12, is queried once, and in ascending order.
  std::set<int> numbers;
  for (int n = 1; n <= ListedComPorts; ++n) numbers.insert(n);
  for (const TClassPort& port : answers.ClassPorts)
    if (const int n = WinComNumber(port.PortName)) numbers.insert(n);
  for (const TSerialCommValue& value : answers.SerialComm)
    if (const int n = WinComNumber(value.PortName)) numbers.insert(n);
  answers.DosNames = DosNames(numbers);
  return answers;
}
