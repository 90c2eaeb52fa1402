// The real main window, driven as a user would drive it, against the
// simulated device on a manual clock. A monitor pass is Timer1's handler,
// called while Timer1 is enabled, after its 250 ms have passed.

#include "HookClock.h"
#include "ScriptedComms.h"
#include "UiTestSupport.h"
#include "uApplication.h"
#include "uComms.h"
#include "uSimPlatform.h"
#include "uStatusBar.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QElapsedTimer>
#include <QEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using UiTest::Info;

const QString DefaultDetails = QStringLiteral(
    " Serial = CV-40217\n"
    "Version = 3.12\n"
    "     PC = 19200\n"
    "   Mode = Hardware Flow\n"
    "   Data = 19N8");

// The texts as the user must read them, written out here rather than taken
// from the program, so that a slip in either shows.
const char* const HelpText =
    "1. Power off Corvatch\r\n2. Select correct COM port\r\n3. Check \"Open\"\r\n4. Connect Corvatch\r\n\r\n"
    "Current details will be shown here. If \"Apply Settings on Connect\" is checked the settings will be made as "
    "soon as the Corvatch powers up. Further changes can be made with the \"Program\" button.\r\n\r\n"
    "If the COM port is not available or is being used by another application the \"Open\" will not remain "
    "checked.";
const char* const ErrorText =
    "*** ERROR ***\r\n\r\n> Is this the right COM port?\r\n\r\n> Was the Corvatch unpowered before being plugged in?";

// The box shows CR LF as one line break.
QString Shown(const char* text) {
  return QString::fromLatin1(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}
QString HelpShown() { return Shown(HelpText); }
QString ErrorShown() { return Shown(ErrorText); }

// Bytes the line holds from AtMicros on, until read or purged.
struct TGarbage {
  std::string Bytes;
  uint64_t AtMicros = 0;
};

// The simulated device's port with a driver receive queue in front of it
// that can hold bytes of its own: line garbage that arrives at a set time,
// read before anything the device sends, dropped by a purge of the
// receive side.
class TGarbleDevice final : public TDeviceRelay {
public:
  TGarbleDevice(std::unique_ptr<TCommDevice> inner, TClock& clock, TGarbage& garbage)
      : TDeviceRelay(std::move(inner)), FClock(clock), G(garbage) {}
  bool Purge(uint32_t flags) override {
    if ((flags & CommBits::PurgeRxClear) && Arrived()) G.Bytes.clear();
    return Inner().Purge(flags);
  }
  bool ClearError(uint32_t& errors, TComStat& stat) override {
    const bool ok = Inner().ClearError(errors, stat);
    if (Arrived()) stat.cbInQue += static_cast<uint32_t>(G.Bytes.size());
    return ok;
  }
  TIoStatus Read(uint8_t* b, uint32_t n, uint32_t& read, TCommEvent& done) override {
    uint32_t own = 0;
    if (Arrived()) {
      own = static_cast<uint32_t>(G.Bytes.copy(reinterpret_cast<char*>(b), n));
      G.Bytes.erase(0, own);
    }
    const TIoStatus status = Inner().Read(b + own, n - own, read, done);
    read += own;
    return status;
  }
  void WaitForInput(uint32_t ms) override {
    if (!Arrived() || G.Bytes.empty()) Inner().WaitForInput(ms);
  }

private:
  bool Arrived() { return FClock.NowMicros() >= G.AtMicros; }
  TClock& FClock;
  TGarbage& G;
};

// Notes what a widget shows whenever it is painted.
class TPaintLog final : public QObject {
public:
  TPaintLog(QWidget* widget, std::function<QString()> shown) : FShown(std::move(shown)) {
    widget->installEventFilter(this);
  }
  // memInfo's text, whenever its viewport is painted.
  explicit TPaintLog(QPlainTextEdit* box) : TPaintLog(box->viewport(), [box] { return box->toPlainText(); }) {}
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) Painted.push_back(FShown());
    return false;
  }
  std::vector<QString> Painted;

private:
  std::function<QString()> FShown;
};

