// What the user reads in the window at its designed size: every state's
// words whole in the status bar without hovering, a half-programmed unit
// marked, the device's codes spelled out, and the closed bar naming the
// chosen port's device.

#include "Clock.h"
#include "ScriptedComms.h"
#include "UiTestSupport.h"
#include "uApplication.h"
#include "uSimPlatform.h"
#include "uStatusBar.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

constexpr int SimPort = 3;

QLabel* StateLabel(const TfmMain& fm) { return fm.sbStatus->findChild<QLabel*>(QStringLiteral("stateText")); }

// The words as the label shows them, without the break marks it may add
// inside a long path.
QString ShownWords(const TfmMain& fm) { return StateLabel(fm)->text().remove(QChar(0x200B)); }

bool SignShown(const TfmMain& fm) {
  const QLabel* sign = fm.sbStatus->findChild<QLabel*>(QStringLiteral("stateWarning"));
  return sign != nullptr && sign->isVisible() && !sign->pixmap().isNull();
}

// The form keeps its designed size and place, and the window is taller by
// just the bar.
void ExpectFormKeptItsSize(TfmMain& fm) {
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return fm.centralWidget()->size() == QSize(TfmMain::ClientWidth, TfmMain::ClientHeight) &&
               fm.sbStatus->geometry().top() == fm.centralWidget()->geometry().bottom() + 1;
      },
      2000))
      << "client " << fm.centralWidget()->width() << "x" << fm.centralWidget()->height();
  EXPECT_EQ(fm.width(), TfmMain::ClientWidth);
  EXPECT_EQ(fm.height(), fm.MainMenu1->height() + TfmMain::ClientHeight + fm.sbStatus->height());
  EXPECT_EQ(fm.memInfo->geometry(), QRect(8, 40, 273, 169));
  EXPECT_EQ(fm.btnProgram->geometry(), QRect(80, 368, 75, 25));
}

// The bar's words fit its label as the font wraps them, clear of the lamps.
void ExpectWordsWhole(TfmMain& fm, const QString& words) {
  const QLabel* label = StateLabel(fm);
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(fm.sbStatus->State(), words);
  EXPECT_EQ(ShownWords(fm), words) << "cut short";
  EXPECT_EQ(label->toolTip(), QString()) << "the words should need no tooltip";
  const QRect room = label->contentsRect();
  const QRect wrapped =
      QFontMetrics(label->font()).boundingRect(QRect(0, 0, room.width(), 1 << 20), Qt::TextWordWrap, label->text());
  EXPECT_LE(wrapped.width(), room.width());
  EXPECT_LE(wrapped.height(), room.height());
  EXPECT_TRUE(fm.sbStatus->rect().contains(label->geometry()));
  for (const char* lamp : {"lampCTS", "lampDSR"}) {
    const QWidget* l = fm.sbStatus->findChild<QWidget*>(QString::fromLatin1(lamp));
    ASSERT_NE(l, nullptr);
    EXPECT_LT(label->geometry().right(), l->geometry().left()) << lamp;
  }
}

class StatusBarWindowTest : public ::testing::Test {
protected:
  void SetUp() override {
    platform.Attach(SimPort, sim);
    fm = std::make_unique<TfmMain>(platform, clock);
    ASSERT_TRUE(UiTest::ShowAndWait(*fm));
  }
  void TearDown() override {
    fm.reset();
    EXPECT_TRUE(errors.Errors.empty()) << errors.First();
  }
  void OpenSimPort() {
    UiTest::ChooseByKeys(fm->cbPort, SimPort - 1);
    UiTest::ClickCheckBox(*fm, fm->cbOpen);
    ASSERT_TRUE(fm->Port().IsOpen());
  }
  void Pass() {
    ASSERT_TRUE(fm->Timer1->isActive());
    clock.Advance(TfmMain::TimerIntervalMs * 1000);
    Application::Guard([this] { fm->Timer1Timer(); });
  }

