// Windows tells every window of a new port (an adapter plugged in): a
// window whose port's device is away tries it at once, not at the next
// step of its back-off.

#include "HookClock.h"
#include "UiTestSupport.h"
#include "uApplication.h"
#include "uDeviceRelay.h"
#include "uSimPlatform.h"

#include <windows.h>

#include <dbt.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// The adapter in front of the simulated device: pulled out, its device is
// gone and the port will not open.
struct TAdapter {
  bool PluggedIn = true;
  int Opens = 0;
};

class TAdapterDevice final : public TDeviceRelay {
public:
  TAdapterDevice(std::unique_ptr<TCommDevice> inner, TAdapter& adapter)
      : TDeviceRelay(std::move(inner)), FAdapter(adapter) {}
  bool Gone() const override { return !FAdapter.PluggedIn; }
  TDeviceEnd EndKind() const override { return Gone() ? TDeviceEnd::Unplugged : TDeviceEnd::None; }
  std::string LastFailure() const override { return Gone() ? "the adapter was unplugged" : ""; }

private:
  TAdapter& FAdapter;
};

class TAdapterPlatform final : public TPlatformFilter {
public:
  TAdapterPlatform(TCommPlatform& inner, TAdapter& adapter) : TPlatformFilter(inner), FAdapter(adapter) {}
  std::unique_ptr<TCommDevice> OpenDevice(const std::string& portName) override {
    if (!FAdapter.PluggedIn) return nullptr;
    ++FAdapter.Opens;
    return std::make_unique<TAdapterDevice>(Inner().OpenDevice(portName), FAdapter);
  }
  std::string LastOpenFailure() const override { return FAdapter.PluggedIn ? "" : "COM3 has gone from this computer"; }

private:
  TAdapter& FAdapter;
};

TEST(PortArrivalWindow, WordOfANewPortTriesTheAwayDeviceAtOnce) {
  UiTest::TErrorCapture errors;
  THookClock clock{5'000'000'000};
  TSimPlatform sims{clock};
  sims.Attach(3, std::make_shared<TCorvatchSim>(clock));
  TAdapter adapter;
  TAdapterPlatform platform(sims, adapter);
  {
    TfmMain fm(platform, clock);
    ASSERT_TRUE(UiTest::ShowAndWait(fm));
    UiTest::OpenPort(fm, 3);
    ASSERT_TRUE(fm.Port().IsOpen());

    // Pulled out, and away for long enough that the tries are seconds
    // apart. The clock stands still from here: the window's own passes
    // find no try due.
    adapter.PluggedIn = false;
    for (int i = 0; i < 12; ++i) {
      clock.Advance(1'000'000);
      Application::Guard([&fm] { fm.Timer1Timer(); });
    }
    ASSERT_FALSE(fm.Port().IsOpen());
    adapter.PluggedIn = true;
    const int opens = adapter.Opens;
    QTest::qWait(600);
    EXPECT_FALSE(fm.Port().IsOpen()) << "tried before its time";

    // Plugged in: the system's word opens the port at once.
    SendMessageW(reinterpret_cast<HWND>(fm.winId()), WM_DEVICECHANGE, DBT_DEVICEARRIVAL, 0);
    EXPECT_TRUE(QTest::qWaitFor([&fm] { return fm.Port().IsOpen(); }, 5000));
    EXPECT_EQ(adapter.Opens, opens + 1);
  }
  EXPECT_TRUE(errors.Errors.empty()) << errors.First();
}

}  // namespace
