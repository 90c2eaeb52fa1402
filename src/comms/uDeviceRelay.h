#pragma once
// A device that passes every call on to the device it holds. A wrapper that
// adds one thing (noting reads, watching the close, a test's twist)
// derives from it and overrides just the calls it changes. TRelayPlatform
// puts such a wrapper around every device another platform opens.

#include "CommDevice.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>

class TDeviceRelay : public TCommDevice {
public:
  explicit TDeviceRelay(std::unique_ptr<TCommDevice> inner) : FInner(std::move(inner)) {}

  bool Setup(uint32_t in, uint32_t out) override { return FInner->Setup(in, out); }
  bool SetTimeouts(const TCommTimeouts& t) override { return FInner->SetTimeouts(t); }
  bool GetState(TCommState& s) override { return FInner->GetState(s); }
  bool SetState(const TCommState& s) override { return FInner->SetState(s); }
  bool Escape(TEscape f) override { return FInner->Escape(f); }
  bool Purge(uint32_t flags) override { return FInner->Purge(flags); }
  bool ClearError(uint32_t& errors, TComStat& stat) override { return FInner->ClearError(errors, stat); }
  bool GetModemStatus(uint32_t& status) override { return FInner->GetModemStatus(status); }
  TIoStatus Write(const uint8_t* b, uint32_t n, uint32_t& written, TCommEvent& done) override {
    return FInner->Write(b, n, written, done);
  }
  TIoStatus Read(uint8_t* b, uint32_t n, uint32_t& read, TCommEvent& done) override {
    return FInner->Read(b, n, read, done);
  }
  bool Close() override { return FInner->Close(); }
  void WaitForInput(uint32_t ms) override { FInner->WaitForInput(ms); }
  std::string LastFailure() const override { return FInner->LastFailure(); }
  std::string LastRemark() const override { return FInner->LastRemark(); }
  bool Gone() const override { return FInner->Gone(); }
  TDeviceEnd EndKind() const override { return FInner->EndKind(); }

protected:
  TCommDevice& Inner() { return *FInner; }

private:
  std::unique_ptr<TCommDevice> FInner;
};

// A platform that hands out another platform's events and devices, each
// device opened wrapped by Wrap.
class TRelayPlatform final : public TPlatformFilter {
public:
  using TWrap = std::function<std::unique_ptr<TCommDevice>(std::unique_ptr<TCommDevice>)>;
  TRelayPlatform(TCommPlatform& inner, TWrap wrap) : TPlatformFilter(inner), FWrap(std::move(wrap)) {}

  std::unique_ptr<TCommDevice> OpenDevice(const std::string& portName) override {
    auto device = Inner().OpenDevice(portName);
    if (!device) return nullptr;
    return FWrap(std::move(device));
  }

private:
  TWrap FWrap;
};
