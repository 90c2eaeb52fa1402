// Reply wait over the real Linux driver, against corvatch-sim on a
// pseudo-terminal. Prints figures; judges nothing.
//
//   (a) CPU used while waiting out a silent device, as a share of the wait
//   (b) how long after a reply's last byte ReadReply returns, less the
//       100 ms quiet period: median and 99th percentile over 200 replies
//   (c) time to program a device from its defaults to 300 baud 7O, against
//       the floor the exchange sets (bytes on the line plus quiet periods)
//   (d) a busy PC: the reading thread stopped for 150 ms, 15 ms after the
//       query, while the device goes on sending; replies complete out of N

#include "uCommsPosix.h"
#include "uDeviceQuery.h"
#include "uDeviceRelay.h"
#include "uProtocol.h"

#include "Spawn.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

using SpawnSupport::TSimProcess;

// Passes everything to the real device and notes when bytes were last
// read and how many.
class TTimedDevice final : public TDeviceRelay {
public:
  TTimedDevice(std::unique_ptr<TCommDevice> inner, TClock& clock) : TDeviceRelay(std::move(inner)), FClock(clock) {}
  TIoStatus Read(uint8_t* b, uint32_t n, uint32_t& r, TCommEvent& e) override {
    const TIoStatus status = TDeviceRelay::Read(b, n, r, e);
    if (r > 0) {
      LastReadMicros = FClock.NowMicros();
      BytesRead += r;
    }
    return status;
  }

  static inline uint64_t LastReadMicros = 0;
  static inline uint64_t BytesRead = 0;

private:
  TClock& FClock;
};

// Stops the reading thread once, for StallMs, on its way back from the
// first wait for input that ends StallAfterMs or more after a write: the
// thread woke but was not scheduled, as on a loaded machine.
class TStallingDevice final : public TDeviceRelay {
public:
  static constexpr uint64_t StallAfterMs = 15, StallMs = 150;
  TStallingDevice(std::unique_ptr<TCommDevice> inner, TClock& clock) : TDeviceRelay(std::move(inner)), FClock(clock) {}
  TIoStatus Write(const uint8_t* b, uint32_t n, uint32_t& written, TCommEvent& e) override {
    FWrittenAt = FClock.NowMicros();
    FArmed = true;
    return TDeviceRelay::Write(b, n, written, e);
  }
  void WaitForInput(uint32_t ms) override {
    TDeviceRelay::WaitForInput(ms);
    if (FArmed && FClock.NowMicros() - FWrittenAt >= StallAfterMs * 1000) {
      FArmed = false;
      FClock.Sleep(StallMs);
    }
  }

private:
  TClock& FClock;
  uint64_t FWrittenAt = 0;
  bool FArmed = false;
};

struct TSession {
  TSystemClock Clock;
  TSimProcess Sim;
  TPosixPlatform System;
  TRelayPlatform Platform;
  TCommPort Port;
  TDeviceProtocol Protocol;
  explicit TSession(const std::vector<std::string>& faults, bool stalling = false)
      : Sim(CORVATCH_SIM_EXE, faults),
        System({},
               [path = Sim.Path()](const std::string& name) -> std::optional<std::string> {
                 if (name == "CORVATCH_COM1") return path;
                 return std::nullopt;
               }),
        Platform(System,
                 [this, stalling](std::unique_ptr<TCommDevice> device) -> std::unique_ptr<TCommDevice> {
                   if (stalling) device = std::make_unique<TStallingDevice>(std::move(device), Clock);
                   return std::make_unique<TTimedDevice>(std::move(device), Clock);
                 }),
        Port(Platform),
        Protocol(Port, Clock) {
    Port.SetPortNumber(1);
    Port.SetBaudRate(19200);
    if (Sim.Path().empty() || !Port.Open()) {
      std::fprintf(stderr, "cannot open the simulator's pseudo-terminal\n");
      std::exit(1);
    }
  }
};

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

