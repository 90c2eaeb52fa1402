// The port's rules over a network serial port: a real TCommPort on the
// Linux platform, mapped to rfc2217://127.0.0.1:PORT, against a scripted
// terminal server on loopback. Bounds are asserted generously: they say
// "ends", not "ends fast".

#include "Clock.h"
#include "NetPort.h"
#include "ScriptedServer.h"
#include "uComms.h"
#include "uCommsPosix.h"
#include "uProtocol.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <chrono>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto Bound = 10s;  // every wait below ends well within this

using NetPortTest::TNetPort;

std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (const int v : values) s.push_back(static_cast<char>(v));
  return s;
}

// A server's script: the usual one, changed by edit.
template <typename Edit>
TScriptedServer::TScript Script(Edit edit) {
  TScriptedServer::TScript script;
  edit(script);
  return script;
}

// Asks the port until its CTS and DSR read as expected, for up to 5 s.
bool LinesBecome(TCommPort& port, bool cts, bool dsr) {
  const auto deadline = Clock::now() + 5s;
  while (Clock::now() < deadline) {
    const uint32_t status = port.ModemStatus();
    if (((status & CommBits::MsCtsOn) != 0) == cts && ((status & CommBits::MsDsrOn) != 0) == dsr) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(Rfc2217Port, SettingsGoToTheServerAndCountOnceAnswered) {
  struct Case {
    char Parity;
    uint8_t DataBits;
    double StopBits;
    std::string Sent;  // SET-DATASIZE, SET-PARITY, SET-STOPSIZE values
  };
  const Case cases[] = {
      {'N', 8, 1.0, Bytes({8, 1, 1})}, {'E', 7, 1.0, Bytes({7, 3, 1})}, {'O', 8, 2.0, Bytes({8, 2, 2})},
      {'M', 7, 1.5, Bytes({7, 4, 3})}, {'S', 8, 1.0, Bytes({8, 5, 1})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, c.Parity));
    TScriptedServer server({});
    TNetPort net(server.Mapping());
    net.Port.FParity = c.Parity;
    net.Port.FDataBits = c.DataBits;
    net.Port.FStopBits = c.StopBits;
    ASSERT_TRUE(net.Port.Open()) << net.Port.OpenFailure();

    const auto commands = server.Commands();
    EXPECT_EQ(ValuesOf(commands, 1), std::vector<std::string>{Bytes({0, 0, 0x4B, 0})});  // 19200
    EXPECT_EQ(ValuesOf(commands, 2).at(0) + ValuesOf(commands, 3).at(0) + ValuesOf(commands, 4).at(0), c.Sent);
    // RTS and DTR raised before the settings, no flow control; CTS, DSR
    // and their changes watched; overrun, parity, framing and break reported.
    EXPECT_EQ(ValuesOf(commands, 5), (std::vector<std::string>{Bytes({11}), Bytes({8}), Bytes({1})}));
    EXPECT_EQ(ValuesOf(commands, 11), std::vector<std::string>{Bytes({0x33})});
    EXPECT_EQ(ValuesOf(commands, 10), std::vector<std::string>{Bytes({0x1E})});

    // A new speed on the open port keeps the rest as confirmed.
    net.Port.SetBaudRate(0x1FF);  // 0xFF in the value goes doubled and comes back whole
    EXPECT_TRUE(server.WaitFor([](const auto& sent, const std::string&) { return ValuesOf(sent, 1).size() == 2; }));
    EXPECT_EQ(ValuesOf(server.Commands(), 1).at(1), Bytes({0, 0, 1, 0xFF}));
    EXPECT_EQ(ValuesOf(server.Commands(), 2).at(1), c.Sent.substr(0, 1));

    // Closing purges both ways and lowers RTS and DTR (the first receive
    // purge is the open's, which learns whether the server answers them).
    EXPECT_TRUE(net.Port.Close());
    EXPECT_TRUE(server.WaitFor([](const auto& sent, const std::string&) { return ValuesOf(sent, 5).size() == 6; }));
    EXPECT_EQ(ValuesOf(server.Commands(), 12), (std::vector<std::string>{Bytes({1}), Bytes({2}), Bytes({1})}));
    const auto control = ValuesOf(server.Commands(), 5);
    EXPECT_EQ(std::vector<std::string>(control.end() - 2, control.end()),
              (std::vector<std::string>{Bytes({12}), Bytes({9})}));
  }
}

// Each says which setting was kept otherwise, after the port's fixed
// message (one left unanswered is the fake clock's test).
TEST(Rfc2217Port, SettingsTheServerDoesNotConfirmAreASetCommStateErrorThatSaysWhich) {
  struct Case {
    const char* Name;
    TScriptedServer::TScript Script;
    std::string Reason;
  };
  const Case cases[] = {
      {"another speed kept", Script([](auto& s) { s.AnswerBaud = 9600; }),
       "SetCommState error: the server kept other values: speed 9600 instead of 19200"},
      {"7 data bits kept", Script([](auto& s) {
         s.Keep = {{2, Bytes({7})}};
       }),
       "SetCommState error: the server kept other values: data bits 7 instead of 8"},
      {"even parity kept", Script([](auto& s) {
         s.Keep = {{3, Bytes({3})}};
       }),
       "SetCommState error: the server kept other values: parity code 3 instead of 1"},
      {"two stop bits kept", Script([](auto& s) {
         s.Keep = {{4, Bytes({2})}};
       }),
       "SetCommState error: the server kept other values: stop bits code 2 instead of 1"},
      {"hardware flow kept", Script([](auto& s) {
         s.Keep = {{5, Bytes({3})}};
       }),
       "SetCommState error: the server kept other values: flow control code 3 instead of 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TScriptedServer server(c.Script);
    TNetPort net(server.Mapping());
    const auto start = Clock::now();
    try {
      net.Port.Open();
      ADD_FAILURE() << "opened";
    } catch (const ECommPort& e) {
      EXPECT_EQ(std::string(e.what()), c.Reason);
    }
    EXPECT_LT(Clock::now() - start, Bound);
    EXPECT_FALSE(net.Port.IsOpen());
  }
}

TEST(Rfc2217Port, ModemStateNotificationsAreTheLinesTheMonitorSees) {
  TScriptedServer server({});
  TNetPort net(server.Mapping());
  ASSERT_TRUE(net.Port.Open()) << net.Port.OpenFailure();
  // Nothing notified yet: no lines to report, read as present, as a local
  // pseudo-terminal reads.
  EXPECT_TRUE(net.Port.CTS());
  EXPECT_TRUE(net.Port.DSR());

  struct Step {
    uint8_t State;  // NOTIFY-MODEMSTATE value: lines and their changes
    bool Cts, Dsr;
  };
  const Step steps[] = {
      {0x00, false, false},                                     // nothing plugged in
      {0x31, true, true},                                       // arrival
      {0x11 | 0x02, true, false}, {0x00 | 0x01, false, false},  // departure
      {0x20 | 0x02, false, true}, {0xF0, true, true},           // all lines: ring and carrier pass too
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(static_cast<int>(step.State));
    server.Notify(107, step.State);
    EXPECT_TRUE(LinesBecome(net.Port, step.Cts, step.Dsr));
  }
  EXPECT_EQ(net.Port.ModemStatus(), 0xF0u);
}

TEST(Rfc2217Port, LineStateErrorsStopExactlyTheNextRead) {
  struct Case {
    uint8_t LineState;
    bool Stops;
  };
  const Case cases[] = {
      {0x02, true},   // overrun
      {0x04, true},   // parity
      {0x08, true},   // framing
      {0x10, false},  // a break alone
      {0x61, false},  // data ready and transmitter empty: no error
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.LineState));
    TScriptedServer server({});
    TNetPort net(server.Mapping());
    ASSERT_TRUE(net.Port.Open()) << net.Port.OpenFailure();
    server.Notify(106, c.LineState);
    server.SendData("xyz");
    // Waiting takes in the notification and the data after it, without
    // clearing the error as a queue count would.
    net.Port.WaitForInput(5000);
    uint8_t buffer[8] = {};
    EXPECT_EQ(net.Port.Read(buffer, 8), c.Stops ? 0u : 3u);
    if (c.Stops) {
      EXPECT_EQ(net.Port.Read(buffer, 8), 3u);
    }
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 3), "xyz");
  }
}

