#pragma once
// A platform whose devices accept everything except where the script says
// otherwise: enough to make the port raise its configuration errors.

#include "CommDevice.h"

#include <memory>
#include <string>

struct TDeviceScript {
  int Opens = 0;             // devices handed out so far
  int FailSetStateFrom = 0;  // 0 never; n: SetState fails on the n-th open and every later one
};

class TScriptedDevice final : public TCommDevice {
public:
  TScriptedDevice(TDeviceScript& script, int openNumber) : FScript(script), FOpen(openNumber) {}
  bool Setup(uint32_t, uint32_t) override { return true; }
  bool SetTimeouts(const TCommTimeouts&) override { return true; }
  bool GetState(TCommState& state) override {
    state = FState;
    return true;
  }
  bool SetState(const TCommState& state) override {
    if (FScript.FailSetStateFrom > 0 && FOpen >= FScript.FailSetStateFrom) return false;
    FState = state;
    return true;
  }
  bool Escape(TEscape) override { return true; }
  bool Purge(uint32_t) override { return true; }
  bool ClearError(uint32_t& errors, TComStat& stat) override {
    errors = 0;
    stat = {};
    return true;
  }
  bool GetModemStatus(uint32_t& status) override {
    status = 0;  // nobody on the line
    return true;
  }
  TIoStatus Write(const uint8_t*, uint32_t count, uint32_t& written, TCommEvent&) override {
    written = count;
    return TIoStatus::Completed;
  }
  TIoStatus Read(uint8_t*, uint32_t, uint32_t& read, TCommEvent&) override {
    read = 0;
    return TIoStatus::Completed;
  }
  bool Close() override { return true; }
  void WaitForInput(uint32_t) override {}

private:
  TDeviceScript& FScript;
  int FOpen;
  TCommState FState;
};

class TScriptedPlatform final : public TCommPlatform {
public:
  TDeviceScript Script;

  std::unique_ptr<TCommEvent> NewEvent(const std::string&) override {
    struct TNoWaitEvent final : TCommEvent {
      void Reset() override {}
      void Wait() override {}
    };
    return std::make_unique<TNoWaitEvent>();
  }
  std::unique_ptr<TCommDevice> OpenDevice(const std::string&) override {
    return std::make_unique<TScriptedDevice>(Script, ++Script.Opens);
  }
};