void SilentWait() {
  TSession s({"silent"});
  s.Protocol.SendText(DeviceQuery::StatusQuery);
  const uint64_t wall0 = s.Clock.NowMicros();
  const double cpu0 = CpuSeconds();
  const bool complete = s.Protocol.ReadReply();
  const double cpu = CpuSeconds() - cpu0;
  const double wall = static_cast<double>(s.Clock.NowMicros() - wall0) / 1e6;

  // For comparison: asking for the queue count without pause for as long.
  const double busy0 = CpuSeconds();
  s.Protocol.SetTimeout(2000);
  while (!s.Protocol.Expired()) s.Port.InQueue();
  const double busy = CpuSeconds() - busy0;

  std::printf(
      "(a) silent device: ReadReply %s after %.3f s, CPU %.4f s = %.2f%% of the wait "
      "(goal < 2%%; polling without pause: %.1f%%)\n",
      complete ? "true" : "false", wall, cpu, 100.0 * cpu / wall, 100.0 * busy / 2.0);
}

void ReplyEnd() {
  TSession s({});
  std::vector<double> lateMs;
  for (int i = 0; i < 200; ++i) {
    s.Protocol.SendText(DeviceQuery::StatusQuery);
    const bool complete = s.Protocol.ReadReply();
    const uint64_t returned = s.Clock.NowMicros();
    if (!complete) {
      std::printf("(b) reply %d incomplete\n", i);
      continue;
    }
    lateMs.push_back(static_cast<double>(returned - TTimedDevice::LastReadMicros) / 1000.0 - 100.0);
  }
  std::printf(
      "(b) end of reply seen, less the 100 ms quiet period, over %zu replies: median %+.3f ms, "
      "p99 %+.3f ms, max %+.3f ms (goal: p99 < 2 ms)\n",
      lateMs.size(), Percentile(lateMs, 0.5), Percentile(lateMs, 0.99), Percentile(lateMs, 1.0));
}

void Programming() {
  TSession s({});
  constexpr double byteMicros = 1e6 * 10.0 / 19200.0;
  TTimedDevice::BytesRead = 0;
  const uint64_t t0 = s.Clock.NowMicros();
  const bool ok = s.Protocol.ApplySettings(0, 0, 1, 6, 5);  // Hardware Flow, Binary, 19200; 300 baud, 7O
  const double took = static_cast<double>(s.Clock.NowMicros() - t0) / 1e6;
  // Commands: the settings command, then one "R" or "F" per step.
  const int commands = 1 + 6 + 5;
  const double wire = static_cast<double>(TTimedDevice::BytesRead) * byteMicros / 1e6;
  const double floor = wire + commands * 0.100;
  const double latency = commands * 0.005;  // the simulated device's answer latency
  std::printf(
      "(c) programming to 300 7O: %s in %.3f s; %d commands, %llu reply bytes (%.3f s on the line); "
      "floor %.3f s -> ratio %.3f; with the device's %d x 5 ms answer latency in the floor: %.3f "
      "(goal: within 5%%)\n",
      ok ? "confirmed" : "FAILED", took, commands, static_cast<unsigned long long>(TTimedDevice::BytesRead), wire,
      floor, took / floor, commands, took / (floor + latency));
}

void StalledReader() {
  TSession s({}, true);
  constexpr int N = 20;
  int complete = 0;
  for (int i = 0; i < N; ++i) {
    s.Protocol.SendText(DeviceQuery::StatusQuery);
    if (s.Protocol.ReadReply()) ++complete;
  }
  std::printf("(d) reader stopped %llu ms, %llu ms after the query: %d of %d replies complete (goal: all)\n",
              static_cast<unsigned long long>(TStallingDevice::StallMs),
              static_cast<unsigned long long>(TStallingDevice::StallAfterMs), complete, N);
}

}  // namespace

int main() {
  SilentWait();
  ReplyEnd();
  Programming();
  StalledReader();
  return 0;
}
