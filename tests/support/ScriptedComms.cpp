/*
 * Plays a serial port from a script, so that a test decides what each call returns and when bytes
 * arrive. The platform owns the line, and its devices and events hold only references to it, so it
 * must outlive them. Received bytes move from Pending to Input once the clock reaches their time,
 * and reads take them from there. That move happens only inside ClearError, Read and WaitForInput.
 */
#include "ScriptedComms.h"

#include <algorithm>

namespace {
class TCountedEvent final : public TCommEvent {
public:
  explicit TCountedEvent(TScriptedLine& line) : L(line) {}
  void Reset() override {}
  void Wait() override { ++L.Waits; }
  TOverlappedIo* Issue() override { return nullptr; }

private:
  TScriptedLine& L;
};
}  // namespace

TScriptedDevice::TScriptedDevice(TScriptedLine& line) : L(line), FOpen(++line.Opens) { ++L.OpenDevices; }

TScriptedDevice::~TScriptedDevice() { --L.OpenDevices; }

// Logs before looking at Fail, so a refused call still shows in the log. The name alone, without
// arguments, is the key in Fail.
bool TScriptedDevice::Call(const std::string& entry, const char* name) {
  L.Log.push_back(entry);
  return L.Fail.count(name) == 0;
}

// Stops at the first chunk not yet due, so a chunk queued out of time order holds back those
// behind it.
void TScriptedDevice::Deliver() {
  if (L.Clock == nullptr) return;
  while (!L.Pending.empty() && L.Pending.front().AtMicros <= L.Clock->NowMicros()) {
    L.Input += L.Pending.front().Bytes;
    L.Pending.pop_front();
  }
}

bool TScriptedDevice::Setup(uint32_t in, uint32_t out) {
  return Call("Setup " + std::to_string(in) + " " + std::to_string(out), "Setup");
}

bool TScriptedDevice::SetTimeouts(const TCommTimeouts& t) {
  // The second number is the sum of the four totals: read 0 and 50 with write 0 and 100 log as
  // 150.
  return Call("SetTimeouts " + std::to_string(t.ReadIntervalTimeout) + " " +
                  std::to_string(t.ReadTotalTimeoutMultiplier + t.ReadTotalTimeoutConstant +
                                 t.WriteTotalTimeoutMultiplier + t.WriteTotalTimeoutConstant),
              "SetTimeouts");
}

bool TScriptedDevice::GetState(TCommState& s) {
  if (!Call("GetState", "GetState")) return false;
  s = L.State;
  return true;
}

bool TScriptedDevice::SetState(const TCommState& s) {
  if (!Call("SetState " + std::to_string(s.BaudRate), "SetState")) return false;
  // With FailSetStateFrom at 2, the first device succeeds and the second and later ones fail,
  // leaving State and LastSet as they were.
  if (L.FailSetStateFrom > 0 && FOpen >= L.FailSetStateFrom) return false;
  L.LastSet = s;
  L.State = s;
  return true;
}

bool TScriptedDevice::Escape(TEscape f) {
  // Indexed by the enumerator's value, so the names must keep the order of TEscape.
  static const char* const names[] = {"SetRts", "ClrRts", "SetDtr", "ClrDtr"};
  return Call(std::string("Escape ") + names[static_cast<int>(f)], "Escape");
}

bool TScriptedDevice::Purge(uint32_t flags) {
  // Input is dropped even when Purge is set to fail.
  if (flags & CommBits::PurgeRxClear) L.Input.clear();
  return Call("Purge " + std::to_string(flags), "Purge");
}

bool TScriptedDevice::ClearError(uint32_t& errors, TComStat& stat) {
  Deliver();
  errors = 0;
  if (!L.Errors.empty()) {
    errors = L.Errors.front();
    L.Errors.pop_front();
  }
  stat.cbInQue = static_cast<uint32_t>(L.Input.size());
  stat.cbOutQue = 0;
  return true;
}

bool TScriptedDevice::GetModemStatus(uint32_t& status) {
  if (L.Fail.count("GetModemStatus")) return false;
  status = L.Modem;
  return true;
}

TIoStatus TScriptedDevice::Write(const uint8_t* b, uint32_t n, uint32_t& written, TCommEvent&) {
  L.Log.push_back("Write " + std::string(reinterpret_cast<const char*>(b), n));
  if (L.Fail.count("Write")) return TIoStatus::Failed;
  L.Output.append(reinterpret_cast<const char*>(b), n);
  // A pending write has already put its bytes in Output, but leaves the count unset.
  if (L.WritePending) return TIoStatus::Pending;
  written = n;
  return TIoStatus::Completed;
}

TIoStatus TScriptedDevice::Read(uint8_t* b, uint32_t n, uint32_t& read, TCommEvent&) {
  L.Log.push_back("Read " + std::to_string(n));
  Deliver();
  // Asked for 64 with 10 waiting, it completes with 10; with none waiting, with 0.
  const size_t k = std::min<size_t>(n, L.Input.size());
  L.Input.copy(reinterpret_cast<char*>(b), k);
  L.Input.erase(0, k);
  read = static_cast<uint32_t>(k);
  return TIoStatus::Completed;
}

bool TScriptedDevice::Close() { return Call("Close", "Close"); }

void TScriptedDevice::WaitForInput(uint32_t ms) {
  Deliver();
  if (!L.Input.empty() || L.Clock == nullptr) return;
  const uint64_t now = L.Clock->NowMicros();
  uint64_t until = now + uint64_t{ms} * 1000;
  if (!L.Pending.empty() && L.Pending.front().AtMicros < until) until = L.Pending.front().AtMicros;
  // With ms at 100 and a chunk due in 30 ms, sleeps 30. The test also keeps the unsigned
  // difference from wrapping.
  if (until > now) L.Clock->SleepMicros(until - now);
  Deliver();
}

std::unique_ptr<TCommEvent> TScriptedPlatform::NewEvent(const std::string& name) {
  // A name stays taken after its event is destroyed.
  if (!Line.TakenEvents.insert(name).second) return nullptr;
  return std::make_unique<TCountedEvent>(Line);
}

std::unique_ptr<TCommDevice> TScriptedPlatform::OpenDevice(const std::string& portName) {
  Line.Log.push_back("Open " + portName);
  if (!Line.Present) {
    FLastFailure = OpenFailure;
    return nullptr;
  }
  FLastFailure.clear();
  return std::make_unique<TScriptedDevice>(Line);
}

TPortInfo TScriptedPlatform::DescribePort(int number) {
  const auto it = FSeen.find(number);
  return it == FSeen.end() ? TPortInfo{} : it->second;
}

void TScriptedPlatform::RefreshPorts() {
  ++Refreshes;
  FSeen = Ports;
}

std::vector<int> TScriptedPlatform::ListedPorts() {
  std::vector<int> numbers = TCommPlatform::ListedPorts();
  for (const auto& [number, info] : FSeen)
    if (number > ListedComPorts && !info.Device.empty()) numbers.push_back(number);
  return numbers;
}