// Counts the paints of a window and everything in it, once Qt has done
// the repaints it was asked for.
class TPaintCount final : public QObject {
public:
  explicit TPaintCount(QWidget& window) : FWindow(window) {
    Flush();
    qApp->installEventFilter(this);
  }
  ~TPaintCount() override { qApp->removeEventFilter(this); }
  int Count() {
    Flush();
    return FCount;
  }
  bool eventFilter(QObject* object, QEvent* event) override {
    if (event->type() == QEvent::Paint && object->isWidgetType()) {
      auto* widget = static_cast<QWidget*>(object);
      if (widget == &FWindow || FWindow.isAncestorOf(widget)) {
        ++FCount;
        FPainted += (FPainted.empty() ? "" : " ") + (widget->objectName().isEmpty()
                                                         ? std::string(widget->metaObject()->className())
                                                         : widget->objectName().toStdString());
      }
    }
    return false;
  }
  // The widgets painted, in order, for a failure's message.
  const std::string& Painted() const { return FPainted; }
  // Waits, up to 5 s of real time, until the window has painted nothing for
  // 150 ms. A style may animate a change over real time (Windows' own
  // fades a check box's tick in over a few hundred milliseconds), while
  // the passes of these tests take none: such a fade is let run out first.
  static void UntilStill(QWidget& window) {
    QElapsedTimer waited;
    waited.start();
    for (int still = 0; still < 3 && waited.elapsed() < 5000;) {
      TPaintCount paints(window);
      QTest::qWait(50);
      still = paints.Count() == 0 ? still + 1 : 0;
    }
  }

private:
  static void Flush() {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }
  QWidget& FWindow;
  int FCount = 0;
  std::string FPainted;
};

class MainWindowTest : public ::testing::Test {
protected:
  static constexpr int SimPort = 3;

  void SetUp() override {
    platform.Attach(SimPort, sim);
    fm = std::make_unique<TfmMain>(line, clock);
    ASSERT_TRUE(UiTest::ShowAndWait(*fm));
  }
  void TearDown() override {
    fm.reset();
    EXPECT_TRUE(errors.Errors.empty()) << errors.First();
    EXPECT_EQ(QApplication::overrideCursor(), nullptr) << "the hourglass was left on";
  }

  static void Choose(QComboBox* list, int index) { UiTest::ChooseByKeys(list, index); }
  void OpenSimPort() {
    Choose(fm->cbPort, SimPort - 1);
    UiTest::ClickCheckBox(*fm, fm->cbOpen);
    ASSERT_TRUE(fm->Port().IsOpen());
  }
  // One pass of the monitor, 250 ms after the previous one ended.
  void Pass() {
    ASSERT_TRUE(fm->Timer1->isActive()) << "no pass runs while Timer1 is disabled";
    clock.Advance(TfmMain::TimerIntervalMs * 1000);
    FPassStart = clock.NowMicros();
    Application::Guard([this] { fm->Timer1Timer(); });
  }
  // The commands the device received, in order.
  std::vector<std::string> Commands() const {
    std::vector<std::string> texts;
    for (const auto& c : sim->Commands()) texts.push_back(c.Text);
    return texts;
  }
  QString Arrive() {
    OpenSimPort();
    Pass();
    return Info(*fm);
  }

