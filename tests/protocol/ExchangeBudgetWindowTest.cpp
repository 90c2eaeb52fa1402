// The main window against a device that never stops talking, on a manual
// clock: an arrival and a click of "Program" each end within one exchange
// budget, and fail as an incomplete reply fails.

#include "../ui/UiTestSupport.h"
#include "HookClock.h"
#include "uApplication.h"
#include "uProtocol.h"
#include "uSimPlatform.h"

#include <QApplication>
#include <QComboBox>
#include <QPushButton>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace {

// The text box shows each line end as one.
QString ErrorShown() {
  return QStringLiteral(
      "*** ERROR ***\n\n> Is this the right COM port?\n\n> Was the Corvatch unpowered before being plugged in?");
}

}  // namespace

TEST(ExchangeBudgetWindow, AnArrivalOrAProgramClickEndsWithinOneBudget) {
  enum class TStart { Arrival, ProgramClick };
  struct Case {
    const char* name;
    TStart start;
    bool endlessAtOnce;  // else only once the first command has been taken
    bool errorText;      // else the details of the last complete reply
    bool programmed;     // programming was tried: it is said not to be confirmed
  };
  const Case cases[] = {
      {"arrival, the query's reply never ends", TStart::Arrival, true, true, false},
      // The programming that follows the query shares the arrival's budget.
      {"arrival, the programming's first reply never ends", TStart::Arrival, false, false, true},
      // No reply was ever complete: no details to show.
      {"Program, the first reply never ends", TStart::ProgramClick, true, true, true},
  };
  // Counted on the millisecond tick count: it may end within the tick after.
  const uint64_t budgetMicros = (TDeviceProtocol::ExchangeBudgetMs + 1) * 1000;

  for (const Case& c : cases) {
    std::vector<QString> errors;
    auto previous = Application::SetErrorReporter([&](const QString&, const QString& text) { errors.push_back(text); });
    THookClock clock{9'000'000};
    TSimPlatform platform{clock};
    auto sim = std::make_shared<TCorvatchSim>(clock);
    platform.Attach(1, sim);
    sim->Faults.Endless = c.endlessAtOnce;
    {
      TfmMain fm(platform, clock);
      ASSERT_TRUE(UiTest::ShowAndWait(fm));
      UiTest::ClickCheckBox(fm, fm.cbOpen);  // COM1, the list's first port
      ASSERT_TRUE(fm.Port().IsOpen());
      // Program toward 300 baud, 7O: twelve commands.
      fm.cbPBXspeed->setCurrentIndex(6);
      fm.cbPBXparity->setCurrentIndex(5);
      fm.cbSet->setChecked(c.start == TStart::Arrival);
      if (c.start == TStart::ProgramClick) fm.btnProgram->setEnabled(true);
      clock.OnTime = [&] {
        if (!sim->Commands().empty()) sim->Faults.Endless = true;
      };

      if (c.start == TStart::Arrival) clock.Advance(TfmMain::TimerIntervalMs * 1000);
      const uint64_t start = clock.NowMicros();
      if (c.start == TStart::Arrival) {
        Application::Guard([&] { fm.Timer1Timer(); });
      } else {
        UiTest::Click(fm, fm.btnProgram);
      }
      clock.OnTime = nullptr;
      EXPECT_LE(clock.NowMicros() - start, budgetMicros) << c.name;

      const QString info = UiTest::Info(fm);
      EXPECT_TRUE(info.startsWith(c.errorText ? ErrorShown() : QStringLiteral(" Serial = ")))
          << c.name << ": " << info.toStdString();
      EXPECT_EQ(info.contains(QStringLiteral("programming not confirmed: the mode, data format and PC speed command")),
                c.programmed)
          << c.name << ": " << info.toStdString();
      EXPECT_FALSE(info.contains(QStringLiteral("Updated"))) << c.name << ": " << info.toStdString();
      // The budget ends with the handler.
      EXPECT_FALSE(fm.Protocol().InExchange()) << c.name;
    }
    Application::SetErrorReporter(std::move(previous));
    EXPECT_TRUE(errors.empty()) << c.name;
  }
}
