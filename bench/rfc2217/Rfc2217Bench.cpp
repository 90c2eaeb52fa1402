// A status query through ser2net on loopback beside the same query on the
// pseudo-terminal directly, against one corvatch-sim, in one run. Prints
// figures; judges nothing.
//
//   query: purge, "KVOT", the reply wait (which ends 100 ms after the last
//          byte), as the connection monitor does it; median and p90 of
//          each, and the ratio of the medians (goal <= 1.1)
//   reply: from "KVOT" written to the reply's last byte read, the part of
//          the query the network path can lengthen; also how many replies
//          through ser2net came 20 ms or more late (a delayed ACK's stall)
//   open:  the port's Open (connecting, negotiating, settings confirmed);
//          also on its own, opened and closed many times through ser2net,
//          with how many opens took a delayed acknowledgement's 40 ms
//
// The two ports take turns in rounds, so drift in the machine's load falls
// on both alike; the pseudo-terminal cannot be held by both at once.

#include "NetPort.h"
#include "Ser2netProcess.h"
#include "uCommsPosix.h"
#include "uDeviceQuery.h"
#include "uDeviceRelay.h"
#include "uProtocol.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Notes when reply bytes were last read.
class TTimedDevice final : public TDeviceRelay {
public:
  TTimedDevice(std::unique_ptr<TCommDevice> inner, TClock& clock, uint64_t& lastRead)
      : TDeviceRelay(std::move(inner)), FClock(clock), FLastRead(lastRead) {}
  TIoStatus Read(uint8_t* b, uint32_t n, uint32_t& r, TCommEvent& e) override {
    const TIoStatus status = TDeviceRelay::Read(b, n, r, e);
    if (r > 0) FLastRead = FClock.NowMicros();
    return status;
  }

private:
  TClock& FClock;
  uint64_t& FLastRead;
};

struct TFigures {
  std::vector<double> QueryMs, ReplyMs, OpenMs;
  int Incomplete = 0;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

// One round: open, queries, close.
bool Round(const std::string& mapping, int queries, TFigures& figures) {
  TSystemClock clock;
  uint64_t lastRead = 0;
  TPosixPlatform system({}, NetPortTest::MapCom1(mapping), std::make_unique<NetPortTest::TNoDevices>());
  TRelayPlatform platform(system, [&](std::unique_ptr<TCommDevice> device) -> std::unique_ptr<TCommDevice> {
    return std::make_unique<TTimedDevice>(std::move(device), clock, lastRead);
  });
  TCommPort port(platform);
  port.SetPortNumber(1);
  port.SetBaudRate(19200);
  const uint64_t opening = clock.NowMicros();
  if (!port.Open()) {
    std::fprintf(stderr, "cannot open %s: %s\n", mapping.c_str(), port.OpenFailure().c_str());
    return false;
  }
  figures.OpenMs.push_back(static_cast<double>(clock.NowMicros() - opening) / 1000.0);
  TDeviceProtocol protocol(port, clock);
  for (int i = 0; i < queries; ++i) {
    const uint64_t start = clock.NowMicros();
    const bool complete = DeviceQuery::QueryStatus(protocol);
    const uint64_t end = clock.NowMicros();
    if (!complete) {
      ++figures.Incomplete;
      continue;
    }
    figures.QueryMs.push_back(static_cast<double>(end - start) / 1000.0);
    figures.ReplyMs.push_back(static_cast<double>(lastRead - start) / 1000.0);
  }
  port.Close();
  return true;
}

void Print(const char* name, const TFigures& f) {
  std::printf(
      "%-22s query median %7.2f ms  p90 %7.2f ms | reply median %6.2f ms  p90 %6.2f ms | open median %6.2f ms"
      " | %zu queries, %d incomplete\n",
      name, Percentile(f.QueryMs, 0.5), Percentile(f.QueryMs, 0.9), Percentile(f.ReplyMs, 0.5),
      Percentile(f.ReplyMs, 0.9), Percentile(f.OpenMs, 0.5), f.QueryMs.size(), f.Incomplete);
}

// Opens and closes the port `count` times; the time of each Open.
std::vector<double> Opens(const Ser2netTest::TSer2net& server, const std::string& device, int count) {
  const std::string mapping = server.Mapping();
  std::vector<double> ms;
  TSystemClock clock;
  for (int i = 0; i < count; ++i) {
    TPosixPlatform system({}, NetPortTest::MapCom1(mapping), std::make_unique<NetPortTest::TNoDevices>());
    TCommPort port(system);
    port.SetPortNumber(1);
    port.SetBaudRate(19200);
    const uint64_t opening = clock.NowMicros();
    try {
      if (!port.Open()) break;
    } catch (const ECommPort& e) {
      std::fprintf(stderr, "open %d through ser2net: %s\n", i + 1, e.what());
      break;
    }
    ms.push_back(static_cast<double>(clock.NowMicros() - opening) / 1000.0);
    port.Close();
    // ser2net takes one connection at a time: wait until it has let go.
    server.LetGo(device);
  }
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  constexpr int QueriesPerRound = 20;
  SpawnSupport::TSimProcess sim(CORVATCH_SIM_EXE);
  if (sim.Path().empty()) {
    std::fprintf(stderr, "corvatch-sim did not start\n");
    return 1;
  }
  Ser2netTest::TSer2net server(CORVATCH_SER2NET, sim.Path());
  if (server.Port() == 0) {
    std::fprintf(stderr, "ser2net did not start:\n%s\n", server.LogText().c_str());
    return 1;
  }

  TFigures direct, network;
  for (int r = 0; r < rounds; ++r) {
    if (!Round(sim.Path(), QueriesPerRound, direct) || !Round(server.Mapping(), QueriesPerRound, network)) return 1;
    // Otherwise ser2net, still holding the terminal for a moment, would read
    // the start of the next direct round's first reply.
    server.LetGo(sim.Path());
  }
  std::printf("status query against corvatch-sim, %d rounds of %d each way\n", rounds, QueriesPerRound);
  Print("pty directly", direct);
  Print("ser2net on loopback", network);
  const double ratio = Percentile(network.QueryMs, 0.5) / Percentile(direct.QueryMs, 0.5);
  std::printf("query through ser2net / directly: %.3f (goal <= 1.1); reply part: %+.2f ms\n", ratio,
              Percentile(network.ReplyMs, 0.5) - Percentile(direct.ReplyMs, 0.5));
  // A reply whose rest waited for a delayed acknowledgement (ser2net sends
  // with Nagle's algorithm) comes 40 ms or more late.
  const double directReply = Percentile(direct.ReplyMs, 0.5);
  const auto stalled = std::count_if(network.ReplyMs.begin(), network.ReplyMs.end(),
                                     [directReply](double ms) { return ms >= directReply + 20.0; });
  std::printf("replies through ser2net 20 ms or more behind the direct median: %td of %zu\n", stalled,
              network.ReplyMs.size());

  constexpr int OpenCount = 100;
  const std::vector<double> opens = Opens(server, sim.Path(), OpenCount);
  const auto slow = std::count_if(opens.begin(), opens.end(), [](double ms) { return ms >= 20.0; });
  std::printf("open through ser2net, %zu times: median %.2f ms  p90 %.2f ms  max %.2f ms | %td of them 20 ms or more\n",
              opens.size(), Percentile(opens, 0.5), Percentile(opens, 0.9), Percentile(opens, 1.0), slow);
  return 0;
}
