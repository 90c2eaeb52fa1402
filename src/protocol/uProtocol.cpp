#include "uProtocol.h"

#include "uSettingsCodes.h"

#include <algorithm>
#include <string_view>

namespace {
// Holds the port's lock for one read.
class TPortLock {
public:
  explicit TPortLock(TCommPort& port) : FPort(port) { FPort.Lock(); }
  ~TPortLock() { FPort.Unlock(); }
  TPortLock(const TPortLock&) = delete;
  TPortLock& operator=(const TPortLock&) = delete;

private:
  TCommPort& FPort;
};

template <typename Table>
bool InTable(const Table& table, int index) {
  return index >= 0 && static_cast<size_t>(index) < table.size();
}
}  // namespace

void TDeviceProtocol::SetTimeout(uint32_t ms) { FDeadline = FClock.GetTickCount() + ms; }

bool TDeviceProtocol::Expired() {
  // Reached once the tick count is at or past the deadline; the half-range
  // window keeps this right when the counter wraps in between.
  const uint32_t since = (FClock.GetTickCount() - FDeadline) & 0x7FFFFFFFu;
  return since < 0x3FFFFFFFu;
}

void TDeviceProtocol::BeginExchange(uint32_t budgetMs) {
  FInExchange = true;
  FExchangeStart = FClock.GetTickCount();
  FExchangeBudget = budgetMs;
}

int64_t TDeviceProtocol::ExchangeLeftMs() {
  const uint32_t used = FClock.GetTickCount() - FExchangeStart;
  return int64_t{FExchangeBudget} - int64_t{used};
}

bool TDeviceProtocol::ExchangeSpent() { return FInExchange && ExchangeLeftMs() <= 0; }

void TDeviceProtocol::SendText(const std::string& text) {
  if (FOnSend) FOnSend(text);
  FPort.Write(text.data(), static_cast<uint32_t>(text.size()));
}

bool TDeviceProtocol::ReadReply() {
  FStatus.Clear();
  SetTimeout(FirstByteTimeoutMs);
  const uint32_t started = FClock.GetTickCount();
  std::string text;
  uint8_t buffer[ReceiveBufferSize];

  for (;;) {
    if (ExchangeSpent()) break;
    // The queue is looked at before the deadline: the quiet period is the
    // device's silence, not the reader's. A reader that comes back past
    // the deadline (its thread not scheduled, the machine busy) cannot
    // tell when the queued bytes came, and they came while the device was
    // still answering: they belong to this reply. Only a look right at the
    // deadline, the line quiet all the while, ends the reply with bytes
    // waiting: those came at the end of the pause and begin the next one.
    uint32_t n = FPort.InQueue();
    if (Expired() && (n == 0 || FClock.GetTickCount() == FDeadline)) break;
    if (n == 0) {
      // Sleep on the driver until input comes or the deadline is due,
      // rather than asking for the queue count again at once. Signed: the
      // deadline may have passed since Expired() looked.
      const int32_t left = static_cast<int32_t>(FDeadline - FClock.GetTickCount());
      if (left <= 0) continue;
      uint32_t wait = std::min(static_cast<uint32_t>(left), FirstByteTimeoutMs);
      if (FInExchange) wait = static_cast<uint32_t>(std::clamp<int64_t>(ExchangeLeftMs(), 0, wait));
      // A closed port has no driver to wait on; the wait still runs its
      // course, as it does for a silent device.
      if (FPort.IsOpen()) {
        FPort.WaitForInput(wait);
      } else {
        FClock.Sleep(wait);
      }
      continue;
    }
    if (n > ReceiveBufferSize) n = ReceiveBufferSize;
    uint32_t got = 0;
    {
      TPortLock lock(FPort);
      got = FPort.Read(buffer, n);
    }
    AppendChunk(text, std::string_view(reinterpret_cast<const char*>(buffer), got));
    SetTimeout(QuietTimeoutMs);
    if (text.size() >= MaxReplyBytes || FClock.GetTickCount() - started >= MaxReplyMs) break;
  }

  FReplyText = text;
  // A line whose end never came was cut short (the device fell silent or
  // went away mid-line): its value is not the device's, so it fills no
  // field.
  const size_t lastEnd = text.find_last_of("\r\n");
  text.erase(lastEnd == std::string::npos ? 0 : lastEnd + 1);
  ParseReply(std::move(text), FStatus);
  // The exchange is over once its budget is spent, however the reply
  // looks: it fails as an incomplete reply does.
  const bool complete = FStatus.Complete() && !ExchangeSpent();
  if (complete) FLastComplete = FStatus;
  return complete;
}

bool TDeviceProtocol::ApplySettings(int mode, int format, int pcSpeed, int dataSpeed, int parity) {
  FUnconfirmed = TProgramStep::Command;
  if (!InTable(ModeChoices, mode) || !InTable(FormatChoices, format) || !InTable(PCSpeedChoices, pcSpeed) ||
      !InTable(DataSpeedChoices, dataSpeed) || !InTable(ParityChoices, parity))
    return false;

  std::string command;
  command += ModeChoices[mode].Code;
  command += FormatChoices[format].Code;
  command += PCSpeedChoices[pcSpeed].Code;
  SendText(command);
  if (!ReadReply()) return false;

  FUnconfirmed = TProgramStep::DataSpeed;
  const std::string wantedRate(DataSpeedChoices[dataSpeed].Code);
  if (!CycleUntil(1, StepBudget, 'R', wantedRate)) return false;

  FUnconfirmed = TProgramStep::Parity;
  const std::string wantedFormat(ParityChoices[parity].Code);
  if (!CycleUntil(static_cast<int>(wantedRate.size()) + 1, StepBudget, 'F', wantedFormat)) return false;
  FUnconfirmed = TProgramStep::None;
  return true;
}

bool TDeviceProtocol::CycleUntil(int start, int budget, char stepLetter, const std::string& wanted) {
  for (;;) {
    const std::string_view settings = FStatus.FDataSettings;
    const size_t from = static_cast<size_t>(start > 0 ? start - 1 : 0);
    // A part cut short by the end of the field does not match.
    if (from + wanted.size() <= settings.size() && settings.substr(from, wanted.size()) == wanted) break;
    if (budget < 0) break;
    SendText(std::string(1, stepLetter));
    if (!ReadReply()) return false;
    --budget;
  }
  return budget >= 0;
}

const char* UnconfirmedStepText(TDeviceProtocol::TProgramStep step) {
  switch (step) {
    case TDeviceProtocol::TProgramStep::None: return "";
    case TDeviceProtocol::TProgramStep::Command: return "the mode, data format and PC speed command";
    case TDeviceProtocol::TProgramStep::DataSpeed: return "the data speed";
    case TDeviceProtocol::TProgramStep::Parity: return "the data parity and bits";
  }
  return "";
}
