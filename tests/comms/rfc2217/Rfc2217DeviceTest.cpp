// The network port's own rules on a fake network and a manual clock: its
// limits, every wait it bounds, the end of a connection, settings answers
// matched to their requests, transmit purges and a server whose port is
// held. Nothing here waits in real time, and each order of events is the
// test's, the same on every run.

#include "Clock.h"
#include "FakeNetwork.h"
#include "ScriptedPeer.h"
#include "uComms.h"
#include "uProtocol.h"
#include "uRfc2217Device.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace {

using namespace std::chrono_literals;
using TKind = TNetIo::TKind;

const TRfc2217Address Address{"site-host", 4000};

// A platform whose every port is the network port over the fake network.
class TFakeNetPlatform final : public TCommPlatform {
public:
  TFakeNetPlatform(TFakeNetwork& net, TClock& clock, TRfc2217Limits limits = {})
      : FNet(net), FClock(clock), FLimits(std::move(limits)) {}
  std::unique_ptr<TCommEvent> NewEvent(const std::string&) override { return std::make_unique<TNoWaitEvent>(); }
  std::unique_ptr<TCommDevice> OpenDevice(const std::string&) override {
    return TRfc2217Device::Open(FNet, FClock, Address, &FFailure, FLimits);
  }
  std::string LastOpenFailure() const override { return FFailure; }

private:
  TFakeNetwork& FNet;
  TClock& FClock;
  TRfc2217Limits FLimits;
  std::string FFailure;
};

// A network port over a fake network whose server follows `script`.
struct TFakePort {
  explicit TFakePort(TServerScript script = {}, TRfc2217Limits limits = {})
      : Net(std::move(script), Clock), Platform(Net, Clock, std::move(limits)), Port(Platform), Protocol(Port, Clock) {
    Port.SetPortNumber(1);
    Port.SetBaudRate(19200);
  }
  // What Open says went wrong, thrown or returned.
  std::string OpenFailure() {
    try {
      if (Port.Open()) return {};
      return Port.OpenFailure();
    } catch (const ECommPort& e) {
      return e.what();
    }
  }
  std::chrono::microseconds Elapsed(uint64_t since) { return std::chrono::microseconds(Clock.NowMicros() - since); }
  TManualClock Clock{1'000'000};
  TFakeNetwork Net;
  TFakeNetPlatform Platform;
  TCommPort Port;
  TDeviceProtocol Protocol;
};

TCommState State(uint32_t baud) {
  TCommState state;
  state.BaudRate = baud;
  state.ByteSize = 8;
  return state;
}

const std::string Reply = "S= CV-40217\r\nV= 3.12\r\nM= Hardware Flow\r\nC= 19200\r\nD= 96E7\r\nB= 0\r\n";