// A full receive queue stops the reading: the rest waits with the server
// (TCP holds it back) and nothing is lost, as it would be if read and
// thrown away.
TEST(Rfc2217Port, DataBeyondTheReceiveQueueWaitsWithTheServer) {
  TScriptedServer server({});
  TNetPort net(server.Mapping());
  ASSERT_TRUE(net.Port.Open()) << net.Port.OpenFailure();
  std::string sent;
  for (uint32_t i = 0; sent.size() < TCommPort::QueueSize + 5000; ++i) sent += std::to_string(i) + ",";
  server.SendData(sent);
  const auto deadline = Clock::now() + Bound;
  while (net.Port.InQueue() < TCommPort::QueueSize && Clock::now() < deadline) net.Port.WaitForInput(50);
  EXPECT_EQ(net.Port.InQueue(), TCommPort::QueueSize);
  EXPECT_FALSE(net.Port.CheckErrors());
  std::string got;
  while (got.size() < sent.size() && Clock::now() < deadline) {
    net.Port.WaitForInput(50);
    char buffer[1000];
    got.append(buffer, net.Port.Read(buffer, sizeof buffer));
  }
  EXPECT_EQ(got, sent);
}

TEST(Rfc2217Port, OpenFailuresEndWithinAFewSecondsWithTheirReason) {
  TScriptedServer refusing(Script([](auto& s) { s.RefuseComPort = true; }));
  TScriptedServer binaryRefused(Script([](auto& s) { s.RefuseBinary = true; }));
  TScriptedServer ser2netFailing(
      Script([](auto& s) { s.FailureText = "Device open failure: Value or file not found\r\n"; }));
  const std::string closed = "127.0.0.1:" + std::to_string(NetPortTest::UnusedLoopbackPort());
  struct Case {
    std::string Mapping;
    std::string Reason;
  };
  const Case cases[] = {
      {"rfc2217://" + closed, "cannot reach " + closed + ": connection refused; is the terminal server running?"},
      {"rfc2217://nosuchhost.invalid:4000", "nosuchhost.invalid does not resolve"},
      {refusing.Mapping(), "does not speak RFC 2217: it refused the com-port option"},
      {"rfc2217://site-host", "CORVATCH_COM1=rfc2217://site-host is refused: no port"},
      {"rfc2217://user:secret@site-host:4000",
       "CORVATCH_COM1=rfc2217://***@site-host:4000 is refused: no user name or password is taken"},
      {binaryRefused.Mapping(), "refused binary transmission from it (telnet option 0)"},
      // ser2net when the device behind it cannot be opened: its own words.
      {ser2netFailing.Mapping(), "the server reset it; it said \"Device open failure: Value or file not found\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Mapping);
    TNetPort net(c.Mapping);
    const auto start = Clock::now();
    // Refused at the negotiation, or (when it closes only after agreeing)
    // at the settings: the reason is the same.
    std::string reason;
    try {
      EXPECT_FALSE(net.Port.Open());
      reason = net.Port.OpenFailure();
    } catch (const ECommPort& e) {
      reason = e.what();
    }
    EXPECT_LT(Clock::now() - start, Bound);
    EXPECT_NE(reason.find(c.Reason), std::string::npos) << reason;
    EXPECT_EQ(reason.find("secret"), std::string::npos) << reason;
    EXPECT_FALSE(net.Port.IsOpen());
  }
}

TEST(Rfc2217Port, ServerGoingAwayMidReplyReadsAsAGoneDevice) {
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    TScriptedServer server({});
    server.Notify(107, 0x30);
    TNetPort net(server.Mapping());
    ASSERT_TRUE(net.Port.Open()) << net.Port.OpenFailure();
    ASSERT_TRUE(LinesBecome(net.Port, true, true));

    TSystemClock clock;
    TDeviceProtocol protocol(net.Port, clock);
    protocol.SendText("KVOT");
    ASSERT_TRUE(server.WaitFor([](const auto&, const std::string& data) { return data == "KVOT"; }));
    server.SendData("S= CV-1\r\nV= 3.");
    server.Drop(reset);
    const auto start = Clock::now();
    EXPECT_FALSE(protocol.ReadReply());
    EXPECT_LT(Clock::now() - start, Bound);
    EXPECT_EQ(net.Port.DeviceFailure(),
              reset ? "connection lost: the server reset it" : "connection lost: the server closed it");

    // Lines down, nothing queued, writes fail, and a wait for input sleeps
    // its time instead of returning at once for ever.
    EXPECT_FALSE(net.Port.CTS());
    EXPECT_FALSE(net.Port.DSR());
    EXPECT_EQ(net.Port.InQueue(), 0u);
    EXPECT_EQ(net.Port.Write("KVOT", 4), 0u);
    const auto waited = Clock::now();
    net.Port.WaitForInput(200);
    EXPECT_GE(Clock::now() - waited, 200ms);
    EXPECT_TRUE(net.Port.IsOpen());
    net.Port.Close();
  }
}

