// The main window against a device that never stops talking, on a manual
// clock: an arrival and a click of "Program" each end within one exchange
// budget, and fail as an incomplete reply fails.

#include "../ui/UiTestSupport.h"
#include "uApplication.h"
#include "uProtocol.h"
#include "uSimPlatform.h"

#include <QApplication>
#include <QComboBox>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

namespace {

class ExchangeBudgetWindowTest : public ::testing::Test {
protected:
  void SetUp() override {
    FPrevious = Application::SetErrorReporter([this](const QString&, const QString& text) { Errors.push_back(text); });
    platform.Attach(1, sim);
    sim->Faults.Endless = true;
    fm = std::make_unique<TfmMain>(platform, clock);
    ASSERT_TRUE(UiTest::ShowAndWait(*fm));
    UiTest::ClickCheckBox(*fm, fm->cbOpen);  // COM1, the list's first port
    ASSERT_TRUE(fm->Port().IsOpen());
  }
  void TearDown() override {
    fm.reset();
    EXPECT_TRUE(Errors.empty()) << Errors.front().toStdString();
    Application::SetErrorReporter(std::move(FPrevious));
  }
  // Runs one handler and gives the time it took on the manual clock.
  template <typename F>
  uint64_t Timed(F&& handler) {
    const uint64_t start = clock.NowMicros();
    Application::Guard(std::forward<F>(handler));
    return clock.NowMicros() - start;
  }
  // Counted on the millisecond tick count: it may end within the tick after.
  static constexpr uint64_t BudgetMicros = (TDeviceProtocol::ExchangeBudgetMs + 1) * 1000;

  TManualClock clock{9'000'000};
  TSimPlatform platform{clock};
  std::shared_ptr<TCorvatchSim> sim = std::make_shared<TCorvatchSim>(clock);
  std::unique_ptr<TfmMain> fm;
  std::vector<QString> Errors;

private:
  Application::TErrorReporter FPrevious;
};

}  // namespace

TEST_F(ExchangeBudgetWindowTest, AnArrivalAndAProgramClickEndWithinTheBudget) {
  // The arrival, with "Apply Settings on Connect" ticked: the query's
  // endless reply uses the whole budget and shows the error text.
  fm->cbSet->setChecked(true);
  clock.Advance(TfmMain::TimerIntervalMs * 1000);
  EXPECT_LE(Timed([this] { fm->Timer1Timer(); }), BudgetMicros);
  EXPECT_EQ(UiTest::Info(*fm), QString::fromLatin1(TfmMain::ErrorText).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
  EXPECT_TRUE(fm->btnProgram->isEnabled());
  EXPECT_TRUE(fm->Timer1->isActive());

  // "Program" toward 300 baud, 7O (twelve commands): the first reply uses
  // the budget; the details show without the "Updated" line.
  fm->cbPBXspeed->setCurrentIndex(6);
  fm->cbPBXparity->setCurrentIndex(5);
  sim->ClearLog();
  EXPECT_LE(Timed([this] { fm->btnProgramClick(); }), BudgetMicros);
  EXPECT_EQ(sim->Commands().size(), 1u);
  const QString info = UiTest::Info(*fm);
  EXPECT_TRUE(info.startsWith(QStringLiteral(" Serial = "))) << info.toStdString();
  EXPECT_FALSE(info.contains(QStringLiteral("Updated"))) << info.toStdString();

  // The budget ended with the click: a reply outside an exchange is bounded
  // by its own limit alone.
  EXPECT_FALSE(fm->Protocol().ExchangeSpent());
}