  UiTest::TErrorCapture errors;
  THookClock clock{5'000'000'000};
  TSimPlatform platform{clock};
  TGarbage garbage;
  TRelayPlatform line{platform, [this](std::unique_ptr<TCommDevice> device) -> std::unique_ptr<TCommDevice> {
                        return std::make_unique<TGarbleDevice>(std::move(device), clock, garbage);
                      }};
  std::shared_ptr<TCorvatchSim> sim = std::make_shared<TCorvatchSim>(clock);
  std::unique_ptr<TfmMain> fm;
  uint64_t FPassStart = 0;
};

TEST_F(MainWindowTest, LayoutNamesFontsAndKeyboardOrder) {
  EXPECT_EQ(fm->windowTitle(), QStringLiteral("Corvatch Tool"));
  EXPECT_EQ(fm->centralWidget()->size(), QSize(TfmMain::ClientWidth, TfmMain::ClientHeight));
  for (const char* name : {"cbPort", "cbOpen", "memInfo", "cbSet", "cbMode", "cbPCspeed", "cbPBXspeed", "cbPBXparity",
                           "cbASCIIBin", "btnProgram", "Label1", "Label2", "Label3", "Label4", "Label5"})
    EXPECT_NE(fm->findChild<QWidget*>(QString::fromLatin1(name)), nullptr) << name;
  for (const char* name : {"Timer1", "MainMenu1", "Exit1", "Help1", "About1"})
    EXPECT_NE(fm->findChild<QObject*>(QString::fromLatin1(name)), nullptr) << name;

  EXPECT_EQ(fm->memInfo->geometry(), QRect(8, 40, 273, 169));
  EXPECT_EQ(fm->btnProgram->geometry(), QRect(80, 368, 75, 25));
  EXPECT_EQ(fm->cbPBXparity->geometry(), QRect(80, 312, 145, 22));
  // The status bar is under the form, and the window taller by just the bar.
  ASSERT_EQ(fm->statusBar(), fm->sbStatus);
  EXPECT_TRUE(fm->sbStatus->isVisible());
  EXPECT_EQ(fm->sbStatus->geometry().top(), fm->centralWidget()->geometry().bottom() + 1);
  EXPECT_EQ(fm->height(), fm->MainMenu1->height() + TfmMain::ClientHeight + fm->sbStatus->height());
  // Controls keep their places when the window is resized.
  fm->resize(600, 700);
  QTest::qWait(0);
  EXPECT_EQ(fm->memInfo->geometry(), QRect(8, 40, 273, 169));

  // The details line up on "=": the box's face must be fixed-pitch.
  const QFontMetrics info(fm->memInfo->font());
  EXPECT_EQ(info.horizontalAdvance(QLatin1Char('i')), info.horizontalAdvance(QLatin1Char('W')));
  EXPECT_EQ(fm->memInfo->font().pixelSize(), 13);
  EXPECT_EQ(fm->font().pixelSize(), 12);

  // Labels end at x = 75, send their accelerator to the list beside them,
  // and name it for a screen reader.
  const std::pair<QLabel*, QComboBox*> pairs[] = {{fm->Label1, fm->cbMode},
                                                  {fm->Label2, fm->cbPCspeed},
                                                  {fm->Label3, fm->cbPBXspeed},
                                                  {fm->Label4, fm->cbPBXparity},
                                                  {fm->Label5, fm->cbASCIIBin}};
  for (const auto& [label, list] : pairs) {
    EXPECT_EQ(label->geometry().right() + 1, 75) << label->objectName().toStdString();
    EXPECT_GE(label->geometry().left(), 4) << label->objectName().toStdString();
    EXPECT_EQ(label->buddy(), list);
    EXPECT_FALSE(list->isEditable());
    EXPECT_EQ(list->view()->sizeHintForRow(0), TfmMain::ListItemHeight);
    // A screen reader hears the list's current item, labelled by the label
    // (Qt names a list by its label on Windows, by its item elsewhere).
    QAccessibleInterface* access = QAccessible::queryAccessibleInterface(list);
    const QString name = access->text(QAccessible::Name);
    EXPECT_TRUE(name == list->currentText() || name == QString(label->text()).remove(QLatin1Char('&')))
        << name.toStdString();
    EXPECT_EQ(access->text(QAccessible::Value), list->currentText());
    const auto labels = access->relations(QAccessible::Label);
    ASSERT_EQ(labels.size(), 1);
    EXPECT_EQ(labels[0].first->object(), label);
  }

  // Tab visits the controls in the layout's order, and wraps.
  const std::vector<QWidget*> order{fm->cbPort,    fm->cbOpen,     fm->memInfo,     fm->cbSet,      fm->cbMode,
                                    fm->cbPCspeed, fm->cbPBXspeed, fm->cbPBXparity, fm->cbASCIIBin, fm->cbPort};
  fm->btnProgram->setEnabled(true);  // a disabled button is skipped; check the full chain
  fm->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(fm.get()));
  fm->cbPort->setFocus();
  for (size_t i = 1; i < order.size(); ++i) {
    QTest::keyClick(fm->windowHandle(), Qt::Key_Tab);
    QWidget* expected = i + 1 == order.size() ? static_cast<QWidget*>(fm->btnProgram) : order[i];
    EXPECT_EQ(QApplication::focusWidget(), expected) << "tab " << i;
  }
  fm->btnProgram->setEnabled(false);

  // Alt+D reaches the data speed list; the arrow keys change it.
  QTest::keyClick(fm->windowHandle(), Qt::Key_D, Qt::AltModifier);
  EXPECT_EQ(QApplication::focusWidget(), fm->cbPBXspeed);
  QTest::keyClick(fm->windowHandle(), Qt::Key_Down);
  EXPECT_EQ(fm->cbPBXspeed->currentText(), QStringLiteral("9600"));
  // Alt+O ticks "Open" (a check box acts a moment after its accelerator).
  Choose(fm->cbPort, SimPort - 1);
  QTest::keyClick(fm->windowHandle(), Qt::Key_O, Qt::AltModifier);
  EXPECT_TRUE(QTest::qWaitFor([&] { return fm->Port().IsOpen(); }, 2000));
  EXPECT_TRUE(fm->cbOpen->isChecked());
  // The device's arrival is handled at the timer's next tick: its details
  // would replace the help below if they came after it.
  EXPECT_TRUE(QTest::qWaitFor([&] { return fm->Connected(); }, 10000));

  // Alt alone reaches the menu bar, whose "Help" has no accelerator of its own.
  fm->memInfo->clear();
  QTest::keyClick(fm->windowHandle(), Qt::Key_Alt);
  QTest::keyClick(fm->windowHandle(), Qt::Key_Right);
  EXPECT_EQ(fm->MainMenu1->activeAction(), fm->Help1);
  QTest::keyClick(fm->windowHandle(), Qt::Key_Return);
  EXPECT_EQ(Info(*fm), HelpShown());
}

