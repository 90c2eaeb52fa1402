// The built-in simulated device behind the Windows platform: a port mapped
// to "sim" reaches it, and its reads and writes, which complete when issued
// and never signal a kernel event, do not leave the port waiting.

#include "Clock.h"
#include "uComms.h"
#include "uCommsWin32.h"
#include "uSimDevice.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

TEST(Win32Platform, PortMappedToSimTalksToTheSimulatedDevice) {
  TManualClock clock;
  auto sim = std::make_shared<TCorvatchSim>(clock);
  TWin32Platform platform([&]() { return OpenSimDevice(sim, clock); },
                          [](const std::string& name) -> std::optional<std::string> {
                            if (name == "CORVATCH_COM3") return std::string("sim");
                            return std::nullopt;
                          });
  TCommPort port(platform);
  port.SetPortNumber(3);
  port.SetBaudRate(19200);
  ASSERT_TRUE(port.Open());
  EXPECT_TRUE(sim->HostRts());
  EXPECT_TRUE(sim->HostDtr());
  EXPECT_TRUE(port.CTS());
  EXPECT_TRUE(port.DSR());

  EXPECT_EQ(port.Write("KVOT", 4), 4u);
  std::string reply;
  const std::string expected = "S= CV-40217\r\nV= 3.12\r\nM= Hardware Flow\r\nC= 19200\r\nD= 19N8\r\nB= B\r\n";
  for (int step = 0; step < 100 && reply.size() < expected.size(); ++step) {
    port.WaitForInput(100);
    char buffer[64];
    if (const uint32_t n = port.InQueue())
      reply.append(buffer, port.Read(buffer, std::min<uint32_t>(n, sizeof buffer)));
  }
  EXPECT_EQ(reply, expected);
  EXPECT_TRUE(port.Close());
}

TEST(Win32Platform, TheProcessEnvironmentMapsAPortToTheSimulatedDevice) {
  TManualClock clock;
  auto sim = std::make_shared<TCorvatchSim>(clock);
  int made = 0;
  TWin32Platform platform([&]() {
    ++made;
    return OpenSimDevice(sim, clock);
  });
  // "sim" in any letter case, blanks around it allowed, as on Linux.
  for (const char* value : {"sim", "SIM", " Sim\t"}) {
    SCOPED_TRACE(value);
    ASSERT_TRUE(::SetEnvironmentVariableA("CORVATCH_COM4", value));
    EXPECT_NE(platform.OpenDevice("COM4:"), nullptr);
  }
  ::SetEnvironmentVariableA("CORVATCH_COM4", nullptr);
  EXPECT_EQ(made, 3);
}
