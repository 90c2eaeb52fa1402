/*
 * Drives one serial port through a platform that supplies its device and events, and parses port
 * names and mapping values. A port is named first, then opened, which sets queues, timeouts, RTS
 * and DTR, and line settings in that order; if the queues, timeouts or settings fail, it is closed
 * again and ECommPort thrown. Each transfer clears pending line errors, resets its event and hands
 * the buffer to the device; Write and Read then wait on that event. A null FDevice means closed.
 * No method here takes the port's lock, so threads sharing a port must do so themselves.
 */
#include "uComms.h"

#include "uPortWatch.h"

#include "uVisibleText.h"

#include <cctype>
#include <cstdio>

using namespace CommBits;

namespace {
// The flags word set at every open: binary mode, parity checking, DTR and
// RTS raised while open; no flow control of any kind, no DSR sensitivity,
// no error-character replacement, no null stripping, no abort on error.
constexpr uint32_t OpenFlags = FlagBinary | FlagParity | FlagDtrControlEnable | FlagRtsControlEnable;
static_assert(OpenFlags == 0x1013);

uint8_t ParityCode(char parity) {
  switch (parity) {
    case 'E': return EvenParity;
    case 'O': return OddParity;
    case 'M': return MarkParity;
    case 'S': return SpaceParity;
    default: return NoParity;
  }
}

// Values between the real settings round up: 1.2 gives one and a half stop bits, 1.6 gives two.
uint8_t StopBitsCode(double stopBits) {
  if (stopBits <= 1.0) return OneStopBit;
  if (stopBits <= 1.5) return One5StopBits;
  return TwoStopBits;
}
}  // namespace

int ComPortNumber(std::string_view name) {
  // Four characters is the shortest match ("COM3"), and it leaves at least one after the prefix
  // for back() to read.
  if (name.size() < 4) return 0;
  for (int i = 0; i < 3; ++i) {
    if (std::toupper(static_cast<unsigned char>(name[i])) != "COM"[i]) return 0;
  }
  name.remove_prefix(3);
  // "COM:" becomes empty here and is turned away by the next check.
  if (name.back() == ':') name.remove_suffix(1);
  // Digits only, no leading zero, small enough for an int.
  if (name.empty() || name.size() > 9 || name.front() == '0') return 0;
  int n = 0;
  for (const char c : name) {
    if (c < '0' || c > '9') return 0;
    // "COM12:" arrives here as "12": n goes 0, 1, 12.
    n = n * 10 + (c - '0');
  }
  return n;
}

std::string_view TrimMapping(std::string_view value) {
  // The cast matters: isspace is undefined for a negative char, which a byte above 0x7F can be.
  const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!value.empty() && blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && blank(value.back())) value.remove_suffix(1);
  return value;
}

bool MapsToSimulated(std::string_view value) {
  value = TrimMapping(value);
  if (value.size() != 3) return false;
  for (int i = 0; i < 3; ++i) {
    if (std::tolower(static_cast<unsigned char>(value[i])) != "sim"[i]) return false;
  }
  return true;
}

// Replaces the flags word whole, but fields not assigned here keep what the driver reported.
TCommState CommStateFor(TCommState state, uint32_t baudRate, char parity, uint8_t dataBits, double stopBits) {
  state.Flags = OpenFlags;
  state.BaudRate = baudRate;
  state.ByteSize = dataBits;
  state.Parity = ParityCode(parity);
  state.StopBits = StopBitsCode(stopBits);
  return state;
}

TCommPort::TCommPort(TCommPlatform& platform) : FPlatform(platform) {
  int index = 0;
  FSendEvent = NewIndexedEvent(index, "SendEvent", FSendEventName);
  // The read event's search starts where the send event's ended.
  FReadEvent = NewIndexedEvent(index, "ReadEvent", FReadEventName);
}

std::unique_ptr<TCommEvent> TCommPort::NewIndexedEvent(int& index, const char* suffix, std::string& name) {
  // The classic search had no upper bound; a system where every name is
  // taken would hang here, so it stops after MaxEventIndex.
  for (; index <= MaxEventIndex; ++index) {
    char buffer[64];
    // Two hex digits at least: index 0 gives "TCommPort00_SendEvent", index 255
    // "TCommPortFF_SendEvent".
    std::snprintf(buffer, sizeof buffer, "TCommPort%.2X_%s", static_cast<unsigned>(index), suffix);
    if (auto event = FPlatform.NewEvent(buffer)) {
      name = buffer;
      return event;
    }
  }
  throw ECommPort("No free event name for the port");
}

TCommPort::~TCommPort() {
  FReadEvent.reset();
  FSendEvent.reset();
  Close();
}

void TCommPort::SetPortNumber(int32_t n) {
  const bool wasOpen = IsOpen();
  Close();
  FPortNumber = n;
  if (n <= 0) throw ECommPort("Invalid Port Number");
  FPortName = "COM" + std::to_string(n) + ":";
  // If this reopen returns false the port just stays closed; the caller learns it from IsOpen or
  // OpenFailure.
  if (wasOpen) Open();
}