// The network port with limits of the test's own, behind the Linux
// platform's events.
class TLimitedNetPlatform final : public TCommPlatform {
public:
  TLimitedNetPlatform(std::string mapping, TRfc2217Limits limits)
      : FMapping(std::move(mapping)), FLimits(std::move(limits)) {}
  std::unique_ptr<TCommEvent> NewEvent(const std::string& name) override { return FEvents.NewEvent(name); }
  std::unique_ptr<TCommDevice> OpenDevice(const std::string&) override {
    const auto address = ParseRfc2217Target(FMapping);
    return address ? OpenRfc2217Device(SystemNetwork(), *address, nullptr, FLimits) : nullptr;
  }

private:
  std::string FMapping;
  TRfc2217Limits FLimits;
  TPosixPlatform FEvents{{},
                         [](const std::string&) -> std::optional<std::string> { return std::nullopt; },
                         std::make_unique<NetPortTest::TNoDevices>()};
};

TEST(Rfc2217Port, ReceivePurgeDropsWhatTheServerSentBeforeIt) {
  // Some bytes have arrived, others are still on their way when the server
  // carries out the purge: both are gone; what comes after it is kept. (The
  // wait for the purge's answer is long here: on a busy machine the
  // server's thread may not run within the product's short window, and the
  // port then rightly keeps what comes.)
  TScriptedServer server(Script([](auto& s) { s.BeforePurgeAnswer = "in flight"; }));
  TRfc2217Limits limits;
  limits.PurgeAnswer = std::chrono::milliseconds(10'000);
  TLimitedNetPlatform platform(server.Mapping(), limits);
  TCommPort port(platform);
  port.SetPortNumber(1);
  port.SetBaudRate(19200);
  ASSERT_TRUE(port.Open()) << port.OpenFailure();
  // What the open left (the server says "in flight" before every purge's
  // answer, the open's too) is read first, up to a marker.
  server.SendData("|");
  std::string left;
  for (const auto until = Clock::now() + 5s; left.find('|') == std::string::npos && Clock::now() < until;) {
    port.WaitForInput(100);
    char buffer[64];
    left.append(buffer, port.Read(buffer, sizeof buffer));
  }
  ASSERT_NE(left.find('|'), std::string::npos) << left;
  // Then bytes that have arrived and wait in the queue.
  server.SendData("arrived");
  for (const auto until = Clock::now() + 5s; port.InQueue() < 7 && Clock::now() < until;) port.WaitForInput(100);
  ASSERT_EQ(port.InQueue(), 7u);
  port.PurgeRx();
  ASSERT_TRUE(server.WaitFor([](const auto& sent, const std::string&) { return ValuesOf(sent, 12).size() == 2; }));
  server.SendData("fresh");
  std::string got;
  const auto deadline = Clock::now() + 5s;
  while (got.size() < 5 && Clock::now() < deadline) {
    port.WaitForInput(100);
    char buffer[32];
    got.append(buffer, port.Read(buffer, sizeof buffer));
  }
  EXPECT_EQ(got, "fresh");
}

// The client's end of the connection to a loopback server on `port`; -1
// when there is none.
int ClientSocketTo(uint16_t port) {
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && peer.sin_family == AF_INET &&
        ntohs(peer.sin_port) == port)
      return fd;
  }
  return -1;
}