TEST(Rfc2217Device, LimitsThatCannotWorkAreRefusedBeforeAnythingIsReached) {
  EXPECT_EQ(Rfc2217LimitsProblem({}), "");
  struct Case {
    const char* Name;
    void (*Edit)(TRfc2217Limits&);
    const char* Reason;
  };
  const Case cases[] = {
      {"turn of 0 bytes", [](TRfc2217Limits& l) { l.TurnBytes = 0; }, "the turn size is 0 bytes; give 1 to 16384"},
      {"turn beyond the buffer", [](TRfc2217Limits& l) { l.TurnBytes = 20000; }, "the turn size is 20000 bytes"},
      {"outbox below a sequence", [](TRfc2217Limits& l) { l.Outbox = 10; },
       "the outbox holds 10 bytes, less than the 46 the settings take as telnet sequences"},
      {"no time to open", [](TRfc2217Limits& l) { l.Open = 0ms; }, "the opening time is 0; give a time above zero"},
      {"negative confirmation", [](TRfc2217Limits& l) { l.Confirm = -5ms; }, "the confirmation time is -5"},
      {"no purge answer time", [](TRfc2217Limits& l) { l.PurgeAnswer = 0ms; }, "the purge answer time is 0"},
      {"no dead-link time", [](TRfc2217Limits& l) { l.DeadLink = 0s; }, "the dead-link time is 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TRfc2217Limits limits;
    c.Edit(limits);
    TFakePort fake({}, limits);
    const std::string reason = fake.OpenFailure();
    EXPECT_EQ(reason.rfind("the network port's limits are refused: ", 0), 0u) << reason;
    EXPECT_NE(reason.find(c.Reason), std::string::npos) << reason;
    EXPECT_EQ(fake.Net.Connects, 0);
  }
}

// Each wait runs its own time on the clock, and says so.
TEST(Rfc2217Device, WaitsRunTheirTimeOnTheClock) {
  struct Opening {
    const char* Name;
    void (*Edit)(TServerScript&);
    const char* Reason;
    std::chrono::microseconds Took;
  };
  const Opening openings[] = {
      {"a server that never negotiates", [](TServerScript& s) { s.Negotiate = false; },
       "site-host:4000 does not speak RFC 2217: no answer to the telnet negotiation within 3 s; make it an RFC 2217 "
       "port of the terminal server (in ser2net: telnet(rfc2217))",
       3s},
      {"settings never answered", [](TServerScript& s) { s.AnswerSettings = false; },
       "SetCommState error: no answer from the server within 2 s to the speed, data bits, parity, stop bits, flow "
       "control",
       2s},
  };
  for (const Opening& c : openings) {
    SCOPED_TRACE(c.Name);
    TServerScript script;
    c.Edit(script);
    TFakePort fake(script);
    const uint64_t start = fake.Clock.NowMicros();
    EXPECT_EQ(fake.OpenFailure(), c.Reason);
    EXPECT_EQ(fake.Elapsed(start), c.Took);
    EXPECT_FALSE(fake.Port.IsOpen());
  }
  {
    SCOPED_TRACE("a server that takes nothing written");
    TFakeDevice fake;
    ASSERT_NE(fake.Device, nullptr) << fake.Failure;
    fake.Net.Room = 0;
    const std::string data(100'000, 'x');
    uint32_t written = 0;
    TNoWaitEvent done;
    const uint64_t start = fake.Clock.NowMicros();
    EXPECT_EQ(fake.Device->Write(reinterpret_cast<const uint8_t*>(data.data()), static_cast<uint32_t>(data.size()),
                                 written, done),
              TIoStatus::Completed);
    EXPECT_EQ(fake.Clock.NowMicros() - start, 2'000'000u);
    // Half the outbox takes written data; the other half is for answers.
    EXPECT_EQ(written, 32u * 1024);
    EXPECT_EQ(fake.Device->LastFailure(), "the server took nothing for 2 s: 32768 of 100000 bytes written");
  }
  {
    SCOPED_TRACE("a silent device behind the server");
    TFakePort fake;
    ASSERT_TRUE(fake.Port.Open()) << fake.Port.OpenFailure();
    // Nothing answers: the reply wait runs its 2 s, as for a silent device.
    fake.Protocol.SendText("KVOT");
    uint64_t start = fake.Clock.NowMicros();
    EXPECT_FALSE(fake.Protocol.ReadReply());
    EXPECT_EQ(fake.Elapsed(start), 2s);
    // Telnet commands keep coming: a wait for input still runs its time.
    for (int i = 1; i <= 20; ++i) fake.Net.SendRaw(ComPortMessage(107, "\x30"), i * 10ms);
    start = fake.Clock.NowMicros();
    fake.Port.WaitForInput(300);
    EXPECT_EQ(fake.Elapsed(start), 300ms);
    // Data ends it when it comes.
    fake.Net.SendData("S", 50ms);
    start = fake.Clock.NowMicros();
    fake.Port.WaitForInput(10'000);
    EXPECT_EQ(fake.Elapsed(start), 50ms);
    EXPECT_EQ(fake.Port.InQueue(), 1u);
  }
}

// A server that sends a whole reply and ends the connection at once: the
// reply is read, then the loss is reported with its reason.
TEST(Rfc2217Device, WhatCameBeforeTheEndIsReadBeforeTheLossIsReported) {
  struct Case {
    TKind How;
    const char* Reason;
  };
  const Case cases[] = {
      {TKind::Closed, "connection lost: the server closed it"},
      {TKind::Reset, "connection lost: the server reset it"},
      {TKind::DeadLink, "connection lost: the link stopped carrying anything"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Reason);
    TServerScript script;
    script.OnData = Reply;
    TFakePort fake(script);
    ASSERT_TRUE(fake.Port.Open()) << fake.Port.OpenFailure();
    EXPECT_FALSE(fake.Port.DeviceGone());
    fake.Net.AfterTake = [&c](TFakeNetwork& net) {
      if (net.Peer.Data().find("KVOT") != std::string::npos) net.Drop(c.How);
    };
    fake.Protocol.SendText("KVOT");
    EXPECT_TRUE(fake.Protocol.ReadReply()) << fake.Protocol.ReplyText();
    EXPECT_EQ(fake.Protocol.FStatus.FSerial, "CV-40217");
    EXPECT_TRUE(fake.Port.DeviceGone());
    EXPECT_EQ(fake.Port.DeviceFailure(), c.Reason);
    // Then it reads as a gone device: lines down, nothing to write to, and
    // a wait for input runs its time.
    EXPECT_FALSE(fake.Port.CTS());
    EXPECT_EQ(fake.Port.Write("KVOT", 4), 0u);
    const uint64_t start = fake.Clock.NowMicros();
    fake.Port.WaitForInput(200);
    EXPECT_EQ(fake.Elapsed(start), 200ms);
  }
}

TEST(Rfc2217Device, TheLossWaitsForTheQueueButNotForWhoeverLooksAtTheLines) {
  for (const bool lines : {false, true}) {
    SCOPED_TRACE(lines ? "the lines asked for" : "the queue read");
    TFakeDevice fake;
    ASSERT_NE(fake.Device, nullptr) << fake.Failure;
    ASSERT_TRUE(fake.Device->SetState(State(19200))) << fake.Device->LastFailure();
    fake.Net.SendData("tail");
    fake.Net.Drop(TKind::Closed);
    uint32_t errors = 0;
    TComStat stat;
    ASSERT_TRUE(fake.Device->ClearError(errors, stat));
    EXPECT_EQ(stat.cbInQue, 4u);
    EXPECT_FALSE(fake.Device->Gone());
    EXPECT_EQ(fake.Device->LastFailure(), "");
    if (lines) {
      uint32_t status = 0xFF;
      fake.Device->GetModemStatus(status);
      EXPECT_EQ(status, 0u);
    } else {
      uint8_t buffer[8];
      uint32_t read = 0;
      TNoWaitEvent done;
      fake.Device->Read(buffer, sizeof buffer, read, done);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), read), "tail");
    }
    EXPECT_TRUE(fake.Device->Gone());
    EXPECT_EQ(fake.Device->LastFailure(), "connection lost: the server closed it");
  }
}

