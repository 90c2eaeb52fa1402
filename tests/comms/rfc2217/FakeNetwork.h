#pragma once
// The socket seam played by a scripted server on a manual clock, in the
// test's own thread: what the client sends goes to the server's parser at
// once and its answers come straight back; a wait with nothing to do moves
// the clock to its end, or to the next thing the test has the server do
// at a time of its own. Every rule of the port that waits then runs in
// microseconds, the same way every time.

#include "Clock.h"
#include "ScriptedPeer.h"
#include "uNetSocket.h"
#include "uRfc2217Device.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>

class TFakeNetwork final : public TNetwork {
public:
  TFakeNetwork(TServerScript script, TManualClock& clock) : Peer(std::move(script)), FClock(clock) {}

  TScriptedPeer Peer;
  // How connecting fails; None: it succeeds.
  TNetConnect::TFailure ConnectFailure = TNetConnect::TFailure::None;
  // Bytes the server takes before it stops reading (the rest waits with
  // the client).
  size_t Room = SIZE_MAX;
  // Called after each piece the server has taken and answered: a test
  // acts on what the client sent.
  std::function<void(TFakeNetwork&)> AfterTake;
  int Connects = 0;
  bool ClosedByClient = false;

  // What the server does, now or `after` from now, in the order asked.
  void SendRaw(std::string bytes, std::chrono::microseconds after = {}) {
    Post(TNetIo::TKind::Moved, std::move(bytes), after);
  }
  void SendData(const std::string& data, std::chrono::microseconds after = {}) { SendRaw(TelnetData(data), after); }
  void Drop(TNetIo::TKind how, std::chrono::microseconds after = {}) { Post(how, {}, after); }
  // The server's Room becomes `room` once `after` has passed.
  void SetRoom(size_t room, std::chrono::microseconds after) {
    FRoomChanges.push_back({FClock.NowMicros() + static_cast<uint64_t>(after.count()), room});
    std::stable_sort(FRoomChanges.begin(), FRoomChanges.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
  }

  TNetConnect Connect(const TRfc2217Address&, std::chrono::milliseconds, std::chrono::seconds,
                      const std::function<bool()>&) override {
    ++Connects;
    TNetConnect result;
    result.Failure = ConnectFailure;
    if (ConnectFailure == TNetConnect::TFailure::None) {
      Peer.Restart();
      result.Socket = std::make_unique<TSocket>(*this);
    }
    return result;
  }

private:
  struct TTimed {
    uint64_t At;
    TNetIo::TKind Kind;  // Moved: bytes; a loss: the connection ends so
    std::string Bytes;
  };

  void Post(TNetIo::TKind kind, std::string bytes, std::chrono::microseconds after) {
    const uint64_t at = FClock.NowMicros() + static_cast<uint64_t>(after.count());
    // Kept in time order; the same time keeps the order asked.
    auto it =
        std::upper_bound(FEvents.begin(), FEvents.end(), at, [](uint64_t t, const TTimed& e) { return t < e.At; });
    FEvents.insert(it, {at, kind, std::move(bytes)});
  }
  bool Due() const { return !FEvents.empty() && FEvents.front().At <= FClock.NowMicros(); }
  void ChangeRoom() {
    while (!FRoomChanges.empty() && FRoomChanges.front().first <= FClock.NowMicros()) {
      Room = FRoomChanges.front().second;
      FRoomChanges.pop_front();
    }
  }
  bool Ended() const { return FEnded != TNetIo::TKind::Nothing; }

  class TSocket final : public TNetSocket {
  public:
    explicit TSocket(TFakeNetwork& net) : FNet(net) {}
    TNetReady Wait(bool in, bool out, std::chrono::microseconds wait) override {
      const uint64_t deadline = FNet.FClock.NowMicros() + static_cast<uint64_t>(std::max<int64_t>(0, wait.count()));
      for (;;) {
        FNet.ChangeRoom();
        const TNetReady ready{in && (FNet.Due() || FNet.Ended()), out && (FNet.Room > 0 || FNet.Ended())};
        if (ready.In || ready.Out) return ready;
        const uint64_t now = FNet.FClock.NowMicros();
        if (now >= deadline) return {};
        // To the next thing the server does, or to the end of the wait.
        uint64_t next = deadline;
        for (const TTimed& event : FNet.FEvents) {
          if (event.At > now) {
            next = std::min(next, event.At);
            break;
          }
        }
        if (!FNet.FRoomChanges.empty()) next = std::min(next, std::max(now, FNet.FRoomChanges.front().first));
        FNet.FClock.Advance(next - now);
      }
    }
    TNetIo Send(const char* bytes, size_t size) override {
      if (FNet.Ended()) return {FNet.FEnded, 0, {}};
      FNet.ChangeRoom();
      const size_t n = std::min(size, FNet.Room);
      if (n == 0) return {};
      if (FNet.Room != SIZE_MAX) FNet.Room -= n;
      if (!FNet.Peer.Script().FailureText.empty()) {
        // A server that cannot serve: its words, then the end.
        if (!FNet.FFailed) {
          FNet.FFailed = true;
          (void)FNet.Peer.Take(reinterpret_cast<const uint8_t*>(bytes), n);
          FNet.SendRaw(FNet.Peer.FailureOpening());
          FNet.Drop(FNet.Peer.Script().FailureCloses ? TNetIo::TKind::Closed : TNetIo::TKind::Reset);
        }
        return {TNetIo::TKind::Moved, n, {}};
      }
      const std::string answers = FNet.Peer.Take(reinterpret_cast<const uint8_t*>(bytes), n);
      if (!answers.empty()) FNet.SendRaw(answers);
      if (FNet.AfterTake) FNet.AfterTake(FNet);
      return {TNetIo::TKind::Moved, n, {}};
    }
    TNetIo Receive(char* buffer, size_t size) override {
      if (FNet.Ended()) return {FNet.FEnded, 0, {}};
      if (!FNet.Due()) return {};
      TTimed& front = FNet.FEvents.front();
      if (front.Kind != TNetIo::TKind::Moved) {
        FNet.FEnded = front.Kind;
        FNet.FEvents.pop_front();
        return {FNet.FEnded, 0, {}};
      }
      const size_t n = std::min(size, front.Bytes.size());
      std::memcpy(buffer, front.Bytes.data(), n);
      front.Bytes.erase(0, n);
      if (front.Bytes.empty()) FNet.FEvents.pop_front();
      return {TNetIo::TKind::Moved, n, {}};
    }
    void Shutdown() override {}
    bool Close() override {
      FNet.ClosedByClient = true;
      return true;
    }

  private:
    TFakeNetwork& FNet;
  };

  TManualClock& FClock;
  std::deque<TTimed> FEvents;
  std::deque<std::pair<uint64_t, size_t>> FRoomChanges;  // when, and the room from then on
  TNetIo::TKind FEnded = TNetIo::TKind::Nothing;         // how the connection ended, once the client has seen it
  bool FFailed = false;
};

// A device opened directly over a fake network (at site-host:4000), for
// the calls the port makes only in its own order.
struct TFakeDevice {
  explicit TFakeDevice(TServerScript script = {}) : Net(std::move(script), Clock) {
    Device = TRfc2217Device::Open(Net, Clock, {"site-host", 4000}, &Failure);
  }
  TManualClock Clock{1'000'000};
  TFakeNetwork Net;
  std::string Failure;
  std::unique_ptr<TRfc2217Device> Device;
};