TEST(Rfc2217Port, WhatIsReadIsAcknowledgedAtOnce) {
  // A terminal server sends with Nagle's algorithm: the rest of a reply
  // waits until its first segment is acknowledged. A query (a purge, its
  // answer, the command at once) makes the connection look interactive,
  // and the kernel then holds acknowledgements back for its delayed-ACK
  // timer, adding tens of milliseconds to every reply. After each reply is
  // read the connection must be acknowledging at once again (the socket's
  // quick-ACK reading is "not delaying"). Several rounds, as some kernels
  // take a few exchanges to start delaying.
  TScriptedServer server(Script([](auto& s) { s.OnData = "S= CV-40217\r\n"; }));
  TNetPort net(server.Mapping());
  ASSERT_TRUE(net.Port.Open()) << net.Port.OpenFailure();
  const int fd = ClientSocketTo(server.Port());
  ASSERT_GE(fd, 0);
  for (int round = 0; round < 5; ++round) {
    net.Port.PurgeRx();
    ASSERT_EQ(net.Port.Write("KVOT", 4), 4u);
    std::string got;
    const auto deadline = Clock::now() + 5s;
    while (got.size() < 13 && Clock::now() < deadline) {
      net.Port.WaitForInput(100);
      char buffer[32];
      got.append(buffer, net.Port.Read(buffer, sizeof buffer));
    }
    ASSERT_EQ(got, "S= CV-40217\r\n") << "round " << round;
    int quick = 0;
    socklen_t length = sizeof quick;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &quick, &length), 0);
    EXPECT_EQ(quick, 1) << "acknowledgements delayed after round " << round;
  }
}