// The server answers in order, one answer per command: the late answers to
// a SetState that timed out belong to it, not to the next one.
TEST(Rfc2217Device, EachSettingsAnswerConfirmsOnlyItsOwnRequest) {
  TServerScript answersLate;
  answersLate.AnswerSettings = false;  // the test answers, as each case says
  const auto answers = [](uint32_t baud) {
    const std::string speed{static_cast<char>(baud >> 24), static_cast<char>(baud >> 16), static_cast<char>(baud >> 8),
                            static_cast<char>(baud)};
    return ComPortMessage(101, speed) + ComPortMessage(102, "\x08") + ComPortMessage(103, "\x01") +
           ComPortMessage(104, "\x01") + ComPortMessage(105, "\x01");
  };
  for (const bool answered : {false, true}) {
    SCOPED_TRACE(answered ? "its own answers follow the stale ones" : "only the stale answers come");
    TFakeDevice fake(answersLate);
    ASSERT_NE(fake.Device, nullptr) << fake.Failure;
    EXPECT_FALSE(fake.Device->SetState(State(9600)));
    EXPECT_NE(fake.Device->LastFailure().find("no answer from the server within 2 s"), std::string::npos);
    size_t seen = ValuesOf(fake.Net.Peer.Commands(), 1).size();
    fake.Net.AfterTake = [&](TFakeNetwork& net) {
      if (ValuesOf(net.Peer.Commands(), 1).size() == seen) return;
      seen = ValuesOf(net.Peer.Commands(), 1).size();
      net.SendRaw(answers(9600));
      if (answered) net.SendRaw(answers(19200), 100ms);
    };
    const bool confirmed = fake.Device->SetState(State(19200));
    EXPECT_EQ(confirmed, answered) << fake.Device->LastFailure();
    if (!answered) {
      EXPECT_EQ(fake.Device->LastFailure(),
                "no answer from the server within 2 s to the speed, data bits, parity, stop bits, flow control");
    }
  }
}