TEST_F(MainWindowTest, StartStateShowsTheHelpAndTheDefaults) {
  EXPECT_EQ(Info(*fm), HelpShown());
  EXPECT_EQ(fm->cbPort->currentText(), QStringLiteral("COM1"));
  EXPECT_EQ(fm->cbPort->count(), 9);
  EXPECT_EQ(fm->cbMode->currentText(), QStringLiteral("Hardware Flow"));
  EXPECT_EQ(fm->cbPCspeed->currentText(), QStringLiteral("19200"));
  EXPECT_EQ(fm->cbPBXspeed->currentText(), QStringLiteral("19200"));
  EXPECT_EQ(fm->cbPBXparity->currentText(), QStringLiteral("8N"));
  EXPECT_EQ(fm->cbASCIIBin->currentText(), QStringLiteral("Binary"));
  EXPECT_FALSE(fm->cbOpen->isChecked());
  EXPECT_FALSE(fm->cbSet->isChecked());
  EXPECT_FALSE(fm->btnProgram->isEnabled());
  EXPECT_FALSE(fm->Timer1->isActive());
  EXPECT_EQ(fm->Timer1->interval(), 250);
  EXPECT_FALSE(fm->Port().IsOpen());
}

TEST_F(MainWindowTest, OpenConfiguresTheChosenPortAndLocksTheListUntilUnticked) {
  // Whatever the port held before, the click sets no parity and 8 bits.
  fm->Port().FParity = 'E';
  fm->Port().FDataBits = 7;
  OpenSimPort();
  EXPECT_EQ(fm->Port().PortName(), "COM3:");
  const TCommState& line = sim->LineState();
  EXPECT_EQ(line.BaudRate, 19200u);
  EXPECT_EQ(line.ByteSize, 8);
  EXPECT_EQ(line.Parity, CommBits::NoParity);
  EXPECT_EQ(line.StopBits, CommBits::OneStopBit);
  EXPECT_TRUE(sim->HostRts());
  EXPECT_TRUE(sim->HostDtr());
  EXPECT_TRUE(fm->cbOpen->isChecked());
  EXPECT_FALSE(fm->cbPort->isEnabled());
  EXPECT_TRUE(fm->Timer1->isActive());

  UiTest::ClickCheckBox(*fm, fm->cbOpen);
  EXPECT_FALSE(fm->Port().IsOpen());
  EXPECT_FALSE(sim->HostRts());
  EXPECT_FALSE(sim->HostDtr());
  EXPECT_TRUE(fm->cbPort->isEnabled());
  EXPECT_FALSE(fm->Timer1->isActive());
}

TEST_F(MainWindowTest, PortThatCannotBeOpenedUnticksTheBoxWithoutAMessageBox) {
  // COM1 has nothing behind it; COM3 is held by somebody else.
  auto holder = OpenSimDevice(sim, clock);
  ASSERT_NE(holder, nullptr);
  for (int index : {0, SimPort - 1}) {
    Choose(fm->cbPort, index);
    UiTest::ClickCheckBox(*fm, fm->cbOpen);
    EXPECT_FALSE(fm->cbOpen->isChecked()) << index;
    EXPECT_TRUE(fm->cbPort->isEnabled()) << index;
    EXPECT_FALSE(fm->Timer1->isActive()) << index;
    EXPECT_FALSE(fm->Port().IsOpen()) << index;
  }
  // Only the line that says so, under the help.
  EXPECT_EQ(Info(*fm), HelpShown() + QStringLiteral("\n\nCOM3 could not be opened."));
}

TEST_F(MainWindowTest, AbsentDeviceKeepsClearingAndProgramDisabled) {
  // Unpowered, or with only one of its two lines up: absent either way.
  const std::pair<bool, bool> lines[] = {{true, false}, {false, true}};
  sim->SetPowered(false);
  OpenSimPort();
  Pass();
  EXPECT_EQ(Info(*fm), QString());
  UiTest::ClickMenuBar(*fm, fm->Help1);
  EXPECT_EQ(Info(*fm), HelpShown());
  Pass();
  EXPECT_EQ(Info(*fm), QString());
  sim->SetPowered(true);
  for (const auto& [cts, dsr] : lines) {
    sim->SetLines(cts, dsr);
    Pass();
    EXPECT_EQ(Info(*fm), QString());
    EXPECT_FALSE(fm->btnProgram->isEnabled());
    EXPECT_FALSE(fm->Connected());
  }
  EXPECT_TRUE(Commands().empty());
  EXPECT_TRUE(fm->Timer1->isActive());
}