TEST(Rfc2217Target, MappingValues) {
  struct Case {
    const char* Value;
    std::optional<TRfc2217Address> Address;
    const char* Why;  // part of the reason, when refused
  };
  const Case cases[] = {
      {"rfc2217://site-host:4000", TRfc2217Address{"site-host", 4000}, nullptr},
      {"  RFC2217://10.0.0.7:2217 ", TRfc2217Address{"10.0.0.7", 2217}, nullptr},
      {"rfc2217://[::1]:65535", TRfc2217Address{"::1", 65535}, nullptr},
      {"rfc2217://[fe80::1%eth0]:4000", TRfc2217Address{"fe80::1%eth0", 4000}, nullptr},
      {"rfc2217://[fe80::1%25enp0s3]:4000", TRfc2217Address{"fe80::1%enp0s3", 4000}, nullptr},
      {"rfc2217://[fe80::1%]:4000", std::nullopt, "no interface name"},
      {"rfc2217://[fe80::1%eth/0]:4000", std::nullopt, "no interface name"},
      {"rfc2217://a_b.example.org:1", TRfc2217Address{"a_b.example.org", 1}, nullptr},
      {"rfc2217://site-host", std::nullopt, "no port"},
      {"rfc2217://site-host:", std::nullopt, "from 1 to 65535"},
      {"rfc2217://site-host:0", std::nullopt, "from 1 to 65535"},
      {"rfc2217://site-host:65536", std::nullopt, "from 1 to 65535"},
      {"rfc2217://site-host:4000/", std::nullopt, "from 1 to 65535"},
      {"rfc2217://:4000", std::nullopt, "no host"},
      {"rfc2217://", std::nullopt, "no port"},
      {"rfc2217://::1:4000", std::nullopt, "in brackets"},
      {"rfc2217://[::1]4000", std::nullopt, "no port"},
      {"rfc2217://[::1:4000", std::nullopt, "no closing ]"},
      {"rfc2217://[host]:4000", std::nullopt, "not an IPv6 address"},
      {"rfc2217://site host:4000", std::nullopt, "not a host name"},
      {"rfc2217://me@site-host:4000", std::nullopt, "no user name or password"},
      {"tcp://site-host:4000", std::nullopt, "rfc2217://HOST:PORT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Value);
    std::string why;
    const auto address = ParseRfc2217Target(c.Value, &why);
    EXPECT_EQ(address, c.Address);
    if (c.Why) {
      EXPECT_NE(why.find(c.Why), std::string::npos) << why;
    }
  }
  EXPECT_EQ((TRfc2217Address{"::1", 4000}).Text(), "rfc2217://[::1]:4000");
  EXPECT_EQ((TRfc2217Address{"fe80::1%eth0", 4000}).Text(), "rfc2217://[fe80::1%eth0]:4000");

  // The port list names a network port by its address.
  TNetPort net(" rfc2217://Site-Host:4000 ");
  EXPECT_EQ(net.Platform.DescribePort(1),
            (TPortInfo{"rfc2217://Site-Host:4000", "network serial port", TPortMark::None, true}));
}

}  // namespace
