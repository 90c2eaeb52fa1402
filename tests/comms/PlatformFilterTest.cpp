// The platforms laid over another one (the trace's, the relay that makes
// every wait stoppable) change what they open and nothing else: every
// question about the ports reaches the system's platform below, so a port
// above nine that the system lists is listed through each of them.

#include "HookClock.h"
#include "uDeviceRelay.h"
#include "uStop.h"
#include "uTrace.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// The system's answers: COM1 to COM9 and a USB adapter's COM12.
class TListingPlatform final : public TCommPlatform {
public:
  std::unique_ptr<TCommEvent> NewEvent(const std::string&) override { return nullptr; }
  std::unique_ptr<TCommDevice> OpenDevice(const std::string&) override { return nullptr; }
  std::string LastOpenFailure() const override { return "COM12 is held by another program"; }
  TPortInfo DescribePort(int number) override {
    return number == 12 ? TPortInfo{"\\Device\\VCP0", "USB Serial Port"} : TPortInfo{};
  }
  void RefreshPorts() override { ++Refreshed; }
  std::vector<int> ListedPorts() override { return {1, 2, 3, 4, 5, 6, 7, 8, 9, 12}; }
  void SetStopCheck(std::function<bool()> stopped) override { StopCheck = std::move(stopped); }

  int Refreshed = 0;
  std::function<bool()> StopCheck;
};

TEST(PlatformFilter, EachLayerPassesEveryQuestionAboutThePortsOn) {
  TListingPlatform system;
  THookClock clock;
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  TTraceLog log(file, clock);
  TTracePlatform traced(system, log);
  TRelayPlatform relayed(system, [](std::unique_ptr<TCommDevice> device) { return device; });
  const std::unique_ptr<TCommPlatform> stoppable = StoppablePlatform(system, [] { return false; });
  const struct {
    const char* Name;
    TCommPlatform& Layer;
  } layers[] = {{"trace", traced}, {"relay", relayed}, {"stoppable", *stoppable}};
  for (const auto& [name, layer] : layers) {
    SCOPED_TRACE(name);
    EXPECT_EQ(layer.ListedPorts(), system.ListedPorts());
    EXPECT_EQ(layer.DescribePort(12), system.DescribePort(12));
    EXPECT_EQ(layer.OpenDevice("COM12:"), nullptr);
    EXPECT_EQ(layer.LastOpenFailure(), "COM12 is held by another program");
    const int refreshed = system.Refreshed;
    layer.RefreshPorts();
    EXPECT_EQ(system.Refreshed, refreshed + 1);
    system.StopCheck = nullptr;
    layer.SetStopCheck([] { return true; });
    ASSERT_TRUE(system.StopCheck);
    EXPECT_TRUE(system.StopCheck());
  }
  std::fclose(file);
}

}  // namespace
