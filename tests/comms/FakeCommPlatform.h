#pragma once
// A scripted platform for the port's own rules: every driver call is logged
// as a word, and each can be made to fail.

#include "CommDevice.h"

#include <deque>
#include <set>
#include <string>
#include <vector>

struct TFakeLine {
  std::vector<std::string> Log;      // calls in order, e.g. "Open COM3:", "Escape SetRts"
  std::set<std::string> Fail;        // names of calls that fail: "Setup", "SetTimeouts", ...
  std::set<std::string> TakenEvents; // event names already in use
  bool Present = true;               // whether OpenDevice finds a device
  TCommState State;                  // what GetState reads back
  TCommState LastSet;                // what SetState was given
  uint32_t Modem = 0;                // the modem status word
  std::deque<uint32_t> Errors;       // masks reported by successive ClearError calls
  std::string Input;                 // bytes waiting to be read
  std::string Output;                // bytes written
  bool WritePending = false;         // Write reports Pending
  int Waits = 0;                     // event waits
  int OpenDevices = 0;
};

class TFakeEvent final : public TCommEvent {
public:
  explicit TFakeEvent(TFakeLine& line) : FLine(line) {}
  void Reset() override {}
  void Wait() override { ++FLine.Waits; }

private:
  TFakeLine& FLine;
};

class TFakeDevice final : public TCommDevice {
public:
  explicit TFakeDevice(TFakeLine& line) : L(line) { ++L.OpenDevices; }
  ~TFakeDevice() override { --L.OpenDevices; }

  bool Setup(uint32_t in, uint32_t out) override {
    return Call("Setup " + std::to_string(in) + " " + std::to_string(out), "Setup");
  }
  bool SetTimeouts(const TCommTimeouts& t) override {
    return Call("SetTimeouts " + std::to_string(t.ReadIntervalTimeout) + " " +
                    std::to_string(t.ReadTotalTimeoutMultiplier + t.ReadTotalTimeoutConstant +
                                   t.WriteTotalTimeoutMultiplier + t.WriteTotalTimeoutConstant),
                "SetTimeouts");
  }
  bool GetState(TCommState& s) override {
    if (!Call("GetState", "GetState")) return false;
    s = L.State;
    return true;
  }
  bool SetState(const TCommState& s) override {
    if (!Call("SetState " + std::to_string(s.BaudRate), "SetState")) return false;
    L.LastSet = s;
    L.State = s;
    return true;
  }
  bool Escape(TEscape f) override {
    static const char* const names[] = {"SetRts", "ClrRts", "SetDtr", "ClrDtr"};
    return Call(std::string("Escape ") + names[static_cast<int>(f)], "Escape");
  }
  bool Purge(uint32_t flags) override {
    if (flags & CommBits::PurgeRxClear) L.Input.clear();
    return Call("Purge " + std::to_string(flags), "Purge");
  }
  bool ClearError(uint32_t& errors, TComStat& stat) override {
    errors = 0;
    if (!L.Errors.empty()) {
      errors = L.Errors.front();
      L.Errors.pop_front();
    }
    stat.cbInQue = static_cast<uint32_t>(L.Input.size());
    return true;
  }
  bool GetModemStatus(uint32_t& status) override {
    if (L.Fail.count("GetModemStatus")) return false;
    status = L.Modem;
    return true;
  }
  TIoStatus Write(const uint8_t* b, uint32_t n, uint32_t& written, TCommEvent&) override {
    L.Log.push_back("Write " + std::string(reinterpret_cast<const char*>(b), n));
    if (L.Fail.count("Write")) return TIoStatus::Failed;
    L.Output.append(reinterpret_cast<const char*>(b), n);
    if (L.WritePending) return TIoStatus::Pending;
    written = n;
    return TIoStatus::Completed;
  }
  TIoStatus Read(uint8_t* b, uint32_t n, uint32_t& read, TCommEvent&) override {
    L.Log.push_back("Read " + std::to_string(n));
    const size_t k = std::min<size_t>(n, L.Input.size());
    L.Input.copy(reinterpret_cast<char*>(b), k);
    L.Input.erase(0, k);
    read = static_cast<uint32_t>(k);
    return TIoStatus::Completed;
  }
  bool Close() override { return Call("Close", "Close"); }
  void WaitForInput(uint32_t) override {}

private:
  bool Call(const std::string& entry, const char* name) {
    L.Log.push_back(entry);
    return L.Fail.count(name) == 0;
  }
  TFakeLine& L;
};

class TFakePlatform final : public TCommPlatform {
public:
  TFakeLine Line;

  std::unique_ptr<TCommEvent> NewEvent(const std::string& name) override {
    if (!Line.TakenEvents.insert(name).second) return nullptr;
    return std::make_unique<TFakeEvent>(Line);
  }
  std::unique_ptr<TCommDevice> OpenDevice(const std::string& portName) override {
    Line.Log.push_back("Open " + portName);
    if (!Line.Present) return nullptr;
    return std::make_unique<TFakeDevice>(Line);
  }
};
