// The network port against a real terminal server: ser2net from the
// distribution, started here on a loopback port, relaying to corvatch-sim's
// pseudo-terminal or to one the test holds itself.
//
// ser2net notifies a pseudo-terminal's modem lines as all down (it has
// none), so these tests talk to the device without waiting for CTS and
// DSR; the scripted server's tests cover the lines.

#include "Clock.h"
#include "Ser2netProcess.h"
#include "uComms.h"
#include "uCommsPosix.h"
#include "uProtocol.h"
#include "uSettingsCodes.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>
#include <chrono>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using NetPortTest::TNetPort;

std::string AllByteValues() {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  return bytes;
}

TEST(Ser2net, QueryAndProgramThroughTheTerminalServer) {
  SpawnSupport::TSimProcess sim(CORVATCH_SIM_PROGRAM);
  ASSERT_FALSE(sim.Path().empty());
  Ser2netTest::TSer2net server(CORVATCH_SER2NET, sim.Path());
  ASSERT_NE(server.Port(), 0) << server.LogText();
  TNetPort net(server.Mapping());
  ASSERT_TRUE(net.Port.Open()) << net.Port.OpenFailure();  // ser2net confirms 19200 8N1

  TSystemClock clock;
  TDeviceProtocol protocol(net.Port, clock);
  net.Port.PurgeRx();
  protocol.SendText("KVOT");
  ASSERT_TRUE(protocol.ReadReply()) << protocol.ReplyText();
  EXPECT_FALSE(protocol.FStatus.FSerial.empty());
  EXPECT_EQ(protocol.FStatus.FPCSpeed, "19200");

  // Hardware Flow, Binary, 19200; data port 300 baud, 7O.
  ASSERT_TRUE(protocol.ApplySettings(0, 0, 1, 6, 5)) << protocol.ReplyText();
  net.Port.PurgeRx();
  protocol.SendText("KVOT");
  ASSERT_TRUE(protocol.ReadReply()) << protocol.ReplyText();
  EXPECT_EQ(protocol.FStatus.FDataSettings, std::string(DataSpeedChoices[6].Code) + std::string(ParityChoices[5].Code));
  EXPECT_TRUE(net.Port.Close());
}

// ser2net serves one connection at a time: a second one is told that the
// port is in use, and the reason says another connection holds it.
TEST(Ser2net, ASecondConnectionIsToldThatTheServerHoldsThePort) {
  SpawnSupport::TSimProcess sim(CORVATCH_SIM_PROGRAM);
  ASSERT_FALSE(sim.Path().empty());
  Ser2netTest::TSer2net server(CORVATCH_SER2NET, sim.Path());
  ASSERT_NE(server.Port(), 0) << server.LogText();
  TNetPort first(server.Mapping());
  ASSERT_TRUE(first.Port.Open()) << first.Port.OpenFailure();

  TNetPort second(server.Mapping());
  std::string reason;
  try {
    EXPECT_FALSE(second.Port.Open());
    reason = second.Port.OpenFailure();
  } catch (const ECommPort& e) {
    reason = e.what();
  }
  // Its words, or (when its reset drops them unsent, as it may) that
  // another connection may hold the port.
  EXPECT_NE(reason.find("another connection"), std::string::npos) << reason;
  EXPECT_TRUE(first.Port.IsOpen());
  EXPECT_TRUE(first.Port.Close());
}

TEST(Ser2net, EveryByteValueBothWaysThenTheDeviceGoes) {
  int master = -1;
  int slave = -1;
  char name[64] = {};
  ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
  // Not inherited by ser2net: closing the master must end the terminal.
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  termios raw{};
  ::tcgetattr(slave, &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(slave, TCSANOW, &raw);
  Ser2netTest::TSer2net server(CORVATCH_SER2NET, name);
  ASSERT_NE(server.Port(), 0) << server.LogText();
  TNetPort net(server.Mapping());
  ASSERT_TRUE(net.Port.Open()) << net.Port.OpenFailure();

  const std::string all = AllByteValues();
  ASSERT_EQ(net.Port.Write(all.data(), static_cast<uint32_t>(all.size())), all.size());
  std::string atDevice;
  auto deadline = Clock::now() + 5s;
  while (atDevice.size() < all.size() && Clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[512];
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n > 0) atDevice.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_EQ(atDevice, all);

  ASSERT_EQ(::write(master, all.data(), all.size()), static_cast<ssize_t>(all.size()));
  std::string atPort;
  deadline = Clock::now() + 5s;
  while (atPort.size() < all.size() && Clock::now() < deadline) {
    net.Port.WaitForInput(100);
    char buffer[512];
    atPort.append(buffer, net.Port.Read(buffer, sizeof buffer));
  }
  EXPECT_EQ(atPort, all);

  // The device goes (its terminal closes): ser2net drops the connection,
  // and the port reads as a gone device.
  ::close(master);
  ::close(slave);
  deadline = Clock::now() + 5s;
  while (net.Port.Write("K", 1) == 1 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(net.Port.Write("K", 1), 0u) << server.LogText();
  EXPECT_FALSE(net.Port.CTS());
  EXPECT_EQ(net.Port.InQueue(), 0u);
  net.Port.Close();
}

}  // namespace