void TCommPort::SetBaudRate(uint32_t bitsPerSecond) {
  FBaudRate = bitsPerSecond;
  if (!IsOpen()) return;
  TCommState state;
  // Starts from the driver's current state, so that only the speed changes and parity, data and
  // stop bits stay as they were opened.
  if (FDevice->GetState(state)) {
    state.BaudRate = bitsPerSecond;
    FDevice->SetState(state);
  }
}

bool TCommPort::Open() {
  Close();
  if (FPortName.empty()) throw ECommPort("No port assigned");

  FDevice = FPlatform.OpenDevice(FPortName);
  if (!FDevice) {
    // Shown as it is on stderr and in the window: what came from outside
    // in it (a path, a server's words) with its controls visible.
    FOpenFailure = VisibleText(FPlatform.LastOpenFailure());
    return false;
  }
  FOpenFailure.clear();

  if (!FDevice->Setup(QueueSize, QueueSize)) Fail("SetupComm error");

  TCommTimeouts timeouts;
  timeouts.ReadIntervalTimeout = MaxDword;  // a read returns at once with what has arrived
  TCommState state;
  if (!FDevice->SetTimeouts(timeouts) || !FDevice->GetState(state)) Fail("SetCommTimeouts error");

  FDevice->Escape(TEscape::SetRts);
  FDevice->Escape(TEscape::SetDtr);

  if (!FDevice->SetState(CommStateFor(state, FBaudRate, FParity, FDataBits, FStopBits))) Fail("SetCommState error");
  return true;
}

void TCommPort::Fail(const char* message) {
  // The fixed message, and after it why, when the driver can tell.
  const std::string why = FDevice->LastFailure();
  // The reason is copied out before this, because Close destroys the device that tells it.
  Close();
  throw ECommPort(why.empty() ? std::string(message) : std::string(message) + ": " + why);
}

std::string TCommPort::DeviceFailure() const { return FDevice ? VisibleText(FDevice->LastFailure()) : std::string(); }

bool TCommPort::Close() {
  if (!IsOpen()) return true;
  PurgeTx();
  PurgeRx();
  FDevice->Escape(TEscape::ClrRts);
  FDevice->Escape(TEscape::ClrDtr);
  const bool closed = FDevice->Close();
  // Dropped even when the device's own Close failed, so the port counts as closed either way and
  // can be opened again.
  FDevice.reset();
  return closed;
}

bool TCommPort::SetActive(bool active) { return active ? Open() : Close(); }

uint32_t TCommPort::ModemStatus() {
  // Stays all ones when nothing is read, so CTS and DSR both answer true on a closed port.
  uint32_t status = 0xFFFFFFFFu;
  if (IsOpen()) FDevice->GetModemStatus(status);
  return status;
}

bool TCommPort::CTS() { return (ModemStatus() & MsCtsOn) != 0; }
bool TCommPort::DSR() { return (ModemStatus() & MsDsrOn) != 0; }

bool TCommPort::CheckErrors() {
  if (!IsOpen()) return true;
  uint32_t errors = 0;
  // Also refreshes FComStat, which InQueue reads right after calling this.
  FDevice->ClearError(errors, FComStat);
  return (errors & CeReceiveErrors) != 0;
}

uint32_t TCommPort::InQueue() {
  if (!IsOpen()) return 0;
  CheckErrors();
  return FComStat.cbInQue;
}

bool TCommPort::StartWrite(const void* buffer, uint32_t count) {
  // CheckErrors clears what it finds, so a receive error refuses this one call and does not by
  // itself refuse the next.
  if (!IsOpen() || CheckErrors()) return false;
  // Reset before the device gets the event, or a signal left by an earlier write could end the
  // wait too soon.
  FSendEvent->Reset();
  FBytesWritten = 0;
  return FDevice->Write(static_cast<const uint8_t*>(buffer), count, FBytesWritten, *FSendEvent) != TIoStatus::Failed;
}

bool TCommPort::StartRead(void* buffer, uint32_t count) {
  if (!IsOpen() || CheckErrors()) return false;
  FReadEvent->Reset();
  FBytesRead = 0;
  return FDevice->Read(static_cast<uint8_t*>(buffer), count, FBytesRead, *FReadEvent) != TIoStatus::Failed;
}

uint32_t TCommPort::Write(const void* buffer, uint32_t count) {
  if (!StartWrite(buffer, count)) return 0;
  FSendEvent->Wait();
  return FBytesWritten;
}

uint32_t TCommPort::Read(void* buffer, uint32_t count) {
  if (!StartRead(buffer, count)) return 0;
  FReadEvent->Wait();
  return FBytesRead;
}

void TCommPort::PurgeTx() {
  if (IsOpen()) FDevice->Purge(PurgeTxAbort | PurgeTxClear);
}

void TCommPort::PurgeRx() {
  if (IsOpen()) FDevice->Purge(PurgeRxAbort | PurgeRxClear);
}

void TCommPort::WaitForInput(uint32_t ms) {
  if (IsOpen()) FDevice->WaitForInput(ms);
}

std::unique_ptr<TPortWatch> TCommPlatform::WatchPort(int number) {
  (void)number;
  // No watch by default; a platform that can follow its devices overrides this.
  return nullptr;
}

std::unique_ptr<TPortWatch> TPlatformFilter::WatchPort(int number) { return FInner.WatchPort(number); }
