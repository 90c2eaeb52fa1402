// The platforms laid over another one (the trace's, a relay's, the one
// that makes every wait stoppable) change what they open and nothing else:
// the system's device comes through each, in its wrapper, and every
// question about the ports reaches the system's platform below, so a port
// above nine that the system lists is listed through each of them.

#include "HookClock.h"
#include "ScriptedComms.h"
#include "uDeviceRelay.h"
#include "uStop.h"
#include "uTrace.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

TEST(PlatformFilter, EachLayerPassesEveryQuestionAboutThePortsOn) {
  // The system's ports: COM1 to COM9 and a USB adapter's COM12, whose
  // device the scripted line plays.
  TScriptedPlatform system;
  system.Ports = {{12, {"\\Device\\VCP0", "USB Serial Port"}}};
  system.OpenFailure = "COM12 is held by another program";
  system.RefreshPorts();
  THookClock clock;
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  TTraceLog log(file, clock);
  TTracePlatform traced(system, log);
  int relayWraps = 0;
  TRelayPlatform relayed(system, [&](std::unique_ptr<TCommDevice> device) {
    ++relayWraps;
    return std::unique_ptr<TCommDevice>(std::make_unique<TDeviceRelay>(std::move(device)));
  });
  const std::unique_ptr<TCommPlatform> stoppable = StoppablePlatform(system, [] { return false; });
  const struct {
    const char* Name;
    TCommPlatform& Layer;
  } layers[] = {{"trace", traced}, {"relay", relayed}, {"stoppable", *stoppable}};
  for (const auto& [name, layer] : layers) {
    SCOPED_TRACE(name);
    EXPECT_EQ(layer.ListedPorts(), system.ListedPorts());
    EXPECT_EQ(layer.DescribePort(12), system.DescribePort(12));

    // The system's device comes through, in the layer's wrapper: a call on
    // it reaches the line, and closing it lets the line go.
    system.Line.Present = true;
    const int opens = system.Line.Opens;
    const int wraps = relayWraps;
    std::unique_ptr<TCommDevice> device = layer.OpenDevice("COM12:");
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(system.Line.Opens, opens + 1);
    EXPECT_EQ(system.Line.Log.back(), "Open COM12:");
    EXPECT_EQ(dynamic_cast<TScriptedDevice*>(device.get()), nullptr) << "handed out unwrapped";
    EXPECT_EQ(relayWraps, wraps + (&layer == &relayed ? 1 : 0));
    EXPECT_TRUE(device->Close());
    EXPECT_EQ(system.Line.Log.back(), "Close");
    device.reset();
    EXPECT_EQ(system.Line.OpenDevices, 0);
    EXPECT_EQ(layer.LastOpenFailure(), "");

    // No device: nothing, and the system's reason.
    system.Line.Present = false;
    EXPECT_EQ(layer.OpenDevice("COM12:"), nullptr);
    EXPECT_EQ(layer.LastOpenFailure(), "COM12 is held by another program");

    const int refreshed = system.Refreshes;
    layer.RefreshPorts();
    EXPECT_EQ(system.Refreshes, refreshed + 1);
    system.StopCheck = nullptr;
    layer.SetStopCheck([] { return true; });
    ASSERT_TRUE(system.StopCheck);
    EXPECT_TRUE(system.StopCheck());
  }
  std::fclose(file);
}

}  // namespace