TEST_F(MainWindowTest, ArrivalQueriesAfter750msShowsDetailsOnceAndDepartureClears) {
  EXPECT_EQ(Arrive(), DefaultDetails);
  ASSERT_EQ(Commands(), std::vector<std::string>{"KVOT"});
  const uint64_t queryAt = sim->Commands()[0].Micros;
  // The query's last byte is on the line 750 ms plus four byte times after the pass began.
  EXPECT_GE(queryAt - FPassStart, 750'000u);
  EXPECT_LT(queryAt - FPassStart, 755'000u);
  EXPECT_TRUE(fm->btnProgram->isEnabled());
  EXPECT_TRUE(fm->Connected());
  EXPECT_TRUE(fm->Timer1->isActive());

  // "Help" stays up while the device is there; nothing is asked again.
  UiTest::ClickMenuBar(*fm, fm->Help1);
  Pass();
  Pass();
  EXPECT_EQ(Info(*fm), HelpShown());
  EXPECT_EQ(Commands().size(), 1u);

  // Departure: cleared, "Program" off; the return is a new arrival.
  sim->SetPlugged(false);
  Pass();
  EXPECT_EQ(Info(*fm), QString());
  EXPECT_FALSE(fm->btnProgram->isEnabled());
  EXPECT_FALSE(fm->Connected());
  sim->SetPlugged(true);
  Pass();
  EXPECT_EQ(Info(*fm), DefaultDetails);
  EXPECT_EQ(Commands(), (std::vector<std::string>{"KVOT", "KVOT"}));
}

TEST_F(MainWindowTest, ApplySettingsOnConnectProgramsAndConfirms) {
  UiTest::ClickCheckBox(*fm, fm->cbSet);
  Choose(fm->cbMode, 3);       // Ymodem
  Choose(fm->cbASCIIBin, 1);   // ASCII only
  Choose(fm->cbPCspeed, 0);    // 57600
  Choose(fm->cbPBXspeed, 5);   // 600
  Choose(fm->cbPBXparity, 4);  // 7E
  const QString shown = Arrive();
  EXPECT_EQ(Commands().front(), "KVOT");
  EXPECT_EQ(Commands().at(1), "YA5");
  EXPECT_EQ(sim->DataSettings(), "6E7");
  EXPECT_EQ(shown,
            QStringLiteral(" Serial = CV-40217\nVersion = 3.12\n     PC = 57600\n   Mode = Ymodem\n   Data = 6E7\n\n"
                           "--- Updated CV-40217 ---"));
  EXPECT_TRUE(fm->btnProgram->isEnabled());
}

TEST_F(MainWindowTest, FailedQueryShowsTheErrorTextAndIsNotRepeated) {
  // A silent device; and noise gathered while it powers up, which stops
  // the write of the query itself.
  for (bool noise : {false, true}) {
    SCOPED_TRACE(noise ? "noise at power-up" : "silent device");
    sim->Faults = {};
    sim->Faults.Silent = !noise;
    sim->Faults.NoiseAtPowerUp = noise;
    sim->SetPowered(false);
    sim->ClearLog();
    OpenSimPort();
    Pass();
    sim->SetPowered(true);
    Pass();
    EXPECT_EQ(Info(*fm), ErrorShown());
    EXPECT_EQ(fm->sbStatus->State(), QStringLiteral("No complete reply"));
    EXPECT_GE(clock.NowMicros() - FPassStart, 750'000u + 2'000'000u);
    EXPECT_TRUE(fm->btnProgram->isEnabled());
    EXPECT_TRUE(fm->Connected());
    EXPECT_EQ(sim->ReceivedBytes(), noise ? "" : "KVOT");
    Pass();
    EXPECT_EQ(sim->ReceivedBytes(), noise ? "" : "KVOT") << "no second query";
    EXPECT_EQ(Info(*fm), ErrorShown());
    UiTest::ClickCheckBox(*fm, fm->cbOpen);  // close for the next case
  }
}

TEST_F(MainWindowTest, OpenAgainHandlesANewArrival) {
  Arrive();
  UiTest::ClickCheckBox(*fm, fm->cbOpen);
  EXPECT_FALSE(fm->Connected());
  UiTest::ClickCheckBox(*fm, fm->cbOpen);
  Pass();
  EXPECT_EQ(Commands(), (std::vector<std::string>{"KVOT", "KVOT"}));
  EXPECT_EQ(Info(*fm), DefaultDetails);
}

TEST_F(MainWindowTest, ProgramButtonConfirmsOnlyWhenTheDeviceAnswers) {
  Arrive();
  Choose(fm->cbPBXparity, 1);  // 8E
  // While the device is being programmed the box says so and the hourglass shows.
  std::set<QString> seen;
  bool hourglass = true;
  const size_t sentBefore = sim->ReceivedBytes().size();
  clock.OnTime = [&] {
    if (sim->ReceivedBytes().size() == sentBefore) return;  // not yet programming
    seen.insert(Info(*fm));
    hourglass = hourglass && QApplication::overrideCursor() != nullptr &&
                QApplication::overrideCursor()->shape() == Qt::WaitCursor;
  };
  UiTest::Click(*fm, fm->btnProgram);
  clock.OnTime = nullptr;
  EXPECT_EQ(seen, std::set<QString>{QStringLiteral("Please wait...")});
  EXPECT_TRUE(hourglass);
  EXPECT_EQ(sim->DataSettings(), "19E8");
  EXPECT_TRUE(Info(*fm).endsWith(QStringLiteral("   Data = 19E8\n\n--- Updated CV-40217 ---")))
      << Info(*fm).toStdString();

  // After "Open" was unticked the button is still enabled; the settings
  // command then gets no answer. The port may lead to another device by
  // now, so there are no details to show: the error text says so.
  UiTest::ClickCheckBox(*fm, fm->cbOpen);
  ASSERT_TRUE(fm->btnProgram->isEnabled());
  const uint64_t before = clock.NowMicros();
  UiTest::Click(*fm, fm->btnProgram);
  EXPECT_EQ(Info(*fm).toStdString(),
            (ErrorShown() + QStringLiteral("\n\nprogramming not confirmed: the mode, data format and PC speed command"))
                .toStdString());
  EXPECT_GE(clock.NowMicros() - before, 2'000'000u);
}

TEST_F(MainWindowTest, DeviceTextIsShownAsWindows1252WithControlsVisible) {
  sim->Serial = "CV-\x80\xE9\x01";
  EXPECT_TRUE(Arrive().startsWith(QString::fromUtf8(" Serial = CV-\u20AC\u00E9^A\n")));
}

TEST_F(MainWindowTest, AboutShowsTheBoxThatWasHandedIn) {
  UiTest::ClickMenuBar(*fm, fm->About1);  // no box yet: nothing happens
  QDialog box(fm.get());
  fm->SetAboutBox(&box);
  bool shown = false;
  QTimer::singleShot(0, &box, [&] {
    shown = box.isVisible();
    box.accept();
  });
  UiTest::ClickMenuBar(*fm, fm->About1);
  EXPECT_TRUE(shown);
}

TEST_F(MainWindowTest, ExitClosesTheWindowAndItsDestructionClosesThePort) {
  OpenSimPort();
  UiTest::ClickMenuBar(*fm, fm->File1->menuAction());
  ASSERT_TRUE(QTest::qWaitForWindowExposed(fm->File1));
  QTest::mouseClick(fm->File1->windowHandle(), Qt::LeftButton, Qt::NoModifier,
                    fm->File1->actionGeometry(fm->Exit1).center());
  EXPECT_FALSE(fm->isVisible());
  EXPECT_TRUE(sim->InUse());
  fm.reset();
  EXPECT_FALSE(sim->InUse());
  EXPECT_FALSE(sim->HostDtr());
}

TEST_F(MainWindowTest, APassRunsWithTimer1StoppedAndTheArrivalWaitUnderTheHourglass) {
  OpenSimPort();
  std::vector<bool> timerDuringPass;
  std::vector<bool> hourglassAtArrivalWait;
  const auto hourglass = [] {
    return QApplication::overrideCursor() != nullptr && QApplication::overrideCursor()->shape() == Qt::WaitCursor;
  };
  clock.Advance(TfmMain::TimerIntervalMs * 1000);
  clock.OnTime = [&] { timerDuringPass.push_back(fm->Timer1->isActive()); };
  clock.OnSleep = [&](uint64_t micros) {
    timerDuringPass.push_back(fm->Timer1->isActive());
    if (micros == TfmMain::ArrivalDelayMs * 1000) hourglassAtArrivalWait.push_back(hourglass());
  };
  Application::Guard([this] { fm->Timer1Timer(); });
  clock.OnTime = nullptr;
  clock.OnSleep = nullptr;
  ASSERT_EQ(Info(*fm), DefaultDetails);
  EXPECT_EQ(hourglassAtArrivalWait, std::vector<bool>{true});
  ASSERT_FALSE(timerDuringPass.empty());
  EXPECT_EQ(std::count(timerDuringPass.begin(), timerDuringPass.end(), true), 0) << "Timer1 ran during the pass";
  // Started again at the end: its 250 ms count from there.
  EXPECT_TRUE(fm->Timer1->isActive());
  EXPECT_FALSE(hourglass());
}

TEST_F(MainWindowTest, GarbageOnTheLineBeforeTheQueryIsDropped) {
  // Bytes with no line end that would spoil the reply's first line, come
  // while the device powers up, during the pause before the query.
  OpenSimPort();
  garbage.Bytes = "\xFF\x00~";
  garbage.AtMicros = clock.NowMicros() + TfmMain::TimerIntervalMs * 1000 + TfmMain::ArrivalDelayMs * 1000 / 2;
  Pass();
  EXPECT_EQ(Info(*fm), DefaultDetails);
  EXPECT_EQ(Commands(), std::vector<std::string>{"KVOT"});
  EXPECT_TRUE(garbage.Bytes.empty());
}

TEST_F(MainWindowTest, PleaseWaitIsPaintedBeforeTheBlockingWork) {
  TPaintLog paints(fm->memInfo);
  const QString wait = QStringLiteral("Please wait...");
  // Arrival without programming: painted, then replaced at once.
  EXPECT_EQ(Arrive(), DefaultDetails);
  EXPECT_EQ(std::count(paints.Painted.begin(), paints.Painted.end(), wait), 1);

  // "Program": painted by the time the first command has gone out, with
  // no event loop running until the programming is over.
  paints.Painted.clear();
  const size_t sentBefore = sim->ReceivedBytes().size();
  std::vector<std::vector<QString>> paintedDuringWork;
  clock.OnTime = [&] {
    if (sim->ReceivedBytes().size() > sentBefore) paintedDuringWork.push_back(paints.Painted);
  };
  UiTest::Click(*fm, fm->btnProgram);
  clock.OnTime = nullptr;
  ASSERT_FALSE(paintedDuringWork.empty());
  ASSERT_FALSE(paintedDuringWork.front().empty());
  EXPECT_EQ(paintedDuringWork.front().back(), wait);
  EXPECT_EQ(paintedDuringWork.back(), paintedDuringWork.front()) << "painted during the work";
  EXPECT_EQ(Commands().size(), 2u);
}

TEST_F(MainWindowTest, StatusBarSaysWhereThePortAndTheDeviceStand) {
  TStatusBar& bar = *fm->sbStatus;
  const auto lamps = [&] { return std::pair(bar.CtsOn(), bar.DsrOn()); };
  // Closed, the bar names the chosen entry's device as the list does.
  const QString closed = QStringLiteral("Port closed: COM1 (no device)");
  const QString closedOnSim = QStringLiteral("Port closed: COM3 is sim \u00B7 simulated Corvatch");
  const QString waiting = QStringLiteral("Waiting for the Corvatch");
  const QString bothDown = waiting + QStringLiteral(": CTS and DSR are down");
  EXPECT_EQ(bar.State(), closed);

  sim->SetPowered(false);
  OpenSimPort();
  // The lines are read as the port opens.
  EXPECT_EQ(bar.State(), bothDown);
  Pass();
  EXPECT_EQ(bar.State(), bothDown);
  EXPECT_EQ(lamps(), std::pair(false, false));
  // One line up is not a device, but its lamp says it is up, and the bar
  // which one is down.
  sim->SetPowered(true);
  for (const auto& [cts, dsr, text] :
       {std::tuple(true, false, ": DSR is down"), std::tuple(false, true, ": CTS is down")}) {
    sim->SetLines(cts, dsr);
    Pass();
    EXPECT_EQ(lamps(), std::pair(cts, dsr));
    EXPECT_EQ(bar.State(), waiting + QString::fromLatin1(text));
  }
  sim->SetLines(true, true);
  Pass();
  EXPECT_EQ(Info(*fm), DefaultDetails);
  EXPECT_EQ(lamps(), std::pair(true, true));
  EXPECT_EQ(bar.State(), QStringLiteral("Device present: 19200 baud, 8 data bits, no parity"));

  // Departure: the box is cleared as before, and the bar says the tool waits.
  sim->SetPlugged(false);
  Pass();
  EXPECT_EQ(Info(*fm), QString());
  EXPECT_EQ(lamps(), std::pair(false, false));
  EXPECT_EQ(bar.State(), bothDown);

  UiTest::ClickCheckBox(*fm, fm->cbOpen);
  EXPECT_EQ(bar.State(), closedOnSim);
  // A port that would not open: the bar gives the reason.
  auto holder = OpenSimDevice(sim, clock);
  UiTest::ClickCheckBox(*fm, fm->cbOpen);
  ASSERT_FALSE(fm->Port().IsOpen());
  EXPECT_EQ(bar.State(), QStringLiteral("COM3 could not be opened."));
  EXPECT_EQ(lamps(), std::pair(false, false));
}

TEST_F(MainWindowTest, StatusIsPaintedBeforeTheWindowBlocks) {
  // What the bar showed on the screen whenever it was painted.
  TPaintLog paints(fm->sbStatus->findChild<QLabel*>(QStringLiteral("stateText")),
                   [this] { return fm->sbStatus->State(); });
  std::vector<QString> shownDuringWait;
  clock.OnSleep = [&](uint64_t micros) {
    if (micros == TfmMain::ArrivalDelayMs * 1000 && !paints.Painted.empty())
      shownDuringWait.push_back(paints.Painted.back());
  };
  Arrive();
  clock.OnSleep = nullptr;
  EXPECT_EQ(shownDuringWait, std::vector<QString>{QStringLiteral("Asking the Corvatch...")});

  const size_t sentBefore = sim->ReceivedBytes().size();
  std::set<QString> shownWhileProgramming;
  clock.OnTime = [&] {
    if (sim->ReceivedBytes().size() > sentBefore && !paints.Painted.empty())
      shownWhileProgramming.insert(paints.Painted.back());
  };
  UiTest::Click(*fm, fm->btnProgram);
  clock.OnTime = nullptr;
  EXPECT_EQ(shownWhileProgramming, std::set<QString>{QStringLiteral("Programming...")});
  EXPECT_EQ(fm->sbStatus->State(), QStringLiteral("Device present: 19200 baud, 8 data bits, no parity"));
}

TEST_F(MainWindowTest, ProgrammingNotConfirmedIsSaidAndACutReplyIsNeverShown) {
  // The details stay those of the last complete reply; after them, the
  // step that was not confirmed.
  const QString modeX = QString(DefaultDetails).replace(QStringLiteral("Hardware Flow"), QStringLiteral("XON/XOFF"));
  struct TCase {
    const char* Name;
    std::function<void(TSimFaults&)> Fault;  // counted from "Program": the settings command is the first
    int Mode, DataSpeed, Parity;
    QString Details;
    const char* Step;
  };
  const TCase cases[] = {
      {"the rate does not step", [](TSimFaults& f) { f.RateStuck = true; }, 0, 1, 0, DefaultDetails, "the data speed"},
      // Mode taken and confirmed; the first rate step taken, its reply cut.
      {"incomplete from the rate step", [](TSimFaults& f) { f.IncompleteFromCommand = 2; }, 1, 1, 0, modeX,
       "the data speed"},
      {"incomplete from the parity step", [](TSimFaults& f) { f.IncompleteFromCommand = 2; }, 0, 0, 1, DefaultDetails,
       "the data parity and bits"},
      {"incomplete from the command", [](TSimFaults& f) { f.IncompleteFromCommand = 1; }, 1, 0, 0, DefaultDetails,
       "the mode, data format and PC speed command"},
      {"unplugged mid-reply", [](TSimFaults& f) { f.UnplugAfterBytes = 20; }, 1, 1, 0, DefaultDetails,
       "the mode, data format and PC speed command"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    sim->Faults = {};
    sim->Mode = 'H';
    sim->RateIndex = 0;
    sim->ParityIndex = 0;
    sim->SetPlugged(true);
    if (fm->Port().IsOpen()) UiTest::ClickCheckBox(*fm, fm->cbOpen);
    ASSERT_EQ(Arrive(), DefaultDetails);
    Choose(fm->cbMode, c.Mode);
    Choose(fm->cbPBXspeed, c.DataSpeed);
    Choose(fm->cbPBXparity, c.Parity);
    c.Fault(sim->Faults);
    sim->ClearLog();
    UiTest::Click(*fm, fm->btnProgram);
    EXPECT_EQ(
        Info(*fm).toStdString(),
        (c.Details + QStringLiteral("\n\nprogramming not confirmed: ") + QString::fromLatin1(c.Step)).toStdString());
    // The bar and the box in the same words.
    EXPECT_EQ(fm->sbStatus->State(), QStringLiteral("Programming not confirmed: ") + QString::fromLatin1(c.Step));
  }
}

TEST_F(MainWindowTest, IdlePassesPaintNothing) {
  // Lines down (nothing plugged in, or a network port that reports them
  // down), then a device that stays: after the change, passes four times
  // a second repaint nothing.
  sim->SetPowered(false);
  OpenSimPort();
  for (bool present : {false, true}) {
    SCOPED_TRACE(present ? "device present" : "lines down");
    sim->SetPowered(present);
    Pass();
    TPaintCount::UntilStill(*fm);
    TPaintCount paints(*fm);
    for (int i = 0; i < 4; ++i) {
      Pass();
      EXPECT_EQ(paints.Count(), 0) << "pass " << i << ": " << paints.Painted();
    }
  }
}

}  // namespace
