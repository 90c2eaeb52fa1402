/*
 * Turns the bytes a tool writes into commands, and commands into replies whose bytes each carry an
 * arrival time. HostWrite feeds Receive, which hands each whole command to Execute; Answer then
 * shapes the reply and Send queues it in FOut. The first FArrived entries of FOut can be taken and
 * the rest are still on the line. Pump moves that border as the clock advances, so the link calls
 * run it before they touch the queue. TSimDevice wraps the same model as a port and marks it held
 * until it is closed or destroyed.
 */
#include "uSimDevice.h"

#include "uSettingsCodes.h"

#include <algorithm>
#include <string_view>

using namespace CommBits;

namespace {

// The choice of a list whose one-letter code is the given one; none when
// the letter is not among the list's codes.
template <typename Choices>
const TSettingChoice* ChoiceFor(const Choices& choices, char code) {
  for (const TSettingChoice& choice : choices) {
    // A choice whose code has more than one character can never match here.
    if (choice.Code.size() == 1 && choice.Code[0] == code) return &choice;
  }
  return nullptr;
}

template <typename Choices>
std::string ItemFor(const Choices& choices, char code) {
  const TSettingChoice* choice = ChoiceFor(choices, code);
  return choice != nullptr ? std::string(choice->Item) : std::string("?");
}

constexpr std::string_view StatusQuery = "KVOT";
constexpr char FillerText = '.';

// Whether the bytes can still become a command (or already are one).
bool IsCommandPrefix(const std::string& s) {
  // The empty string counts as a prefix, which is what ends the dropping loop in Receive at the
  // latest.
  if (s.empty()) return true;
  switch (s[0]) {
    // Text longer than the query fails too: substr then yields all of "KVOT", which differs from
    // s.
    case 'K': return StatusQuery.substr(0, s.size()) == s;
    case 'R':
    case 'F': return s.size() == 1;
    default:
      if (!ChoiceFor(ModeChoices, s[0]) || s.size() > 3) return false;
      if (s.size() >= 2 && !ChoiceFor(FormatChoices, s[1])) return false;
      if (s.size() >= 3 && !ChoiceFor(PCSpeedChoices, s[2])) return false;
      return true;
  }
}

bool IsCommand(const std::string& s) {
  // Three characters that start with a mode letter still need IsCommandPrefix to check the format
  // and speed letters.
  return s == StatusQuery || s == "R" || s == "F" ||
         (s.size() == 3 && ChoiceFor(ModeChoices, s[0]) && IsCommandPrefix(s));
}

// Arrival of the k-th byte (0-based) of a burst that starts at start. Each
// time is worked out from the start, so no rounding piles up.
uint64_t ByteArrival(uint64_t start, uint64_t k) { return start + TCorvatchSim::LineMicros(k + 1); }
}  // namespace

TCorvatchSim::TCorvatchSim(TClock& clock) : FClock(clock) {}

// ---- presence --------------------------------------------------------------

bool TCorvatchSim::Present() const {
  // This does not pump, so FPlugged may still be true after an unplug has come due; the test of
  // FUnplugAt covers that gap.
  if (!FPlugged || !FPowered) return false;
  return !(FUnplugAt && FClock.NowMicros() >= *FUnplugAt);
}

void TCorvatchSim::SetPlugged(bool plugged) { SetPresenceFlag(FPlugged, plugged); }

void TCorvatchSim::SetPowered(bool powered) { SetPresenceFlag(FPowered, powered); }

void TCorvatchSim::SetPresenceFlag(bool& flag, bool value) {
  // Settles arrivals and a due unplug under the old flags first; otherwise LosePresence would drop
  // bytes that had in fact arrived by now.
  Pump();
  const bool was = Present();
  flag = value;
  if (was && !Present()) LosePresence();
  if (!was && Present()) GainPresence();
}

void TCorvatchSim::SetLines(bool cts, bool dsr) {
  FCts = cts;
  FDsr = dsr;
}

uint32_t TCorvatchSim::ModemStatus() {
  Pump();
  if (!Present()) return 0;
  return (FCts ? MsCtsOn : 0) | (FDsr ? MsDsrOn : 0);
}

void TCorvatchSim::LosePresence() {
  FOut.resize(FArrived);  // what is still on the line never arrives
  // Frees the line at once, so a reply after the next power-up does not queue behind bytes that
  // were just dropped.
  FLineFreeAt = FClock.NowMicros();
  FPending.clear();
  FEndlessOn = false;
  FUnplugAt.reset();
}

