// The port list and the reason for a port that does not open: the entries
// stay "COM1".."COM9" and say, when dropped down, what each number leads
// to; "Open" unticking itself leaves one line saying why.

#include "Clock.h"
#include "ScriptedComms.h"
#include "UiTestSupport.h"
#include "uComms.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QHelpEvent>
#include <QTextBlock>
#include <QTextCursor>

#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using UiTest::Info;

const QString HelpShown = QStringLiteral(
    "1. Power off Corvatch\n2. Select correct COM port\n3. Check \"Open\"\n4. Connect Corvatch\n\n"
    "Current details will be shown here. If \"Apply Settings on Connect\" is checked the settings will be made as "
    "soon as the Corvatch powers up. Further changes can be made with the \"Program\" button.\n\n"
    "If the COM port is not available or is being used by another application the \"Open\" will not remain "
    "checked.");

class PortListTest : public ::testing::Test {
protected:
  void Show() {
    fm = std::make_unique<TfmMain>(platform, clock);
    ASSERT_TRUE(UiTest::ShowAndWait(*fm));
  }
  QString Line(int index) const { return fm->cbPort->itemData(index, TfmMain::PortLineRole).toString(); }
  QString Tip(int index) const { return fm->cbPort->itemData(index, Qt::ToolTipRole).toString(); }
  // Drops the list down with a click on the closed box.
  void DropDown() {
    UiTest::Click(*fm, fm->cbPort);
    ASSERT_TRUE(QTest::qWaitFor([this] { return fm->cbPort->view()->isVisible(); }, 2000));
  }
  void CloseList() {
    fm->cbPort->hidePopup();
    ASSERT_TRUE(QTest::qWaitFor([this] { return !fm->cbPort->view()->isVisible(); }, 2000));
  }
  // The width the popup's item takes for what it draws.
  int ItemWidth(int index) const {
    QAbstractItemView* view = fm->cbPort->view();
    return view->sizeHintForIndex(view->model()->index(index, 0)).width();
  }

  TManualClock clock{1'000'000};
  TScriptedPlatform platform{clock};
  std::unique_ptr<TfmMain> fm;
};

TEST_F(PortListTest, DroppedDownEntriesShowTheirDevicesAndTheClosedBoxShowsCOMn) {
  platform.Ports = {{1, {"sim", ""}},
                    {2, {"/dev/ttyUSB0", "FT232R USB UART"}},
                    {3, {"/dev/serial/by-id/usb-Prolific_PL2303-if00-port0", "PL2303 Serial Port"}},
                    {4, {"/dev/ttyS1", ""}}};
  Show();
  DropDown();
  EXPECT_GE(platform.Refreshes, 1);

  struct TCase {
    int Index;
    const char* Line;
    const char* Tip;
  };
  const TCase cases[] = {
      {0, "COM1  sim", "COM1: sim"},
      {1, "COM2  ttyUSB0 \u00B7 FT232R USB UART", "COM2: /dev/ttyUSB0"},
      {2, "COM3  usb-Prolific_PL2303-if00-port0 \u00B7 PL2303 Serial Port",
       "COM3: /dev/serial/by-id/usb-Prolific_PL2303-if00-port0"},
      {3, "COM4  ttyS1", "COM4: /dev/ttyS1"},
      {4, "COM5  (no device)", "COM5: no device"},
      {8, "COM9  (no device)", "COM9: no device"},
  };
  ASSERT_EQ(fm->cbPort->count(), 9);
  const QFontMetrics metrics(fm->cbPort->font());
  int widest = 0;
  for (const TCase& c : cases) {
    const int index = c.Index;
    SCOPED_TRACE(c.Line);
    EXPECT_EQ(fm->cbPort->itemText(index), QStringLiteral("COM%1").arg(index + 1));
    EXPECT_EQ(Line(index), QString::fromUtf8(c.Line));
    EXPECT_EQ(Tip(index), QString::fromUtf8(c.Tip));
    EXPECT_EQ(fm->cbPort->itemData(index, Qt::AccessibleDescriptionRole).toString(), QString::fromUtf8(c.Tip));
    // The popup lays its item out for the long line, 14 pixels high.
    EXPECT_GE(ItemWidth(index), metrics.horizontalAdvance(QString::fromUtf8(c.Line)));
    EXPECT_EQ(fm->cbPort->view()->sizeHintForRow(index), TfmMain::ListItemHeight);
    widest = std::max(widest, ItemWidth(index));
  }
  // Dropped down, the list is wide enough for its longest line.
  EXPECT_GE(fm->cbPort->view()->viewport()->width(), widest);
  CloseList();

  // Closed: the design's width and "COMn"; the tooltip and a screen reader
  // name the chosen entry's device.
  EXPECT_EQ(fm->cbPort->width(), 89);
  EXPECT_EQ(fm->cbPort->currentText(), QStringLiteral("COM1"));
  EXPECT_EQ(fm->cbPort->toolTip(), QStringLiteral("COM1: sim"));
  fm->cbPort->setFocus();
  QTest::keyClick(fm->cbPort, Qt::Key_Down);
  EXPECT_EQ(fm->cbPort->currentText(), QStringLiteral("COM2"));
  EXPECT_EQ(fm->cbPort->toolTip(), QStringLiteral("COM2: /dev/ttyUSB0"));
  EXPECT_EQ(QAccessible::queryAccessibleInterface(fm->cbPort)->text(QAccessible::Description),
            QStringLiteral("COM2: /dev/ttyUSB0"));
}

