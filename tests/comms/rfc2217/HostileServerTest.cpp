// The network port under a terminal server that misbehaves: one that stops
// reading, floods, never ends a subnegotiation, never answers purges, or is
// asked to stop by Ctrl+C (the one that stops reading on the fake network). Each case has its bound, asserted
// generously: it says "ends", not "ends fast". What the server's own parser saw is checked too, so an answer slipped
// into the middle of a sequence is caught.

#include "FakeNetwork.h"
#include "NetPort.h"
#include "ScriptedServer.h"
#include "uComms.h"
#include "uCommsPosix.h"
#include "uDeviceQuery.h"
#include "uProtocol.h"
#include "uTrace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using NetPortTest::TNetPort;

constexpr auto Bound = 10s;  // every wait below ends well within this
// One call of the port that does not wait (a queue count, the lines, a
// read) while the server floods; a pass that read the whole flood would
// take seconds.
constexpr auto CallBound = 1s;

const std::string Iac = "\xFF";
const std::string DoOption99 = "\xFF\xFD\x63";

// A written stream rich in 0xFF (doubled on the wire): an answer put in the
// middle of one shows as data the client never wrote.
std::string Pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i % 3 == 0 ? 0xFF : i % 251);
  return s;
}

// The server stops reading while the client writes 1 MiB; meanwhile it sends
// data with option requests between, which the client owes answers to. It
// reads again before the write gives up (the write is whole) or after (the
// write ends short, and says why). Either way the server gets exactly what
// the write took, every answer between whole sequences, and the data comes
// out of Read in the order sent. On the fake network and a manual clock.
TEST(Rfc2217Hostile, ServerThatStopsReadingDuringAWriteGetsAnUncorruptedStream) {
  struct Case {
    const char* Name;
    std::chrono::milliseconds Resume;  // when the server reads again
    bool Whole;
  };
  const Case cases[] = {
      {"reads again within the write's 2 s", 1500ms, true},
      {"reads again after the write gave up", 3s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TFakeDevice fake;
    ASSERT_NE(fake.Device, nullptr) << fake.Failure;
    TCommState state;
    state.BaudRate = 19200;
    ASSERT_TRUE(fake.Device->SetState(state)) << fake.Device->LastFailure();
    const std::string before = fake.Net.Peer.Data();
    fake.Net.Room = 0;
    fake.Net.SetRoom(SIZE_MAX, c.Resume);
    std::string sent;
    for (int i = 0; i < 400; ++i) {
      const std::string piece = "<" + std::to_string(i) + ">";
      sent += piece;
      fake.Net.SendRaw(TelnetData(piece) + DoOption99);
    }
    const std::string data = Pattern(1 << 20);
    uint32_t written = 0;
    TNoWaitEvent done;
    EXPECT_EQ(fake.Device->Write(reinterpret_cast<const uint8_t*>(data.data()), static_cast<uint32_t>(data.size()),
                                 written, done),
              TIoStatus::Completed);
    if (c.Whole) {
      EXPECT_EQ(written, data.size()) << fake.Device->LastFailure();
    } else {
      EXPECT_GT(written, 0u);
      EXPECT_LT(written, data.size());
      EXPECT_EQ(fake.Device->LastFailure().rfind("the server took nothing for 2 s: ", 0), 0u)
          << fake.Device->LastFailure();
    }

    std::string got;
    for (int turn = 0;
         turn < 1000 && (got.size() < sent.size() || fake.Net.Peer.Data().size() - before.size() < written); ++turn) {
      fake.Device->WaitForInput(20);
      uint8_t buffer[512];
      uint32_t read = 0;
      fake.Device->Read(buffer, sizeof buffer, read, done);
      got.append(reinterpret_cast<const char*>(buffer), read);
    }
    EXPECT_EQ(got, sent);
    EXPECT_EQ(fake.Net.Peer.Data().substr(before.size()), data.substr(0, written));
    EXPECT_EQ(fake.Net.Peer.Violations(), 0);
    for (const auto& [code, value] : fake.Net.Peer.Commands()) {
      EXPECT_TRUE(code == 12 || code == 10 || code == 11 || code <= 5) << int{code};
    }
  }
}

// A server that sends option requests and never reads what it is owed:
// past the outbox's bound it is dropped as hostile, with that reason,
// before an open and after one; never by running out of stack.
TEST(Rfc2217Hostile, ServerAskingWithoutReadingIsDroppedWithThatReason) {
  for (const bool afterOpen : {false, true}) {
    SCOPED_TRACE(afterOpen ? "after the open" : "from the start");
    TScriptedServer server({});
    // More than the sockets' buffers on both sides hold.
    const std::string flood = Repeat(DoOption99, 10 << 20);
    if (!afterOpen) {
      server.PauseReading(true);
      server.SendRaw(flood);
    }
    TNetPort net(server.Mapping());
    const auto start = Clock::now();
    std::string reason;
    try {
      if (net.Port.Open()) {
        ASSERT_TRUE(afterOpen);
        server.PauseReading(true);
        server.SendRaw(flood);
        // The port takes in what comes while it waits: until it is dropped.
        const auto deadline = Clock::now() + Bound;
        while (!net.Port.DeviceGone() && Clock::now() < deadline) net.Port.WaitForInput(20);
        EXPECT_TRUE(net.Port.DeviceGone());
        EXPECT_EQ(net.Port.DeviceEnd(), TDeviceEnd::Failed);
        reason = net.Port.DeviceFailure();
      } else {
        reason = net.Port.OpenFailure();
      }
    } catch (const ECommPort& e) {
      reason = e.what();
    }
    EXPECT_LT(Clock::now() - start, Bound);
    EXPECT_NE(reason.find("the server stopped taking what it was sent, with more than 64 KiB owed to it"),
              std::string::npos)
        << reason;
  }
}

// Floods after a good open: each call that does not wait returns within its
// bound, a wait ends at its time, and data beyond the queue is left with the
// server rather than read and thrown away (no overflow).
TEST(Rfc2217Hostile, FloodsHoldNoCallPastItsBound) {
  struct Case {
    const char* Name;
    std::string Flood;
    bool Data;  // the flood is data: the queue fills
  };
  const Case cases[] = {
      {"no-operation pairs", Repeat("\xFF\xF1", 2 << 20), false},
      {"an endless subnegotiation", "\xFF\xFA\x2C\x07" + std::string(4 << 20, 'x'), false},
      {"escaped 0xFF data", Repeat("\xFF\xFF", 2 << 20), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TScriptedServer server({});
    TNetPort net(server.Mapping());
    ASSERT_TRUE(net.Port.Open()) << net.Port.OpenFailure();
    server.SendRaw(c.Flood);
    Clock::duration slowest{};
    const auto timed = [&slowest](auto call) {
      const auto start = Clock::now();
      call();
      slowest = std::max(slowest, Clock::now() - start);
    };
    uint32_t queued = 0;
    for (int i = 0; i < 30; ++i) {
      timed([&] { queued = net.Port.InQueue(); });
      timed([&] { net.Port.ModemStatus(); });
      timed([&] { net.Port.WaitForInput(20); });
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_LT(slowest, CallBound);
    if (c.Data) {
      // Full, and held there; what was read is the flood's, in order.
      const auto deadline = Clock::now() + Bound;
      while (net.Port.InQueue() < TCommPort::QueueSize && Clock::now() < deadline) net.Port.WaitForInput(20);
      EXPECT_EQ(net.Port.InQueue(), TCommPort::QueueSize);
      EXPECT_FALSE(net.Port.CheckErrors());
      std::string buffer(TCommPort::QueueSize, '\0');
      EXPECT_EQ(net.Port.Read(buffer.data(), TCommPort::QueueSize), TCommPort::QueueSize);
      EXPECT_EQ(buffer, std::string(TCommPort::QueueSize, '\xFF'));
    } else {
      EXPECT_EQ(queued, 0u);
    }
  }
}

// A server that does not answer purges: the reply that follows the purge is
// kept (before, it was dropped for two seconds: exactly when it came). One
// that does has the bytes it sent before the purge dropped, and the trace
// says how many.
TEST(Rfc2217Hostile, PurgesDropOnlyWhatTheServerDelimits) {
  const std::string reply = "S= 12345\r\nV= 2.04\r\nM= HB1\r\nC= 19200\r\nD= 96E7\r\nB= 0\r\n";
  for (const bool answers : {false, true}) {
    SCOPED_TRACE(answers ? "answers purges" : "never answers purges");
    TScriptedServer server([&] {
      TScriptedServer::TScript s;
      s.AnswerPurges = answers;
      // Stale bytes ahead of the purge's answer, from a server that gives one.
      if (answers) s.BeforePurgeAnswer = "stale";
      s.OnData = reply;
      return s;
    }());
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    TSystemClock clock;
    {
      TTraceLog log(file, clock);
      TPosixPlatform system({}, NetPortTest::MapCom1(server.Mapping()), std::make_unique<NetPortTest::TNoDevices>());
      TTracePlatform traced(system, log);
      TCommPort port(traced);
      port.SetPortNumber(1);
      port.SetBaudRate(19200);
      ASSERT_TRUE(port.Open()) << port.OpenFailure();
      TDeviceProtocol protocol(port, clock);
      const auto start = Clock::now();
      EXPECT_TRUE(DeviceQuery::QueryStatus(protocol));
      EXPECT_LT(Clock::now() - start, Bound);
      EXPECT_EQ(protocol.FStatus.FSerial, "12345");
    }
    std::rewind(file);
    std::string trace;
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) trace.append(chunk, n);
    std::fclose(file);
    const bool dropped = trace.find("purge rx: ") != std::string::npos &&
                         trace.find("(5 sent by the server before it purged)") != std::string::npos;
    EXPECT_EQ(dropped, answers) << trace;
  }
}

// The stop flag (Ctrl+C) ends an open that waits for a silent server within
// a few tens of milliseconds, instead of after the open's 3 s.
TEST(Rfc2217Hostile, StopEndsTheNegotiationAtOnce) {
  TScriptedServer silent([] {
    TScriptedServer::TScript s;
    s.Negotiate = false;
    return s;
  }());
  TNetPort net(silent.Mapping());
  std::atomic<bool> stop{false};
  net.Platform.SetStopCheck([&stop] { return stop.load(); });
  // Raised once the client has made its offer and waits for the answer.
  std::thread raise([&stop, &silent] {
    silent.WaitForClient();
    stop = true;
  });
  const auto start = Clock::now();
  EXPECT_FALSE(net.Port.Open());
  const auto took = Clock::now() - start;
  raise.join();
  EXPECT_LT(took, 1500ms);  // the open's own bound is 3 s
  EXPECT_NE(net.Port.OpenFailure().find("stopped while negotiating with 127.0.0.1:"), std::string::npos)
      << net.Port.OpenFailure();
}

}  // namespace
