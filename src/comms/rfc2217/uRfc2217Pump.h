#pragma once
// TRfc2217Pump: the one loop that owns a network port's wire, below the
// device, which keeps the serial port's meaning (settings, lines, queues,
// purges, the negotiation's decisions).
//
// The codec turns received bytes into data, com-port messages and owed
// answers; answers and written data are only appended, as whole telnet
// sequences, to a bounded outbox; one Turn waits once for input and for
// room to send, sends what fits and hands what arrived, in order, to the
// receiver above. Reading stops while the receiver has no room: the
// server is held back by TCP.
//
// Once the connection ends (the socket reports a loss, or the server lets
// more than the outbox's bound pile up) nothing more is sent or taken in,
// and the receiver is told once. How it ended is kept as a kind, with the
// socket's report; the words for it are the device's.

#include "Clock.h"
#include "uNetSocket.h"
#include "uStop.h"
#include "uTelnetCodec.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

class TRfc2217Pump {
public:
  using TMoment = uint64_t;  // the clock's microseconds

  // The most one turn takes from the socket, whatever the limits say.
  static constexpr size_t MaxTurnBytes = 16384;

  // How the connection ended.
  enum class TEnd {
    None,      // it has not
    Lost,      // the socket reported it: Loss() says how (Closed, Reset, DeadLink or Failed)
    Overfull,  // dropped here: the server let more than the outbox's bound pile up
    Closed     // closed here, by Close
  };

  // What the pump hands up: the device above it.
  class TReceiver {
  public:
    // The data bytes it takes now. While none, nothing is received unless
    // a turn asks for it anyway.
    virtual size_t Room() const = 0;
    // Data and com-port messages in the order they came (a message's At is
    // where it came in the data).
    virtual void Arrived(const std::string& data, const std::vector<TComPortMessage>& messages) = 0;
    // The connection has just ended, Lost or Overfull; the outbox is empty.
    virtual void Ended() = 0;

  protected:
    ~TReceiver() = default;
  };

  struct TLimits {
    size_t Outbox = 64 * 1024;  // bytes owed and not taken that end the connection
    size_t TurnBytes = 4096;    // bytes taken from the socket in one turn, 1 to MaxTurnBytes
    TStopCheck Stopped;         // true ends any wait as if its time had run out
  };

  TRfc2217Pump(std::unique_ptr<TNetSocket> socket, TClock& clock, TLimits limits, TReceiver& receiver);
  TRfc2217Pump(const TRfc2217Pump&) = delete;
  TRfc2217Pump& operator=(const TRfc2217Pump&) = delete;

  TTelnetCodec& Codec() { return FCodec; }
  const TTelnetCodec& Codec() const { return FCodec; }

  // Appends whole telnet sequences for the server (written data when
  // `data`, which DropUnsentData may drop); false once ended, and when
  // that would pass the outbox's bound (which ends it, Overfull).
  bool Owe(const std::string& bytes, bool data = false);
  // Bytes owed to the server that it has not taken.
  size_t Owed() const { return FOutbox.size() - FOutboxStart; }
  // Drops the written data not yet sent, but for a sequence begun on the
  // wire; answers and commands stay. The bytes dropped.
  size_t DropUnsentData();

  // The one place that touches the socket: waits once, until deadline, for
  // input (while the receiver has room, or always when `anyway`) and,
  // while the outbox holds something, for room to send; sends what fits
  // and hands what arrived, at most a turn's bytes, through the codec to
  // the receiver. Ends early when the stop check says so. True when bytes
  // moved.
  bool Turn(TMoment deadline, bool anyway = false);
  // Takes in what the socket holds now, in a bounded number of turns.
  void TakeIn();
  // Turns until done() holds, the deadline passes, the stop check says so
  // or the connection has ended; true when done() held.
  template <typename Done>
  bool TurnUntil(TMoment deadline, Done done, bool anyway = false) {
    for (;;) {
      if (done()) return true;
      if (Ended() || Stopped() || Now() >= deadline) return false;
      Turn(deadline, anyway);
    }
  }

  // Gives what is owed until `flushUntil` (unless ended), then closes the
  // socket; the connection ends Closed unless it had ended before. The
  // socket's result; true when already closed.
  bool Close(TMoment flushUntil);
  // The socket is still held (Close has not been called).
  bool HasSocket() const { return FSocket != nullptr; }

  TEnd End() const { return FEnd; }
  bool Ended() const { return FEnd != TEnd::None; }
  // What the socket said when the connection was Lost.
  const TNetIo& Loss() const { return FLoss; }

  bool Stopped() const { return StopAsked(FLimits.Stopped); }
  TMoment Now() const { return FClock.NowMicros(); }

private:
  void Sent(size_t count);
  void Finish(TEnd end);

  std::unique_ptr<TNetSocket> FSocket;
  TClock& FClock;
  TLimits FLimits;
  TReceiver& FReceiver;
  TTelnetCodec FCodec;
  std::string FOutbox;  // owed to the server, whole sequences, from FOutboxStart on
  size_t FOutboxStart = 0;
  // The outbox piece by piece, from the one being sent on: its size and
  // whether it is written data; FFrontSent bytes of the first are sent.
  struct TPiece {
    size_t Size;
    bool Data;
  };
  std::deque<TPiece> FPieces;
  size_t FFrontSent = 0;
  TEnd FEnd = TEnd::None;
  TNetIo FLoss;
};