void TCorvatchSim::GainPresence() {
  FPending.clear();
  // Runs for plugging in as well as for powering up, since both go through SetPresenceFlag.
  if (Faults.NoiseAtPowerUp) FErrors |= CeFrame;
}

// ---- settings and replies --------------------------------------------------

std::string TCorvatchSim::DataSettings() const {
  // The modulo keeps an index set from outside within the table.
  const auto& rate = DataSpeedChoices[static_cast<size_t>(RateIndex) % DataSpeedChoices.size()];
  const auto& parity = ParityChoices[static_cast<size_t>(ParityIndex) % ParityChoices.size()];
  return std::string(rate.Code) + std::string(parity.Code);
}

std::string TCorvatchSim::LineEnd() const {
  switch (Faults.LineEnd) {
    case TSimFaults::TLineEnd::CrOnly: return "\r";
    case TSimFaults::TLineEnd::LfOnly: return "\n";
    case TSimFaults::TLineEnd::CrLf: break;
  }
  return "\r\n";
}

std::string TCorvatchSim::StatusReply(bool withBLine) const {
  const std::string end = LineEnd();
  std::string serial = Serial;
  // Only ever lengthens: a LongLine at or below the serial's own length changes nothing.
  if (Faults.LongLine > serial.size()) serial.resize(Faults.LongLine, '0');
  std::string reply;
  reply += "S= " + serial + end;
  reply += "V= " + Version + end;
  // Mode and PC speed as a person reads them, e.g. "Hardware Flow", "19200".
  reply += "M= " + ItemFor(ModeChoices, Mode) + end;
  reply += "C= " + ItemFor(PCSpeedChoices, PCSpeed) + end;
  reply += "D= " + DataSettings() + end;
  if (Faults.ExtraLines) reply += "s= x" + end + "Q= x" + end;
  if (withBLine) reply += "B= " + std::string(1, Format) + end;
  return reply;
}

void TCorvatchSim::Execute(const std::string& command, uint64_t now) {
  // Logged and counted before any fault is looked at, so a silent device still records what it was
  // told.
  FCommands.push_back({now, command});
  ++FCommandCount;
  if (command == "R") {
    ++FRateSteps;
    // FRateSteps already includes this command: with IgnoredSteps at 2, the first and second "R"
    // leave the rate alone and the third moves it.
    if (!Faults.RateStuck && FRateSteps > Faults.IgnoredSteps)
      RateIndex = (RateIndex + 1) % static_cast<int>(DataSpeedChoices.size());
  } else if (command == "F") {
    ParityIndex = (ParityIndex + 1) % static_cast<int>(ParityChoices.size());
  } else if (command.size() == 3) {
    Mode = command[0];
    Format = command[1];
    PCSpeed = command[2];
  }
  // Silence also keeps the unplug and endless faults from starting, because Answer is what arms
  // them.
  if (!Faults.Silent) Answer(now);
}

void TCorvatchSim::Answer(uint64_t now) {
  // Execute has already counted this command, so IncompleteFromCommand at 1 affects the very first
  // reply.
  const bool incomplete =
      Faults.NoBLine || (Faults.IncompleteFromCommand > 0 && FCommandCount >= Faults.IncompleteFromCommand);
  std::string reply = StatusReply(!incomplete);

  // The pause splits the reply after its third line.
  std::string first = reply, second;
  if (Faults.PauseMs > 0) {
    const std::string end = LineEnd();
    size_t cut = 0;
    // Each pass moves cut just past one line end. StatusReply writes at least five lines, so with
    // the default texts three are there to find.
    for (int line = 0; line < 3; ++line) cut = reply.find(end, cut) + end.size();
    first = reply.substr(0, cut);
    second = reply.substr(cut);
  }

  bool unplug = false;
  // Strictly greater, so a reply of exactly this length goes out whole and no unplug follows. With
  // the default serial, version and CR LF, a limit of 15 keeps the 13 bytes of the S line and then
  // "V=".
  if (Faults.UnplugAfterBytes > 0 && reply.size() > Faults.UnplugAfterBytes) {
    unplug = true;
    size_t keep = Faults.UnplugAfterBytes;
    if (first.size() >= keep) {
      first.resize(keep);
      second.clear();
    } else {
      // Here keep lies between the first part's size and the whole reply's, so this can only
      // shorten the second part.
      second.resize(keep - first.size());
    }
  }

  uint64_t end = Send(now + ReplyLatencyMicros, first);
  // The pause counts from the arrival of the first part's last byte, not from the command.
  if (!second.empty()) end = Send(end + uint64_t{Faults.PauseMs} * 1000, second);
  if (unplug && !FUnplugAt) FUnplugAt = end;  // an earlier reply may already end in an unplug
  if (Faults.Endless) FEndlessOn = true;
}

