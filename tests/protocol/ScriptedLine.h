/*
 * Test, platform and opened devices share one script by reference, so a test can queue input and
 * look at the output while the port is in use. Bytes move from Pending to Arrived once a device
 * call finds their time reached, and Read takes them from there. Script and clock must outlive the
 * platform and its devices.
 */
#pragma once
// A line whose incoming bytes arrive at scripted times on a manual clock:
// what the device says, in which chunks and with which gaps. Everything the
// tool writes is kept.

#include "Clock.h"
#include "CommDevice.h"

#include <deque>
#include <memory>
#include <string>

struct TScript {
  struct TChunk {
    uint64_t AtMicros;
    std::string Bytes;
  };
  std::deque<TChunk> Pending;  // not yet arrived, in time order
  std::string Arrived;         // arrived and not yet read
  std::string Written;

  // The time is absolute on the clock, and calls must come in ascending order: Deliver looks only
  // at the front, so a late chunk holds back those behind it.
  void At(uint64_t ms, std::string bytes) { Pending.push_back({ms * 1000, std::move(bytes)}); }
};

class TScriptedDevice final : public TCommDevice {
public:
  TScriptedDevice(TScript& script, TClock& clock) : S(script), FClock(clock) {}

  bool Setup(uint32_t, uint32_t) override { return true; }
  bool SetTimeouts(const TCommTimeouts&) override { return true; }
  bool GetState(TCommState&) override { return true; }
  bool SetState(const TCommState&) override { return true; }
  bool Escape(TEscape) override { return true; }
  bool Purge(uint32_t) override { return true; }
  bool ClearError(uint32_t& errors, TComStat& stat) override {
    Deliver();
    errors = 0;
    stat.cbInQue = static_cast<uint32_t>(S.Arrived.size());
    return true;
  }
  bool GetModemStatus(uint32_t& status) override {
    status = CommBits::MsCtsOn | CommBits::MsDsrOn;
    return true;
  }
  TIoStatus Write(const uint8_t* b, uint32_t n, uint32_t& written, TCommEvent&) override {
    S.Written.append(reinterpret_cast<const char*>(b), n);
    written = n;
    return TIoStatus::Completed;
  }
  // Takes at most n bytes and keeps the rest: of 300 arrived, a read of 240 leaves 60. With none
  // arrived it still completes, with a count of 0.
  TIoStatus Read(uint8_t* b, uint32_t n, uint32_t& read, TCommEvent&) override {
    Deliver();
    read = static_cast<uint32_t>(S.Arrived.copy(reinterpret_cast<char*>(b), n));
    S.Arrived.erase(0, read);
    return TIoStatus::Completed;
  }
  bool Close() override { return true; }
  // Sleeps to the timeout or the next chunk, whichever is first: at 1000 ms, a 100 ms wait with a
  // chunk due at 1003 sleeps 3 ms.
  void WaitForInput(uint32_t ms) override {
    Deliver();
    if (!S.Arrived.empty()) return;
    const uint64_t now = FClock.NowMicros();
    uint64_t until = now + uint64_t{ms} * 1000;
    if (!S.Pending.empty() && S.Pending.front().AtMicros < until) until = S.Pending.front().AtMicros;
    if (until > now) FClock.SleepMicros(until - now);
    Deliver();
  }

private:
  // A chunk due exactly now counts as arrived, so a wait that slept up to its time finds it.
  void Deliver() {
    while (!S.Pending.empty() && S.Pending.front().AtMicros <= FClock.NowMicros()) {
      S.Arrived += S.Pending.front().Bytes;
      S.Pending.pop_front();
    }
  }
  TScript& S;
  TClock& FClock;
};

class TNoEvent final : public TCommEvent {
public:
  // Nothing to wait for: Read and Write complete within the call.
  void Reset() override {}
  void Wait() override {}
};

class TScriptedPlatform final : public TCommPlatform {
public:
  TScriptedPlatform(TScript& script, TClock& clock) : S(script), FClock(clock) {}
  std::unique_ptr<TCommEvent> NewEvent(const std::string&) override { return std::make_unique<TNoEvent>(); }
  std::unique_ptr<TCommDevice> OpenDevice(const std::string&) override {
    return std::make_unique<TScriptedDevice>(S, FClock);
  }

private:
  TScript& S;
  TClock& FClock;
};