TEST_F(PortListTest, PathsOutsideDevShowWholeAndMappingsThatLeadNowhereSaySo) {
  platform.Ports = {{1, {"/dev/pts/25", ""}},
                    {2, {"/tmp/corvatch-link", "FT232R USB UART"}},
                    {3, {"/dev/ttyUSB9", "", TPortMark::Missing}},
                    {4, {"ttyUSB0", "", TPortMark::Refused}},
                    {5, {"rfc2217://site-host:4000", "network serial port"}},
                    {6, {"/dev/tty", "", TPortMark::Console}}};
  Show();
  DropDown();
  const struct {
    int Index;
    const char* Line;
    const char* Tip;
  } cases[] = {
      {0, "COM1  pts/25", "COM1: /dev/pts/25"},
      {1, "COM2  /tmp/corvatch-link \u00B7 FT232R USB UART", "COM2: /tmp/corvatch-link"},
      {2, "COM3  ttyUSB9 (missing)", "COM3: /dev/ttyUSB9 (missing)"},
      {3, "COM4  ttyUSB0 (refused)", "COM4: ttyUSB0 (refused)"},
      {4, "COM5  rfc2217://site-host:4000 \u00B7 network serial port", "COM5: rfc2217://site-host:4000"},
      {5, "COM6  tty (console)", "COM6: /dev/tty (console)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Line);
    EXPECT_EQ(Line(c.Index), QString::fromUtf8(c.Line));
    EXPECT_EQ(Tip(c.Index), QString::fromUtf8(c.Tip));
  }
  CloseList();
}

// The entries are described when first needed, not at start; the closed
// box still names its device to whoever asks first.
TEST_F(PortListTest, ClosedBoxNamesItsDeviceWhenFirstPointedAtOrFocused) {
  const std::function<void(TfmMain&)> firstAsks[] = {
      [](TfmMain& fm) {
        const QPoint at = fm.cbPort->rect().center();
        QHelpEvent help(QEvent::ToolTip, at, fm.cbPort->mapToGlobal(at));
        QApplication::sendEvent(fm.cbPort, &help);
      },
      [](TfmMain& fm) {
        QTest::keyClick(fm.windowHandle(), Qt::Key_Tab, Qt::ShiftModifier);
        QTest::keyClick(fm.windowHandle(), Qt::Key_Tab, Qt::ShiftModifier);
        QTest::keyClick(fm.windowHandle(), Qt::Key_Tab, Qt::ShiftModifier);
        ASSERT_TRUE(fm.cbPort->hasFocus());
      },
  };
  platform.Ports = {{1, {"/dev/ttyUSB0", "FT232R USB UART"}}};
  for (const auto& ask : firstAsks) {
    fm = std::make_unique<TfmMain>(platform, clock);
    fm->cbSet->setFocus();  // so that showing the window does not focus the list
    ASSERT_TRUE(UiTest::ShowAndWait(*fm));
    fm->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(fm.get()));
    ASSERT_EQ(fm->cbPort->toolTip(), QString());
    ask(*fm);
    EXPECT_EQ(fm->cbPort->toolTip(), QStringLiteral("COM1: /dev/ttyUSB0"));
    EXPECT_EQ(QAccessible::queryAccessibleInterface(fm->cbPort)->text(QAccessible::Description),
              QStringLiteral("COM1: /dev/ttyUSB0"));
  }
}

TEST_F(PortListTest, DroppingTheListDownLooksAgainForDevices) {
  platform.Ports = {{1, {"/dev/ttyUSB0", "FT232R USB UART"}}};
  Show();
  DropDown();
  CloseList();
  ASSERT_EQ(Line(0), QStringLiteral("COM1  ttyUSB0 \u00B7 FT232R USB UART"));
  ASSERT_EQ(Line(1), QStringLiteral("COM2  (no device)"));
  const int refreshes = platform.Refreshes;

  // An adapter is plugged in and the first one pulled out; nothing shows
  // until the list is dropped down.
  platform.Ports = {{2, {"/dev/ttyACM0", "CDC Abstract Control Model serial converter"}}};
  fm->cbPort->setFocus();
  EXPECT_EQ(Line(1), QStringLiteral("COM2  (no device)"));
  DropDown();
  EXPECT_EQ(platform.Refreshes, refreshes + 1);
  EXPECT_EQ(Line(0), QStringLiteral("COM1  (no device)"));
  EXPECT_EQ(Line(1), QStringLiteral("COM2  ttyACM0 \u00B7 CDC Abstract Control Model serial converter"));
  EXPECT_EQ(Tip(1), QStringLiteral("COM2: /dev/ttyACM0"));
  EXPECT_EQ(fm->cbPort->toolTip(), QStringLiteral("COM1: no device")) << "the closed box's tooltip follows";
  EXPECT_GE(fm->cbPort->view()->viewport()->width(), ItemWidth(1)) << "the popup widens for the new line";
  CloseList();
}

