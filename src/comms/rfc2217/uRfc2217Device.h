#pragma once
// TRfc2217Device: a serial port on a terminal server, reached over TCP with
// the telnet com-port option (RFC 2217), behind the driver seam.
//
// It reads like a local port. Settings are sent and count only once the
// server has answered them; the modem lines are what the server last
// notified (all present while it has notified nothing, as on a
// pseudo-terminal); its line-state errors are the receive errors of
// ClearError. Every call completes when issued, and no thread is used.
//
// One loop owns the wire, below the device (TRfc2217Pump): the device
// only owes it whole sequences and is handed what arrived. Each call turns
// it until its condition holds, its time runs out or the stop flag is
// raised, and no call ever re-enters another. Reading stops while the
// receive queue is full: the server is held back by TCP.
//
// A server that goes away (the connection closed or reset, or a dead link
// noticed by the keepalive) reads as a gone device does (Gone(), lines
// down, an empty queue, no errors, waiting for input sleeps the whole
// time) once the bytes it sent before it went have been read: a reply
// completed just before a close is not lost. Asking for the lines, or a
// receive purge, reports the loss at once (nobody is reading).
//
// The socket is behind the socket seam (uNetSocket.h) and time is the
// clock seam's, so the device runs the same on every system, and on a
// test's manual clock.

#include "Clock.h"
#include "CommDevice.h"
#include "uNetSocket.h"
#include "uRfc2217Address.h"
#include "uRfc2217Pump.h"
#include "uTelnetCodec.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// How long a network port waits for each thing, and how much it takes on.
struct TRfc2217Limits {
  // Resolving, connecting and the telnet negotiation, all together.
  std::chrono::milliseconds Open{3000};
  // The server's answers to one SetState; also how long a write waits for
  // the server to take anything at all.
  std::chrono::milliseconds Confirm{2000};
  // After a receive purge, data is dropped until the server answers it
  // (what it sent before was sent before the purge), for at most this
  // long; far below a reply's wait. A server that does not answer purges
  // has nothing dropped.
  std::chrono::milliseconds PurgeAnswer{200};
  // A link that stops carrying anything is dead after about this long:
  // keepalive probes while idle, a bound on unacknowledged data. Also the
  // longest any one write may take.
  std::chrono::seconds DeadLink{12};
  // Bytes owed to the server (answers and written data) that it has not
  // taken; a server that lets more pile up is not reading, and is dropped.
  size_t Outbox = 64 * 1024;
  // Bytes taken from the socket in one turn: what one pass costs.
  size_t TurnBytes = 4096;
  // Asked every few tens of milliseconds while waiting, opening included:
  // true ends the wait as if its time had run out (empty: never).
  std::function<bool()> Stopped;
};

// Why limits cannot be used, in plain words; empty when they can.
std::string Rfc2217LimitsProblem(const TRfc2217Limits& limits);

class TRfc2217Device final : public TCommDevice, private TRfc2217Pump::TReceiver {
public:
  // Connects through `network` and negotiates, timed by `clock` (both must
  // outlive the device); nullptr when that fails, and then why, in plain
  // words with the remedy, in *failure. Limits that cannot be used are
  // refused before anything is reached.
  static std::unique_ptr<TRfc2217Device> Open(TNetwork& network, TClock& clock, const TRfc2217Address& address,
                                              std::string* failure = nullptr, const TRfc2217Limits& limits = {});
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
  std::string LastFailure() const override;
  std::string LastRemark() const override { return FRemark; }
  bool Gone() const override { return FPump.Ended() && (FLossShown || Queued() == 0); }
  // Once gone: ServerClosed, ServerReset, DeadLink, or Failed (another
  // error of the socket, or a server dropped for not taking what it was
  // owed); None before, and for a port closed by its user.
  TDeviceEnd EndKind() const override;

private:
  using TMoment = uint64_t;  // the clock's microseconds
  enum class TKnown { Unknown, Yes, No };

  TRfc2217Device(std::unique_ptr<TNetSocket> socket, TClock& clock, std::string where, const TRfc2217Limits& limits);
  bool Negotiate(TMoment deadline, std::string* failure);
  TMoment Now() const { return FClock.NowMicros(); }
  TMoment After(std::chrono::microseconds span) const { return Now() + static_cast<TMoment>(span.count()); }

  // What the pump hands up.
  size_t Room() const override { return FQueueLimit > Queued() ? FQueueLimit - Queued() : 0; }
  void Arrived(const std::string& data, const std::vector<TComPortMessage>& messages) override;
  void Ended() override;

  void Handle(const TComPortMessage& message);
  void Keep(std::string_view data);
  bool Fail(std::string reason);
  bool Stopped() const { return FPump.Stopped(); }
  size_t Queued() const { return FData.size() - FDataStart; }
  // What the server said as text while the port was being opened, for the
  // reason when it then closes (ser2net's "Device open failure ...").
  std::string HeardText() const;

  TClock& FClock;
  std::string FWhere;  // "host:port"
  TRfc2217Limits FLimits;
  std::string FData;  // received data not yet read, from FDataStart on
  size_t FDataStart = 0;
  size_t FQueueLimit = 16384;     // the receive queue's size, as Setup asks
  uint32_t FErrors = 0;           // receive errors since the last ClearError
  std::optional<uint8_t> FModem;  // the last notified modem state; none yet: lines present
  bool FLossShown = false;        // the end of the connection is reported, whatever is still queued
  std::string FGoneReason;
  std::string FFailure;  // why the last failing call failed
  std::string FRemark;   // what the last call did on its own, for the trace
  TCommState FState;
  bool FOpening = true;  // until the first settings are confirmed
  std::string FHeard;    // the last data bytes heard while opening

  // The settings the server answers, one per command sent: each answer is
  // the server's to its oldest unanswered command of that kind (it answers
  // in order), so only the answer to the last SetState's own command counts.
  enum TSetting { Baud, DataSize, Parity, StopSize, Flow, Settings };
  std::optional<uint32_t> FAnswers[Settings];
  int FAnswersDue[Settings] = {};
  // Whether the server answers purges, learnt from the purge sent at open:
  // its answer, or another answer before it.
  TKnown FPurgeAnswers = TKnown::Unknown;
  bool FPurgeProbe = false;    // the purge sent at open is unanswered
  bool FPurgeAwaited = false;  // a receive purge's answer is awaited: data is dropped
  // Receive purges sent whose answers have not come: the server answers
  // them in order, so only the last one's answer ends a drop (an earlier
  // purge's late answer would end it too soon).
  int FPurgeAnswersDue = 0;
  size_t FDropped = 0;  // bytes dropped while awaiting it
  // The wire, last: it hands up to the members above.
  TRfc2217Pump FPump;
};

// The network port through `network` (the system's, SystemNetwork()), on
// the system's clock.
std::unique_ptr<TRfc2217Device> OpenRfc2217Device(TNetwork& network, const TRfc2217Address& address,
                                                  std::string* failure = nullptr, const TRfc2217Limits& limits = {});