uint64_t TCorvatchSim::Send(uint64_t start, const std::string& text) {
  // Replies never overlap on the line. This also keeps the times in FOut in ascending order, which
  // Pump relies on when it stops at the first byte not yet due.
  start = std::max(start, FLineFreeAt);
  // From a start of 0 the first three bytes arrive at 520, 1041 and 1562 microseconds; adding a
  // rounded 520 each time would give 1560 for the third.
  for (size_t k = 0; k < text.size(); ++k) FOut.push_back({ByteArrival(start, k), static_cast<uint8_t>(text[k])});
  if (!text.empty()) FLineFreeAt = FOut.back().At;
  return FLineFreeAt;
}

// ---- the command reader ----------------------------------------------------

void TCorvatchSim::Receive(uint8_t byte, uint64_t now) {
  // For example "K" followed by "R" makes "KR", which is no prefix; the "K" is dropped and the "R"
  // left over runs as a command of its own.
  FPending.push_back(static_cast<char>(byte));
  // A byte that cannot continue the command in hand ends it: drop from the
  // front until what is left can still become a command.
  while (!IsCommandPrefix(FPending)) FPending.erase(0, 1);
  if (IsCommand(FPending)) {
    const std::string command = FPending;
    FPending.clear();
    Execute(command, now);
  }
}

void TCorvatchSim::HostWrite(const uint8_t* data, size_t n) {
  Pump();
  FReceived.append(reinterpret_cast<const char*>(data), n);
  if (!Present()) return;
  // All bytes of one write share this time, so several commands in it are answered one after
  // another as the line comes free.
  const uint64_t now = FClock.NowMicros();
  for (size_t i = 0; i < n; ++i) Receive(data[i], now);
}

void TCorvatchSim::ClearLog() {
  FCommands.clear();
  FReceived.clear();
  // Only the counts restart; the rate and parity reached so far stay as they are.
  FCommandCount = 0;
  FRateSteps = 0;
}

// ---- link side -------------------------------------------------------------

void TCorvatchSim::Pump() {
  const uint64_t now = FClock.NowMicros();

  if (FUnplugAt && now >= *FUnplugAt) {
    // Copied because LosePresence resets FUnplugAt. Bytes due up to this time are counted as
    // arrived first, since LosePresence cuts the queue at FArrived.
    const uint64_t at = *FUnplugAt;
    while (FArrived < FOut.size() && FOut[FArrived].At <= at) ++FArrived;
    FPlugged = false;
    LosePresence();
  }

  // Filler lines, one at a time, so that one is always on its way.
  if (FEndlessOn && !Faults.Endless) FEndlessOn = false;
  // Catches up after a long gap between calls: each Send moves FLineFreeAt on, until it passes
  // now. With CR LF a filler line is 3 bytes, so one takes 50000 + 1562 microseconds.
  while (FEndlessOn && Present() && FLineFreeAt <= now) {
    std::string filler(1, FillerText);
    filler += LineEnd();
    Send(FLineFreeAt + FillerGapMicros, filler);
  }

  while (FArrived < FOut.size() && FOut[FArrived].At <= now) ++FArrived;

  // Only arrived bytes count towards the limit, not those on the line. With 16400 arrived, the 16
  // oldest go and the overflow is reported by the next TakeErrors.
  if (FArrived > ReceiveQueueSize) {
    const size_t lost = FArrived - ReceiveQueueSize;
    FOut.erase(FOut.begin(), FOut.begin() + static_cast<std::ptrdiff_t>(lost));
    FArrived -= lost;
    FErrors |= CeRxOver;
  }
}

size_t TCorvatchSim::Available() {
  Pump();
  return FArrived;
}

size_t TCorvatchSim::Take(uint8_t* buffer, size_t max) {
  Pump();
  const size_t n = std::min(max, FArrived);
  for (size_t i = 0; i < n; ++i) buffer[i] = FOut[i].Byte;
  FOut.erase(FOut.begin(), FOut.begin() + static_cast<std::ptrdiff_t>(n));
  // FArrived must shrink with every removal from the front, or bytes still on the line would count
  // as arrived.
  FArrived -= n;
  return n;
}

