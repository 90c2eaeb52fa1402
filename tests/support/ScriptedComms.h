#pragma once
// The test suites' serial driver: one scripted line behind a platform whose
// devices log every call, fail the calls a test names, and deliver the
// device's bytes at scripted times on a clock. (A test that puts a twist of
// its own in front of any device uses TRelayPlatform, uDeviceRelay.h.)

#include "Clock.h"
#include "CommDevice.h"
#include "uDeviceRelay.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

// What the devices of one platform share: the script, and what they saw.
struct TScriptedLine {
  // Opening.
  bool Present = true;                // whether OpenDevice finds a device
  int Opens = 0;                      // devices handed out so far
  int OpenDevices = 0;                // devices not yet destroyed
  std::set<std::string> TakenEvents;  // event names in use (NewEvent refuses them)

  // Calls: logged in order as words ("Open COM3:", "Escape SetRts", "Read 64"),
  // and those named here fail: "Setup", "SetTimeouts", "GetState",
  // "SetState", "Escape", "Purge", "GetModemStatus", "Write", "Close".
  std::vector<std::string> Log;
  std::set<std::string> Fail;
  int FailSetStateFrom = 0;  // 0 never; n: SetState fails on the n-th open and every later one

  TCommState State;             // what GetState reads back; SetState writes it
  TCommState LastSet;           // what SetState was given
  uint32_t Modem = 0;           // the modem status word
  std::deque<uint32_t> Errors;  // masks reported by successive ClearError calls

  // Received bytes: arrived and not yet read, and those still to come, at
  // times on Clock (chunks in time order; only with a clock).
  std::string Input;
  struct TChunk {
    uint64_t AtMicros;
    std::string Bytes;
  };
  std::deque<TChunk> Pending;
  TClock* Clock = nullptr;
  // Bytes that arrive ms after the clock's origin.
  void At(uint64_t ms, std::string bytes) { Pending.push_back({ms * 1000, std::move(bytes)}); }

  std::string Output;         // bytes written
  bool WritePending = false;  // Write reports Pending
  int Waits = 0;              // waits on the platform's events
};

class TScriptedDevice final : public TCommDevice {
public:
  explicit TScriptedDevice(TScriptedLine& line);
  ~TScriptedDevice() override;
  TScriptedDevice(const TScriptedDevice&) = delete;
  TScriptedDevice& operator=(const TScriptedDevice&) = delete;

  bool Setup(uint32_t inQueue, uint32_t outQueue) override;
  bool SetTimeouts(const TCommTimeouts& timeouts) override;
  bool GetState(TCommState& state) override;
  bool SetState(const TCommState& state) override;
  bool Escape(TEscape function) override;
  // A purge of the receive side drops the bytes delivered so far; those
  // still to come keep coming.
  bool Purge(uint32_t flags) override;
  bool ClearError(uint32_t& errors, TComStat& stat) override;
  bool GetModemStatus(uint32_t& status) override;
  TIoStatus Write(const uint8_t* buffer, uint32_t count, uint32_t& written, TCommEvent& done) override;
  TIoStatus Read(uint8_t* buffer, uint32_t count, uint32_t& read, TCommEvent& done) override;
  bool Close() override;
  // Sleeps on the line's clock until the next chunk arrives or ms have
  // passed; at once without a clock, where nothing is still to come.
  void WaitForInput(uint32_t ms) override;

private:
  bool Call(const std::string& entry, const char* name);
  void Deliver();

  TScriptedLine& L;
  int FOpen;  // which open of the line this device is
};

class TScriptedPlatform final : public TCommPlatform {
public:
  TScriptedPlatform() = default;
  // Chunks arrive on this clock, and the device sleeps on it.
  explicit TScriptedPlatform(TClock& clock) { Line.Clock = &clock; }

  TScriptedLine Line;

  // Events never block (every operation completes when issued); they count
  // the waits in Line.Waits.
  std::unique_ptr<TCommEvent> NewEvent(const std::string& name) override;
  std::unique_ptr<TCommDevice> OpenDevice(const std::string& portName) override;

  // The port list. Ports is the machine as it is now (COM number to what it
  // leads to); DescribePort tells what the last RefreshPorts saw of it, so a
  // window that describes without looking again shows the old devices.
  std::map<int, TPortInfo> Ports;
  int Refreshes = 0;
  // Why an open that finds no device failed, as LastOpenFailure tells it.
  std::string OpenFailure;

  std::string LastOpenFailure() const override { return FLastFailure; }
  TPortInfo DescribePort(int number) override;
  void RefreshPorts() override;
  // COM1 to COM9, then the higher numbers the last RefreshPorts saw.
  std::vector<int> ListedPorts() override;
  // The check handed down, kept for the test to call.
  std::function<bool()> StopCheck;
  void SetStopCheck(std::function<bool()> stopped) override { StopCheck = std::move(stopped); }

private:
  std::map<int, TPortInfo> FSeen;
  std::string FLastFailure;
};