  UiTest::TErrorCapture errors;
  TManualClock clock{5'000'000'000};
  TSimPlatform platform{clock};
  std::shared_ptr<TCorvatchSim> sim = std::make_shared<TCorvatchSim>(clock);
  std::unique_ptr<TfmMain> fm;
};

// The longest words of each state the window says, each set on the bar of
// the window at its designed size: shown whole, the form unmoved, and back
// to the bar's two lines after.
TEST_F(StatusBarWindowTest, EveryStateReadsWholeAtTheDesignedSize) {
  using TStep = TDeviceProtocol::TProgramStep;
  const auto said = [](TLinkState link, std::string detail = {}, TStep step = TStep::None) {
    TMonitorState state;
    state.State = link;
    state.Detail = std::move(detail);
    state.Unconfirmed = step;
    state.PortOpen = link != TLinkState::PortClosed;
    state.LinesKnown = true;
    QString text = QString::fromStdString(LinkStateText(state));
    text[0] = text[0].toUpper();
    return text;
  };
  const std::string hungUp = "the device hung up (unplugged, powered off, or its other end closed)";
  const QString cases[] = {
      QStringLiteral("Port closed: COM3 is ttyUSB0 \u00B7 FT232R USB UART"),
      QStringLiteral("Port closed: COM12 is usb-Prolific_Technology_Inc._USB-Serial_Controller_D-if00-port0 \u00B7 "
                     "PL2303 Serial Port"),
      QStringLiteral("Port closed: COM2 is ttyACM0 \u00B7 CDC Abstract Control Model serial converter"),
      QStringLiteral("Port closed: COM7 is rfc2217://terminal-server.example.net:4001 \u00B7 network serial port"),
      said(TLinkState::Connecting, "terminal-server.example.net:4001"),
      said(TLinkState::Waiting),
      said(TLinkState::Asking),
      said(TLinkState::Present, "19N8"),
      said(TLinkState::NoReply),
      said(TLinkState::Programming),
      said(TLinkState::NotConfirmed, {}, TStep::Command),
      said(TLinkState::Waiting, {}, TStep::Command),
      said(TLinkState::LinkLost, hungUp),
      said(TLinkState::LinkLost, hungUp, TStep::Command),
      said(TLinkState::LinkLost,
           "connection lost: no answer to the telnet negotiation from "
           "terminal-server.example.net:4001 within 5 seconds"),
      said(TLinkState::PortAbsent, "/dev/ttyUSB0 is not there (is the adapter plugged in?)"),
      said(TLinkState::OpenFailed,
           "COM3: permission denied: /dev/ttyUSB0 belongs to the group dialout; add yourself "
           "to it (sudo adduser $USER dialout) and log in again"),
  };
  ExpectFormKeptItsSize(*fm);
  const int twoLines = fm->sbStatus->height();
  EXPECT_GE(twoLines, 2 * StateLabel(*fm)->fontMetrics().lineSpacing());
  for (const QString& words : cases) {
    SCOPED_TRACE(words.toStdString());
    fm->sbStatus->SetState(words);
    ExpectWordsWhole(*fm, words);
    ExpectFormKeptItsSize(*fm);
  }
  fm->sbStatus->SetState(QStringLiteral("Port closed"));
  ExpectFormKeptItsSize(*fm);
  EXPECT_EQ(fm->sbStatus->height(), twoLines) << "the bar goes back to two lines";
}

// The two states of a unit whose programming was not confirmed carry the
// warning sign beside their words (and the link lost that keeps saying it);
// no other state does.
TEST_F(StatusBarWindowTest, HalfProgrammedUnitIsMarkedAndNothingElse) {
  EXPECT_FALSE(fm->sbStatus->Warned());
  EXPECT_FALSE(SignShown(*fm));
  OpenSimPort();
  Pass();
  ASSERT_TRUE(fm->btnProgram->isEnabled());
  EXPECT_TRUE(fm->sbStatus->State().startsWith(QStringLiteral("Device present")));
  EXPECT_FALSE(SignShown(*fm));

  sim->Faults.RateStuck = true;
  UiTest::ChooseByKeys(fm->cbPBXspeed, 1);
  UiTest::Click(*fm, fm->btnProgram);
  const QString notConfirmed = QStringLiteral("Programming not confirmed: the data speed");
  EXPECT_EQ(fm->sbStatus->State(), notConfirmed);
  EXPECT_TRUE(fm->sbStatus->Warned());
  EXPECT_TRUE(SignShown(*fm));
  ExpectWordsWhole(*fm, notConfirmed);
  ExpectFormKeptItsSize(*fm);

  sim->SetPlugged(false);
  Pass();
  const QString gone = QStringLiteral("Device gone: programming was not confirmed (the data speed)");
  EXPECT_EQ(fm->sbStatus->State(), gone);
  EXPECT_TRUE(SignShown(*fm));
  ExpectWordsWhole(*fm, gone);

  // The next arrival starts afresh.
  sim->Faults = {};
  sim->SetPlugged(true);
  Pass();
  EXPECT_TRUE(fm->sbStatus->State().startsWith(QStringLiteral("Device present")));
  EXPECT_FALSE(fm->sbStatus->Warned());
  EXPECT_FALSE(SignShown(*fm));
  sim->SetPowered(false);
  Pass();
  EXPECT_TRUE(fm->sbStatus->State().startsWith(QStringLiteral("Waiting for the Corvatch")));
  EXPECT_FALSE(SignShown(*fm));
  UiTest::ClickCheckBox(*fm, fm->cbOpen);
  EXPECT_TRUE(fm->sbStatus->State().startsWith(QStringLiteral("Port closed")));
  EXPECT_FALSE(SignShown(*fm));
  ExpectFormKeptItsSize(*fm);
}

// The device's data settings code in words: in the bar while it is
// present, and in the details' tooltip, the details' lines as they were.
TEST_F(StatusBarWindowTest, CodesAreSpelledInTheBarAndTheDetailsTooltip) {
  sim->RateIndex = 6;    // "3"
  sim->ParityIndex = 5;  // "O7"
  sim->PCSpeed = '5';    // 57600
  OpenSimPort();
  Pass();
  const QString details = UiTest::Info(*fm);
  EXPECT_TRUE(details.contains(QStringLiteral("\n   Data = 3O7"))) << details.toStdString();
  EXPECT_TRUE(details.contains(QStringLiteral("\n     PC = 57600\n"))) << details.toStdString();
  EXPECT_EQ(fm->sbStatus->State(), QStringLiteral("Device present: 300 baud, 7 data bits, odd parity"));
  EXPECT_EQ(fm->memInfo->toolTip(), QStringLiteral("Data = 3O7: the data port at 300 baud, 7 data bits, odd parity\n"
                                                   "PC = 57600: the PC port at 57600 baud"));

  // Programmed: the bar says what the device now holds.
  UiTest::ChooseByKeys(fm->cbPBXspeed, 1);   // 9600
  UiTest::ChooseByKeys(fm->cbPBXparity, 4);  // 7E
  UiTest::Click(*fm, fm->btnProgram);
  EXPECT_EQ(fm->sbStatus->State(), QStringLiteral("Device present: 9600 baud, 7 data bits, even parity"));
  EXPECT_TRUE(fm->memInfo->toolTip().startsWith(QStringLiteral("Data = 96E7: the data port at 9600 baud")));

  // The tooltip goes with the details.
  sim->SetPlugged(false);
  Pass();
  EXPECT_EQ(UiTest::Info(*fm), QString());
  EXPECT_EQ(fm->memInfo->toolTip(), QString());
}

// Closed, the bar names the chosen entry's device as the dropped-down list
// does, and follows the choice.
TEST(StatusBarClosedPortTest, ClosedBarNamesTheChosenDeviceAndFollowsTheList) {
  TManualClock clock{1'000'000};
  TScriptedPlatform platform{clock};
  platform.Ports = {{1, {"/dev/ttyUSB0", "FT232R USB UART"}},
                    {3, {"/dev/serial/by-id/usb-Prolific_PL2303-if00-port0", "PL2303 Serial Port"}},
                    {4, {"/dev/ttyUSB9", "", TPortMark::Missing}}};
  TfmMain fm(platform, clock);
  ASSERT_TRUE(UiTest::ShowAndWait(fm));
  EXPECT_EQ(fm.sbStatus->State(), QStringLiteral("Port closed: COM1 is ttyUSB0 \u00B7 FT232R USB UART"));
  ExpectWordsWhole(fm, fm.sbStatus->State());

  const struct {
    int Index;
    const char* Words;
  } cases[] = {
      {1, "Port closed: COM2 (no device)"},
      {2, "Port closed: COM3 is usb-Prolific_PL2303-if00-port0 \u00B7 PL2303 Serial Port"},
      {3, "Port closed: COM4 is ttyUSB9 (missing)"},
      {0, "Port closed: COM1 is ttyUSB0 \u00B7 FT232R USB UART"},
  };
  fm.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&fm));
  fm.cbPort->setFocus();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Words);
    while (fm.cbPort->currentIndex() < c.Index) QTest::keyClick(fm.cbPort, Qt::Key_Down);
    while (fm.cbPort->currentIndex() > c.Index) QTest::keyClick(fm.cbPort, Qt::Key_Up);
    EXPECT_EQ(fm.sbStatus->State(), QString::fromUtf8(c.Words));
    ExpectWordsWhole(fm, QString::fromUtf8(c.Words));
    // The same naming as the dropped-down entry.
    const QString line = fm.cbPort->itemData(c.Index, TfmMain::PortLineRole).toString();
    QString fromList = QStringLiteral("Port closed: ") + line;
    fromList.replace(QStringLiteral("  ("), QStringLiteral(" (")).replace(QStringLiteral("  "), QStringLiteral(" is "));
    EXPECT_EQ(fm.sbStatus->State(), fromList);
  }
  ExpectFormKeptItsSize(fm);
}

}  // namespace
