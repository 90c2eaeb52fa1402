#pragma once
// TCommPort: the tool's only access to the serial line.
//
// Names a COM port by number, opens it, configures speed, parity, data and
// stop bits, raises RTS and DTR, reports CTS and DSR, tells how many
// received bytes are waiting, and reads and writes synchronously. The
// window owns one for its whole run; corvatchctl one for each port it
// works on.

#include "CommDevice.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

// Raised for configuration failures; carries only its message. A device
// that cannot be opened is not an error: Open returns false.
class ECommPort : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

class TCommPort {
public:
  // Queue sizes asked of the driver at open.
  static constexpr uint32_t QueueSize = 16384;
  // Highest event index tried when naming the port's two events.
  static constexpr int MaxEventIndex = 255;

  // Create: a closed port with the defaults, and its two events.
  explicit TCommPort(TCommPlatform& platform);
  // Destroy: closes the events and the port.
  ~TCommPort();
  TCommPort(const TCommPort&) = delete;
  TCommPort& operator=(const TCommPort&) = delete;

  // Closes the port, stores n and names it "COMn:"; reopens it when it was
  // open. Raises "Invalid Port Number" for n <= 0 (the port stays closed).
  void SetPortNumber(int32_t n);
  // Stores the speed; when open, applies it at once (failures ignored).
  void SetBaudRate(uint32_t bitsPerSecond);

  // Opens and configures the device. False when it cannot be opened;
  // raises ECommPort when it cannot be configured.
  bool Open();
  // Why the last Open returned false, as the platform tells it, its
  // control characters made visible; empty after a successful Open or when
  // the platform cannot tell.
  const std::string& OpenFailure() const { return FOpenFailure; }
  // Purges, lowers RTS and DTR, closes. True when nothing was open.
  bool Close();
  bool SetActive(bool active);
  // Why the open device's last failing call failed, or why it went away,
  // as the driver tells it, its control characters made visible; empty
  // when closed or when it cannot tell.
  std::string DeviceFailure() const;
  // True when the open device has gone for good: the port is still open,
  // but leads nowhere until it is closed and opened again.
  bool DeviceGone() const { return FDevice != nullptr && FDevice->Gone(); }
  // Why the open device went, once DeviceGone(); None otherwise.
  TDeviceEnd DeviceEnd() const { return DeviceGone() ? FDevice->EndKind() : TDeviceEnd::None; }
  bool IsOpen() const { return FDevice != nullptr; }

  // The modem status word; all bits set on a closed port or when the
  // driver cannot read it.
  uint32_t ModemStatus();
  bool CTS();
  bool DSR();

  // Reads and clears the driver's error conditions. True when the port is
  // closed or this call reported a receive error (overflow, overrun,
  // parity, framing).
  bool CheckErrors();
  // Received bytes waiting; 0 on a closed port. Clears the error
  // conditions as CheckErrors does, without looking at them.
  uint32_t InQueue();

  // Start an I/O operation when the port is open and no receive error is
  // pending. True when it was issued and is completing.
  bool StartWrite(const void* buffer, uint32_t count);
  bool StartRead(void* buffer, uint32_t count);
  // Write and wait: the count reported when the write was issued.
  uint32_t Write(const void* buffer, uint32_t count);
  // Read and wait: the number of bytes placed in the buffer.
  uint32_t Read(void* buffer, uint32_t count);

  void PurgeTx();
  void PurgeRx();

  // Recursive, like a critical section.
  void Lock() { FLock.lock(); }
  void Unlock() { FLock.unlock(); }
  // Takes the lock only if no other thread holds it, without waiting; true
  // when taken (Unlock it then), like a critical section's try-enter.
  bool TryLock() { return FLock.try_lock(); }

  // Sleeps until bytes are waiting or ms have passed (at once on a closed
  // port), so callers that poll the queue need not spin.
  void WaitForInput(uint32_t ms);

  int32_t PortNumber() const { return FPortNumber; }
  const std::string& PortName() const { return FPortName; }
  uint32_t BaudRate() const { return FBaudRate; }
  const TComStat& ComStat() const { return FComStat; }
  const std::string& SendEventName() const { return FSendEventName; }
  const std::string& ReadEventName() const { return FReadEventName; }

  // Written directly by the owner; they take effect at the next Open.
  char FParity = 'N';
  uint8_t FDataBits = 8;
  double FStopBits = 1.0;

private:
  std::unique_ptr<TCommEvent> NewIndexedEvent(int& index, const char* suffix, std::string& name);
  // Closes and raises message, with the driver's reason after it.
  [[noreturn]] void Fail(const char* message);

  TCommPlatform& FPlatform;
  int32_t FPortNumber = 0;
  std::string FPortName;
  std::string FOpenFailure;
  std::unique_ptr<TCommDevice> FDevice;  // the open device; null while closed
  TComStat FComStat;
  uint32_t FBaudRate = 0;
  std::recursive_mutex FLock;
  std::unique_ptr<TCommEvent> FSendEvent;
  std::unique_ptr<TCommEvent> FReadEvent;
  std::string FSendEventName;
  std::string FReadEventName;
  uint32_t FBytesWritten = 0;
  uint32_t FBytesRead = 0;
};

// The number n of a port name "COMn:" (the colon may be left out, the
// letters may be in either case, n has no leading zero); 0 for any other
// name, and for a number past nine digits.
int ComPortNumber(std::string_view portName);

// A port mapping's value (CORVATCH_COM<n>), or a port given on a command
// line, without the blanks around it. What a mapping's value means is read
// in uPortMapping.h.
std::string_view TrimMapping(std::string_view value);
// True when a port mapping's value, or a port given on a command line,
// names the simulated device: "sim" in any letter case, blanks around it
// allowed.
bool MapsToSimulated(std::string_view value);

// The device control block that Open sets for the given settings, from a
// state read back from the driver. Exposed for tests.
TCommState CommStateFor(TCommState state, uint32_t baudRate, char parity, uint8_t dataBits, double stopBits);
