#pragma once
// TRfc2217Device: a serial port on a terminal server, reached over TCP with
// the telnet com-port option (RFC 2217), behind the driver seam.
//
// It reads like a local port. Settings are sent and count only once the
// server has answered them; the modem lines are what the server last
// notified (all present while it has notified nothing, as on a
// pseudo-terminal); its line-state errors are the receive errors of
// ClearError. Every call completes when issued, and no thread is used:
// each call first takes in whatever the socket holds.
//
// A server that goes away (the connection closed or reset, or a dead link
// noticed by the keepalive) reads as a gone device does: lines down, an
// empty queue, no errors, and waiting for input sleeps the whole time.

#include "CommDevice.h"
#include "uTelnetCodec.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct TRfc2217Address {
  std::string Host;  // a name or an address; an IPv6 address without its brackets
  uint16_t Port = 0;
  // "rfc2217://host:port", as a mapping value spells it.
  std::string Text() const;
  // "host:port", for the user's messages.
  std::string HostPort() const;
  bool operator==(const TRfc2217Address&) const = default;
};

// True when value (blanks around it allowed) starts with "rfc2217://" in
// any letter case: it is meant as a network port, right or wrong.
bool IsRfc2217Target(std::string_view value);
// The address in "rfc2217://HOST:PORT"; nothing when it is not one, and
// then why in *why, with the right spelling.
std::optional<TRfc2217Address> ParseRfc2217Target(std::string_view value, std::string* why = nullptr);

// How long a network port waits for each thing.
struct TRfc2217Limits {
  // Resolving, connecting and the telnet negotiation, all together.
  std::chrono::milliseconds Open{3000};
  // The server's answers to one SetState.
  std::chrono::milliseconds Confirm{2000};
  // After a receive purge, data is dropped until the server answers it
  // (what it sent before was sent before the purge), or for this long.
  std::chrono::milliseconds Purge{2000};
  // A link that stops carrying anything is dead after about this long:
  // keepalive probes while idle, a bound on unacknowledged data.
  std::chrono::seconds DeadLink{12};
};

class TRfc2217Device final : public TCommDevice {
public:
  // Connects and negotiates; nullptr when that fails, and then why, in
  // plain words with the remedy, in *failure.
  static std::unique_ptr<TRfc2217Device> Open(const TRfc2217Address& address, std::string* failure = nullptr,
                                              const TRfc2217Limits& limits = {});
  ~TRfc2217Device() override;
  TRfc2217Device(const TRfc2217Device&) = delete;
  TRfc2217Device& operator=(const TRfc2217Device&) = delete;

  bool Setup(uint32_t inQueue, uint32_t outQueue) override;
  bool SetTimeouts(const TCommTimeouts& timeouts) override;
  bool GetState(TCommState& state) override;
  bool SetState(const TCommState& state) override;
  bool Escape(TEscape function) override;
  bool Purge(uint32_t flags) override;
  bool ClearError(uint32_t& errors, TComStat& stat) override;
  bool GetModemStatus(uint32_t& status) override;
  TIoStatus Write(const uint8_t* buffer, uint32_t count, uint32_t& written, TCommEvent& done) override;
  TIoStatus Read(uint8_t* buffer, uint32_t count, uint32_t& read, TCommEvent& done) override;
  bool Close() override;
  void WaitForInput(uint32_t ms) override;

private:
  using TClock = std::chrono::steady_clock;

  TRfc2217Device(int fd, const TRfc2217Limits& limits);
  // Takes in all the socket holds now, without waiting.
  void Pump();
  void Handle(const TComPortMessage& message);
  // Sends all of bytes; false when the link has gone.
  bool Send(const std::string& bytes);
  // Waits for the socket to be readable until deadline; false when it did
  // not become so in time.
  bool PollIn(TClock::time_point deadline);
  void GoneNow();
  size_t Queued() const { return FData.size() - FDataStart; }
  bool Negotiate(TClock::time_point deadline, const std::string& where, std::string* failure);

  int FFd;
  TRfc2217Limits FLimits;
  TTelnetCodec FCodec;
  std::string FData;  // received data not yet read, from FDataStart on
  size_t FDataStart = 0;
  size_t FQueueLimit = 16384;     // the receive queue's size, as Setup asks
  uint32_t FErrors = 0;           // receive errors since the last ClearError
  std::optional<uint8_t> FModem;  // the last notified modem state; none yet: lines present
  bool FGone = false;
  TCommState FState;

  // The answers the last SetState waits for.
  struct TAnswers {
    std::optional<uint32_t> BaudRate;
    std::optional<uint8_t> DataSize, Parity, StopSize, Flow;
  } FAnswers;
  int FPurgesUnanswered = 0;
  TClock::time_point FPurgeSent;
};
