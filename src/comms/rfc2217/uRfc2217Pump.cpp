#include "uRfc2217Pump.h"

#include <algorithm>
#include <utility>

namespace {
// The turns a call that does not wait takes to take in what has arrived.
constexpr int TakeInTurns = 8;
}  // namespace

TRfc2217Pump::TRfc2217Pump(std::unique_ptr<TNetSocket> socket, TClock& clock, TLimits limits, TReceiver& receiver)
    : FSocket(std::move(socket)), FClock(clock), FLimits(std::move(limits)), FReceiver(receiver) {}

bool TRfc2217Pump::Owe(const std::string& bytes, bool data) {
  if (Ended()) return false;
  if (bytes.empty()) return true;
  if (Owed() + bytes.size() > FLimits.Outbox) {
    Finish(TEnd::Overfull);
    return false;
  }
  // What is sent goes, but for the piece being sent: a purge looks at it whole.
  if (const size_t front = FOutboxStart - FFrontSent; front > 0 && front >= FOutbox.size() / 2) {
    FOutbox.erase(0, front);
    FOutboxStart -= front;
  }
  FOutbox += bytes;
  FPieces.push_back({bytes.size(), data});
  return true;
}

void TRfc2217Pump::Sent(size_t count) {
  FOutboxStart += count;
  FFrontSent += count;
  while (!FPieces.empty() && FFrontSent >= FPieces.front().Size) {
    FFrontSent -= FPieces.front().Size;
    FPieces.pop_front();
  }
  if (FOutboxStart == FOutbox.size()) {
    FOutbox.clear();
    FOutboxStart = 0;
    FFrontSent = 0;
  }
}

size_t TRfc2217Pump::DropUnsentData() {
  std::string kept;
  std::deque<TPiece> pieces;
  size_t dropped = 0;
  size_t at = FOutboxStart - FFrontSent;  // where the first piece begins
  for (size_t i = 0; i < FPieces.size(); ++i) {
    const TPiece piece = FPieces[i];
    size_t keep = piece.Data ? 0 : piece.Size;
    if (piece.Data && i == 0 && FFrontSent > 0) {
      // Data begun on the wire is kept to the end of the byte in progress:
      // the server must never see half of a doubled 0xFF.
      keep = 0;
      while (keep < FFrontSent) keep += static_cast<uint8_t>(FOutbox[at + keep]) == 0xFF ? 2 : 1;
    }
    if (keep > 0) {
      kept.append(FOutbox, at, keep);
      pieces.push_back({keep, piece.Data});
    }
    dropped += piece.Size - keep;
    at += piece.Size;
  }
  FOutbox = std::move(kept);
  FOutboxStart = FFrontSent;
  FPieces = std::move(pieces);
  if (FPieces.empty()) FFrontSent = FOutboxStart = 0;
  return dropped;
}

void TRfc2217Pump::Finish(TEnd end) {
  if (Ended()) return;
  FEnd = end;
  FOutbox.clear();
  FOutboxStart = 0;
  FPieces.clear();
  FFrontSent = 0;
  // Nothing more is taken from a server that is done with, or hostile.
  // What it sent before stays with the receiver.
  if (FSocket) FSocket->Shutdown();
  FReceiver.Ended();
}

bool TRfc2217Pump::Turn(TMoment deadline, bool anyway) {
  if (Ended() || !FSocket) return false;
  const size_t room = FReceiver.Room();
  const bool wantIn = anyway || room > 0;
  const bool wantOut = Owed() > 0;
  // The stop check is asked between slices of the wait.
  const TMoment now = Now();
  TMoment until = deadline;
  if (FLimits.Stopped) until = std::min(until, now + TMoment{StopSliceMs} * 1000);
  const auto wait = std::chrono::microseconds(until > now ? until - now : 0);
  const TNetReady ready = FSocket->Wait(wantIn, wantOut, wait);

  bool moved = false;
  if (ready.Out && wantOut) {
    const TNetIo sent = FSocket->Send(FOutbox.data() + FOutboxStart, Owed());
    if (sent.Lost()) {
      FLoss = sent;
      Finish(TEnd::Lost);
      return false;
    }
    if (sent.Count > 0) {
      moved = true;
      Sent(sent.Count);
    }
  }
  if (!ready.In || !wantIn) return moved;
  // Never more data than the receiver has room for (the rest waits in the
  // socket), unless the caller awaits an answer behind it.
  size_t take = FLimits.TurnBytes;
  if (!anyway) take = std::min(take, room);
  char buffer[MaxTurnBytes];
  take = std::min(take, sizeof buffer);
  const TNetIo got = FSocket->Receive(buffer, take);
  if (got.Lost()) {
    FLoss = got;
    Finish(TEnd::Lost);
    return false;
  }
  if (got.Count == 0) return moved;
  // Acknowledged at once, every time: the rest of a reply may wait for it.
  FSocket->AcknowledgeNow();
  std::string data;
  std::string reply;
  std::vector<TComPortMessage> messages;
  FCodec.Receive({reinterpret_cast<const uint8_t*>(buffer), got.Count}, data, reply, messages);
  if (!reply.empty() && !Owe(reply)) return false;
  FReceiver.Arrived(data, messages);
  return true;
}

void TRfc2217Pump::TakeIn() {
  // A few turns at most: a server that floods cannot hold the caller.
  for (int i = 0; i < TakeInTurns && Turn(Now()); ++i) {
  }
}

bool TRfc2217Pump::Close(TMoment flushUntil) {
  if (!FSocket) return true;
  // What is owed goes out if the server takes it soon.
  if (!Ended()) TurnUntil(flushUntil, [this] { return Owed() == 0; });
  const bool closed = FSocket->Close();
  FSocket.reset();
  if (!Ended()) FEnd = TEnd::Closed;
  return closed;
}
