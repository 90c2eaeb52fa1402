// The application's error box: its text rule, and an ECommPort from a click
// on "Open" reaching it with the window left as the click left it.

#include "Clock.h"
#include "ScriptedComms.h"
#include "UiTestSupport.h"
#include "uApplication.h"
#include "uComms.h"
#include "uStatusBar.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QMessageBox>
#include <QTimer>

#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>
#include <vector>

namespace {

TEST(ErrorBoxText, AddsAFullStopAfterCharactersThatSortAfterIt) {
  const std::pair<std::string, const char*> cases[] = {
      {"SetCommState error", "SetCommState error."},
      {"Invalid Port Number", "Invalid Port Number."},
      {"", ""},
      {"Done.", "Done."},
      {"Really?", "Really?."},    // '?' sorts after '.'
      {"Stop!", "Stop!"},         // '!' sorts before it
      {"(x)", "(x)"},             // so does ')'
      {"port 3", "port 3."},      // digits sort after it
      {"caf\xE9", "caf\u00E9."},  // so do the high bytes, shown as Windows-1252
  };
  for (const auto& [message, expected] : cases)
    EXPECT_EQ(Application::ErrorBoxText(message), QString::fromUtf8(expected)) << message;
}

class ErrorBoxTest : public ::testing::Test {
protected:
  void SetUp() override {
    FPrevious = Application::SetErrorReporter([this](const QString& caption, const QString& text) {
      Reports.push_back({caption, text});
    });
    ASSERT_TRUE(UiTest::ShowAndWait(fm));
  }
  void TearDown() override { Application::SetErrorReporter(std::move(FPrevious)); }

  std::vector<std::pair<QString, QString>> Reports;
  TScriptedPlatform platform;
  TManualClock clock;
  TfmMain fm{platform, clock};

private:
  Application::TErrorReporter FPrevious;
};

TEST_F(ErrorBoxTest, OpenThatCannotConfigureTheLineReportsAndSaysWhy) {
  platform.Line.FailSetStateFrom = 1;
  UiTest::TStderrCapture err;
  UiTest::ClickCheckBox(fm, fm.cbOpen);

  ASSERT_EQ(Reports.size(), 1u);
  EXPECT_EQ(Reports[0].first, QStringLiteral("Ondrask Corvatch Tool"));
  EXPECT_EQ(Reports[0].second, QStringLiteral("SetCommState error."));
  EXPECT_FALSE(fm.Port().IsOpen());
  // "Open" tells the truth about the port, and why it is closed is said as
  // for any open that failed: under the help text, in the bar, on stderr.
  EXPECT_FALSE(fm.cbOpen->isChecked());
  EXPECT_TRUE(fm.cbPort->isEnabled());
  EXPECT_FALSE(fm.Timer1->isActive());
  EXPECT_FALSE(fm.Connected());
  const QString line = QStringLiteral(
      "COM1: cannot be used as a serial port: it opened, but refused its settings (SetCommState error); is its "
      "device there?");
  EXPECT_TRUE(UiTest::Info(fm).endsWith(QStringLiteral("\n\n") + line)) << UiTest::Info(fm).toStdString();
  EXPECT_EQ(fm.sbStatus->State(), line);
  EXPECT_EQ(err.ToolLines(), std::vector<std::string>{CORVATCH_COMMAND_NAME ": " + line.toStdString() + "\n"});
  // The program goes on: the next click tries again, and says so again.
  UiTest::ClickCheckBox(fm, fm.cbOpen);
  EXPECT_EQ(Reports.size(), 2u);
  EXPECT_FALSE(fm.cbOpen->isChecked());
  EXPECT_TRUE(fm.cbPort->isEnabled());
}

TEST_F(ErrorBoxTest, UntickWhoseReopenFailsLeavesTheTimerRunningUntilTheNextPass) {
  platform.Line.FailSetStateFrom = 2;  // the first open works, the reopen inside SetPortNumber fails
  UiTest::ClickCheckBox(fm, fm.cbOpen);
  ASSERT_TRUE(fm.Port().IsOpen());
  ASSERT_FALSE(fm.cbPort->isEnabled());

  UiTest::ClickCheckBox(fm, fm.cbOpen);
  ASSERT_EQ(Reports.size(), 1u);
  EXPECT_EQ(Reports[0].second, QStringLiteral("SetCommState error."));
  EXPECT_FALSE(fm.Port().IsOpen());
  EXPECT_FALSE(fm.cbOpen->isChecked());
  EXPECT_TRUE(fm.Timer1->isActive());
  EXPECT_FALSE(fm.cbPort->isEnabled());

  // The next pass finds the port closed and stops the timer for good;
  // the port list stays disabled until "Open" is clicked again.
  fm.Timer1Timer();
  EXPECT_FALSE(fm.Timer1->isActive());
  EXPECT_FALSE(fm.cbPort->isEnabled());
}

TEST(ErrorBoxGuard, CatchesEveryKindOfExceptionAndReportsOnce) {
  std::vector<QString> texts;
  auto previous = Application::SetErrorReporter([&](const QString&, const QString& text) { texts.push_back(text); });
  Application::Guard([] { throw ECommPort("No port assigned"); });
  Application::Guard([] { throw 42; });
  Application::Guard([] {});
  Application::SetErrorReporter(std::move(previous));
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], QStringLiteral("No port assigned."));
  EXPECT_FALSE(texts[1].isEmpty());
}

TEST(ErrorBoxGuard, WithoutAReporterShowsAModalStopBoxAndGoesOn) {
  TScriptedPlatform platform;
  platform.Line.FailSetStateFrom = 1;
  TManualClock clock;
  TfmMain fm(platform, clock);
  ASSERT_TRUE(UiTest::ShowAndWait(fm));
  QString caption, text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QMessageBox::StandardButtons buttons;
  QTimer::singleShot(0, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    caption = box->windowTitle();
    text = box->text();
    icon = box->icon();
    buttons = box->standardButtons();
    QAbstractButton* ok = box->button(QMessageBox::Ok);
    QTest::mouseClick(ok->window()->windowHandle(), Qt::LeftButton, Qt::NoModifier,
                      ok->mapTo(ok->window(), ok->rect().center()));
  });
  UiTest::ClickCheckBox(fm, fm.cbOpen);
  EXPECT_EQ(caption, QStringLiteral("Ondrask Corvatch Tool"));
  EXPECT_EQ(text, QStringLiteral("SetCommState error."));
  EXPECT_EQ(icon, QMessageBox::Critical);
  EXPECT_EQ(buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  EXPECT_TRUE(fm.isVisible());
}

}  // namespace