// Windows numbers ports up to COM256: the ones above COM9 that are present
// follow the nine, and the entry of an open port stays while it is open.
TEST_F(PortListTest, PortsAboveNineFollowWhilePresentAndAnOpenOneStays) {
  platform.Ports = {{1, {"\\Device\\Serial0", "Communications Port"}},
                    {30, {"\\Device\\VCP3", "USB Serial Port"}},
                    {12, {"COM12", "Port s\u00E9rie USB"}},
                    {15, {}}};
  Show();
  DropDown();
  ASSERT_EQ(fm->cbPort->count(), 11);
  EXPECT_EQ(Line(0), QStringLiteral("COM1  Serial0 \u00B7 Communications Port"));
  EXPECT_EQ(fm->cbPort->itemText(9), QStringLiteral("COM12"));
  EXPECT_EQ(Line(9), QStringLiteral("COM12  Port s\u00E9rie USB"));
  EXPECT_EQ(Tip(9), QStringLiteral("COM12: COM12"));
  EXPECT_EQ(Line(10), QStringLiteral("COM30  VCP3 \u00B7 USB Serial Port"));
  fm->cbPort->setCurrentIndex(9);
  CloseList();
  EXPECT_EQ(fm->SelectedPortNumber(), 12);

  UiTest::ClickCheckBox(*fm, fm->cbOpen);
  ASSERT_TRUE(fm->Port().IsOpen());
  const std::vector<std::string>& log = platform.Line.Log;
  EXPECT_NE(std::find(log.begin(), log.end(), "Open COM12:"), log.end());
  // Both adapters are pulled out while COM12 is open.
  platform.Ports = {};
  fm->cbPortDropDown();
  ASSERT_EQ(fm->cbPort->count(), 10);
  EXPECT_EQ(fm->cbPort->currentText(), QStringLiteral("COM12"));
  EXPECT_EQ(fm->SelectedPortNumber(), 12);
  EXPECT_EQ(fm->Port().PortNumber(), 12);
  EXPECT_EQ(Line(9), QStringLiteral("COM12  (no device)"));
  UiTest::ClickCheckBox(*fm, fm->cbOpen);
}

TEST_F(PortListTest, OpenThatFailsSaysWhyUnderTheHelpAndOnStderr) {
  struct TCase {
    const char* Reason;  // what the platform tells
    const char* Line;    // what the user reads
  };
  const TCase cases[] = {
      {"permission denied: add yourself to the dialout group, then log in again",
       "COM4: permission denied: add yourself to the dialout group, then log in again"},
      {"", "COM4 could not be opened."},
      // What came from outside in a reason shows its controls.
      {"no such device: nothing is at /dev/x\x1b]0;title\a", "COM4: no such device: nothing is at /dev/x^[]0;title^G"},
  };
  Show();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Line);
    fm->Help1Click();
    platform.Line.Present = false;
    platform.OpenFailure = c.Reason;
    fm->cbPort->setCurrentIndex(3);
    UiTest::TStderrCapture err;
    UiTest::ClickCheckBox(*fm, fm->cbOpen);
    EXPECT_FALSE(fm->cbOpen->isChecked());
    EXPECT_FALSE(fm->Port().IsOpen());
    EXPECT_EQ(Info(*fm), HelpShown + QStringLiteral("\n\n") + QString::fromUtf8(c.Line));
    // Scrolled into view: the help alone fills the box.
    const QTextCursor last(fm->memInfo->document()->lastBlock());
    EXPECT_TRUE(fm->memInfo->viewport()->rect().contains(fm->memInfo->cursorRect(last)));
    EXPECT_EQ(err.ToolLines(), std::vector<std::string>{CORVATCH_COMMAND_NAME ": " + std::string(c.Line) + "\n"});
  }

  // A port that opens, and unticking it, add nothing.
  fm->Help1Click();
  platform.Line.Present = true;
  UiTest::TStderrCapture err;
  UiTest::ClickCheckBox(*fm, fm->cbOpen);
  ASSERT_TRUE(fm->Port().IsOpen());
  UiTest::ClickCheckBox(*fm, fm->cbOpen);
  ASSERT_FALSE(fm->Port().IsOpen());
  EXPECT_EQ(Info(*fm), HelpShown);
  EXPECT_TRUE(err.ToolLines().empty());
}

}  // namespace