// A transmit purge drops the written data the server has not taken, but
// not the answers owed to it, nor the rest of a byte begun on the wire.
TEST(Rfc2217Device, TransmitPurgeDropsUnsentDataButNotWhatIsOwed) {
  TFakeDevice fake;
  ASSERT_NE(fake.Device, nullptr) << fake.Failure;
  ASSERT_TRUE(fake.Device->SetState(State(19200))) << fake.Device->LastFailure();
  const std::string before = fake.Net.Peer.Data();
  // The server takes three bytes of the write, the first half of a
  // doubled 0xFF the last of them, and then stops reading.
  fake.Net.Room = 3;
  const std::string data = "ab\xFF" + std::string(500, 'x');
  uint32_t written = 0;
  TNoWaitEvent done;
  ASSERT_EQ(fake.Device->Write(reinterpret_cast<const uint8_t*>(data.data()), static_cast<uint32_t>(data.size()),
                               written, done),
            TIoStatus::Completed);
  EXPECT_EQ(written, data.size());
  // Meanwhile the server asks for an option: the refusal is owed to it.
  fake.Net.SendRaw("\xFF\xFD\x63");
  uint32_t errors = 0;
  TComStat stat;
  fake.Device->ClearError(errors, stat);
  ASSERT_TRUE(fake.Device->Purge(CommBits::PurgeTxAbort | CommBits::PurgeTxClear));
  EXPECT_EQ(fake.Device->LastRemark(), "500 bytes of written data dropped before they were sent");
  fake.Net.Room = SIZE_MAX;
  fake.Device->ClearError(errors, stat);
  EXPECT_EQ(stat.cbOutQue, 0u);
  EXPECT_EQ(fake.Net.Peer.Data().substr(before.size()), "ab\xFF");
  EXPECT_EQ(fake.Net.Peer.Violations(), 0);
  EXPECT_EQ(ValuesOf(fake.Net.Peer.Commands(), 12).back(), std::string(1, '\x02'));  // the transmit purge
}

// ser2net when another connection has its port: it agrees to the
// negotiation, says so and closes. The reason says the server holds the
// port, not that the device or the server's set-up failed. Its reset may
// drop the words unsent: then the reason says that may be why.
TEST(Rfc2217Device, AServerWhosePortIsHeldSaysSo) {
  TServerScript busy;
  busy.FailureText = "Port already in use\r\n";
  busy.FailureCloses = true;
  TFakePort told(busy);
  EXPECT_EQ(told.OpenFailure(),
            "site-host:4000: the terminal server holds the port for another connection (another user or program is "
            "connected to it); it said \"Port already in use\"; end that connection, or try again once it has ended");

  TFakePort reset;
  reset.Net.AfterTake = [](TFakeNetwork& net) { net.Drop(TKind::Reset); };
  EXPECT_EQ(reset.OpenFailure(),
            "site-host:4000: connection lost: the server reset it during the telnet negotiation: another connection "
            "may hold the port (end it, or try again once it has ended), or it is not an RFC 2217 port of the "
            "terminal server (in ser2net: telnet(rfc2217))");
}