std::optional<uint64_t> TCorvatchSim::NextArrivalMicros() {
  Pump();
  // Bytes that have arrived and wait to be taken come first: a caller that
  // asked Available() a moment ago may have missed the last of them, and
  // must not be told that nothing is on its way.
  if (!FOut.empty()) return FOut.front().At;
  return std::nullopt;
}

uint32_t TCorvatchSim::TakeErrors() {
  Pump();
  const uint32_t errors = FErrors;
  FErrors = 0;
  return errors;
}

void TCorvatchSim::PurgeInput() {
  Pump();
  FOut.erase(FOut.begin(), FOut.begin() + static_cast<std::ptrdiff_t>(FArrived));
  FArrived = 0;
}

// ---- the in-process port ---------------------------------------------------

class TSimDevice final : public TCommDevice {
public:
  TSimDevice(std::shared_ptr<TCorvatchSim> sim, TClock& clock) : FSim(std::move(sim)), FClock(clock) {
    // Marks the sim as taken, which makes OpenSimDevice refuse a second port until Release.
    FSim->FHeld = true;
    // A fresh driver: nothing received yet, nothing gathered.
    FSim->PurgeInput();
    FSim->TakeErrors();
  }
  ~TSimDevice() override { Release(); }

  bool Setup(uint32_t, uint32_t) override { return true; }
  bool SetTimeouts(const TCommTimeouts& timeouts) override {
    FTimeouts = timeouts;
    return true;
  }
  bool GetState(TCommState& state) override {
    // The line state lives in the sim rather than the port, so a port opened later sees what an
    // earlier one set.
    state = FSim->FLineState;
    return true;
  }
  bool SetState(const TCommState& state) override {
    FSim->FLineState = state;
    return true;
  }
  bool Escape(TEscape function) override {
    switch (function) {
      case TEscape::SetRts: FSim->FRts = true; break;
      case TEscape::ClrRts: FSim->FRts = false; break;
      case TEscape::SetDtr: FSim->FDtr = true; break;
      case TEscape::ClrDtr: FSim->FDtr = false; break;
    }
    return true;
  }
  bool Purge(uint32_t flags) override {
    // Other flags have nothing to act on, as Write leaves no bytes waiting.
    if (flags & PurgeRxClear) FSim->PurgeInput();
    return true;
  }
  bool ClearError(uint32_t& errors, TComStat& stat) override {
    // Reading the errors clears them, so each is reported to one call only.
    errors = FSim->TakeErrors();
    stat.cbInQue = static_cast<uint32_t>(FSim->Available());
    stat.cbOutQue = 0;
    return true;
  }
  bool GetModemStatus(uint32_t& status) override {
    status = FSim->ModemStatus();
    return true;
  }
  TIoStatus Write(const uint8_t* buffer, uint32_t count, uint32_t& written, TCommEvent&) override {
    FSim->HostWrite(buffer, count);
    // The full count is reported even while the device is absent; the bytes are then logged but
    // not obeyed.
    written = count;
    return TIoStatus::Completed;
  }
  TIoStatus Read(uint8_t* buffer, uint32_t count, uint32_t& read, TCommEvent&) override {
    // Completes at once with whatever has arrived, which may be zero bytes.
    read = static_cast<uint32_t>(FSim->Take(buffer, count));
    return TIoStatus::Completed;
  }
  bool Close() override {
    Release();
    return true;
  }
  void WaitForInput(uint32_t ms) override {
    if (FSim->Available() > 0) return;
    const uint64_t now = FClock.NowMicros();
    uint64_t until = now + uint64_t{ms} * 1000;
    // The clock may have moved since now was read, or the byte may already be due; the lower bound
    // then makes the wait zero.
    if (auto next = FSim->NextArrivalMicros()) until = std::min(until, std::max(*next, now));
    if (until > now) FClock.SleepMicros(until - now);
  }

private:
  void Release() {
    // Close and the destructor both come here. FHolding lets only the first clear FHeld, so
    // destroying a closed port cannot free a sim that another port has opened since.
    if (FHolding) FSim->FHeld = false;
    FHolding = false;
  }

  std::shared_ptr<TCorvatchSim> FSim;
  TClock& FClock;
  TCommTimeouts FTimeouts;
  bool FHolding = true;
};

std::unique_ptr<TCommDevice> OpenSimDevice(std::shared_ptr<TCorvatchSim> sim, TClock& clock) {
  // The check and the marking in the constructor are separate steps, which relies on the model
  // having one caller at a time.
  if (!sim || sim->FHeld) return nullptr;
  return std::make_unique<TSimDevice>(std::move(sim), clock);
}