// Why the connection ended, as a kind: each end the socket reports gives
// its own, a server dropped for not reading is a failure, and a device not
// yet gone (its last bytes unread), or closed by its user, says None. The
// words stay those shown to the user.
TEST(Rfc2217Device, EachEndGivesItsKindOnceTheDeviceIsGone) {
  struct Case {
    const char* Name;
    void (*End)(TFakeNetwork&);
    TDeviceEnd Kind;
    const char* Reason;  // how LastFailure begins
  };
  const Case cases[] = {
      {"closed", [](TFakeNetwork& net) { net.Drop(TKind::Closed); }, TDeviceEnd::ServerClosed,
       "connection lost: the server closed it"},
      {"reset", [](TFakeNetwork& net) { net.Drop(TKind::Reset); }, TDeviceEnd::ServerReset,
       "connection lost: the server reset it"},
      {"dead link", [](TFakeNetwork& net) { net.Drop(TKind::DeadLink); }, TDeviceEnd::DeadLink,
       "connection lost: the link stopped carrying anything"},
      {"another error", [](TFakeNetwork& net) { net.Drop(TKind::Failed); }, TDeviceEnd::Failed, "connection lost: "},
      {"asks without reading",
       [](TFakeNetwork& net) {
         net.Room = 0;
         net.SendRaw(Repeat("\xFF\xFD\x63", 30'000));
       },
       TDeviceEnd::Failed, "connection dropped: the server stopped taking what it was sent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TFakeDevice fake;
    ASSERT_NE(fake.Device, nullptr) << fake.Failure;
    ASSERT_TRUE(fake.Device->SetState(State(19200))) << fake.Device->LastFailure();
    EXPECT_EQ(fake.Device->EndKind(), TDeviceEnd::None);
    fake.Net.SendData("tail");
    c.End(fake.Net);
    fake.Device->WaitForInput(1000);
    // Ended, but what came before is still to be read: not gone yet.
    uint32_t errors = 0;
    TComStat stat;
    fake.Device->ClearError(errors, stat);
    ASSERT_EQ(stat.cbInQue, 4u);
    EXPECT_FALSE(fake.Device->Gone());
    EXPECT_EQ(fake.Device->EndKind(), TDeviceEnd::None);
    uint8_t buffer[8];
    uint32_t read = 0;
    TNoWaitEvent done;
    fake.Device->Read(buffer, sizeof buffer, read, done);
    fake.Device->WaitForInput(10);
    ASSERT_TRUE(fake.Device->Gone());
    EXPECT_EQ(fake.Device->EndKind(), c.Kind);
    EXPECT_EQ(fake.Device->LastFailure().rfind(c.Reason, 0), 0u) << fake.Device->LastFailure();
    // Closing it keeps the kind.
    fake.Device->Close();
    EXPECT_EQ(fake.Device->EndKind(), c.Kind);
  }
  {
    SCOPED_TRACE("closed by its user");
    TFakeDevice fake;
    ASSERT_NE(fake.Device, nullptr) << fake.Failure;
    EXPECT_TRUE(fake.Device->Close());
    EXPECT_TRUE(fake.Device->Gone());
    EXPECT_EQ(fake.Device->EndKind(), TDeviceEnd::None);
  }
}

// The negotiation goes by how the connection ended: a loss may come from a
// server that will not serve this port (the reason says what may be
// wrong); a server dropped here for not reading needs no more words.
TEST(Rfc2217Device, TheNegotiationGoesByHowTheConnectionEnded) {
  TFakePort lost;
  lost.Net.AfterTake = [](TFakeNetwork& net) { net.Drop(TKind::Closed); };
  const std::string lostReason = lost.OpenFailure();
  EXPECT_EQ(
      lostReason.rfind("site-host:4000: connection lost: the server closed it during the telnet negotiation: ", 0), 0u)
      << lostReason;

  TFakePort flooding;
  flooding.Net.Room = 0;
  flooding.Net.SendRaw(Repeat("\xFF\xFD\x63", 30'000));
  EXPECT_EQ(flooding.OpenFailure(),
            "site-host:4000: connection dropped: the server stopped taking what it was sent, with more than 64 KiB "
            "owed to it (a server that keeps asking without reading is not served) during the telnet negotiation");
}

}  // namespace
