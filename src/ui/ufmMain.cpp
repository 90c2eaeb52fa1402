#include "ufmMain.h"

#include "uApplication.h"
#include "uBackgroundOpen.h"
#include "uComms.h"
#include "uDisplayText.h"
#include "uPortWatch.h"
#include "uProtocol.h"
#include "uSettingsCodes.h"
#include "uStatusBar.h"

#include <QAbstractItemView>
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFocusEvent>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QSocketNotifier>
#include <QStyledItemDelegate>
#include <QTextCursor>
#include <QTimer>
#include <QWheelEvent>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

const char* const TfmMain::HelpText =
    "1. Power off Corvatch\r\n"
    "2. Select correct COM port\r\n"
    "3. Check \"Open\"\r\n"
    "4. Connect Corvatch\r\n"
    "\r\n"
    "Current details will be shown here. If \"Apply Settings on Connect\" is checked the settings will be "
    "made as soon as the Corvatch powers up. Further changes can be made with the \"Program\" button.\r\n"
    "\r\n"
    "If the COM port is not available or is being used by another application the \"Open\" will not "
    "remain checked.";

const char* const TfmMain::ErrorText =
    "*** ERROR ***\r\n"
    "\r\n"
    "> Is this the right COM port?\r\n"
    "\r\n"
    "> Was the Corvatch unpowered before being plugged in?";

const char* const TfmMain::StatusQuery = DeviceQuery::StatusQuery;

namespace {

// Labels are right-aligned and end here, just left of their lists.
constexpr int LabelRight = 75;

bool IsMonospaced(const QFont& font) {
  const QFontMetrics metrics(font);
  return metrics.horizontalAdvance(QLatin1Char('i')) == metrics.horizontalAdvance(QLatin1Char('W')) &&
         metrics.horizontalAdvance(QLatin1Char('.')) == metrics.horizontalAdvance(QLatin1Char('M'));
}

// The details are lined up on their "=" signs, so the box needs a
// fixed-pitch face even where its own family is missing. The codes mix
// digits and letters ("3O7", "19N8"): the first faces found have a zero
// unlike the letter O (Consolas on Windows slashes it; DejaVu Sans Mono,
// on Linux and under Wine from the host's fonts, and Liberation Mono dot
// it); Lucida Console, the classic face, does not, and comes after them.
QFont InfoFont() {
  QFont font;
  font.setFamilies({QStringLiteral("Consolas"), QStringLiteral("DejaVu Sans Mono"), QStringLiteral("Liberation Mono"),
                    QStringLiteral("Lucida Console")});
  font.setPixelSize(13);
  font.setStyleHint(QFont::TypeWriter);
  font.setFixedPitch(true);
  if (IsMonospaced(font)) return font;
  QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  fixed.setPixelSize(13);
  return fixed;
}

// List items are drawn 14 pixels high, as the lists of the classic window
// were, whatever height the style would give them.
class TItemHeight : public QStyledItemDelegate {
public:
  using QStyledItemDelegate::QStyledItemDelegate;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    size.setHeight(TfmMain::ListItemHeight);
    return size;
  }
};

// The port list's items: the dropped-down list shows each number with its
// device, while the closed box keeps the item's own text, "COMn".
class TPortItem final : public TItemHeight {
public:
  using TItemHeight::TItemHeight;

protected:
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
    TItemHeight::initStyleOption(option, index);
    const QVariant line = index.data(TfmMain::PortLineRole);
    if (line.isValid()) option->text = line.toString();
  }
};

// A drop-down list that the mouse wheel turns only while it has the focus,
// as on Windows: a wheel spun over the window to scroll elsewhere must not
// change a setting that "Apply Settings on Connect" then programs. The
// wheel passes on to the parent instead.
class TList : public QComboBox {
public:
  explicit TList(QWidget* parent) : QComboBox(parent) {
    // Not WheelFocus: the wheel would give the list the focus first.
    setFocusPolicy(Qt::StrongFocus);
  }

protected:
  void wheelEvent(QWheelEvent* event) override {
    if (hasFocus()) {
      QComboBox::wheelEvent(event);
    } else {
      event->ignore();
    }
  }
};

// The port list. Looking for devices takes a few milliseconds, so it is
// left until somebody needs the entries: every time the list drops down,
// and, for the closed box's tooltip and a screen reader, once when it is
// first pointed at or given the focus.
class TPortList final : public TList {
public:
  // needPorts(true): before dropping down; needPorts(false): the entries
  // must be there, however old.
  TPortList(QWidget* parent, std::function<void(bool dropDown)> needPorts)
      : TList(parent), FNeedPorts(std::move(needPorts)) {}
  void showPopup() override {
    FNeedPorts(true);
    TList::showPopup();
  }

protected:
  bool event(QEvent* event) override {
    if (event->type() == QEvent::ToolTip) FNeedPorts(false);
    return TList::event(event);
  }
  void focusInEvent(QFocusEvent* event) override {
    // A click drops the list down, which looks anyway.
    if (event->reason() != Qt::MouseFocusReason) FNeedPorts(false);
    TList::focusInEvent(event);
  }

private:
  std::function<void(bool dropDown)> FNeedPorts;
};

// Device paths and the system's names for devices are in the system's own
// encoding: the locale's, or UTF-8 as the Windows driver hands Windows'
// UTF-16 names on.
QString SystemText(const std::string& text) {
#ifdef Q_OS_WIN
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
#else
  return QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size()));
#endif
}

// What COMn leads to, as the dropped-down port list says it after the
// number: "ttyUSB0 · FT232R USB UART", "(no device)".
QString PortDevice(const QString& number, const TPortInfo& info);

// How the port list names a device: a node under /dev without the folder
// ("ttyUSB0", "pts/25"), a by-id link by its name, a Windows device object
// without \Device\ ("VCP0"), anything else ("sim", a link of the user's
// own, an address) whole.
std::string ListedName(const std::string& device) {
  constexpr std::string_view Dev = "/dev/";
  constexpr std::string_view ById = "/dev/serial/by-id/";
  constexpr std::string_view DeviceObject = "\\Device\\";
  if (device.starts_with(ById) && device.size() > ById.size()) return device.substr(ById.size());
  if (device.starts_with(Dev) && device.size() > Dev.size()) return device.substr(Dev.size());
  if (device.starts_with(DeviceObject) && device.size() > DeviceObject.size())
    return device.substr(DeviceObject.size());
  return device;
}

QString PortDevice(const QString& number, const TPortInfo& info) {
  if (info.Device.empty()) return QStringLiteral("(no device)");
  // A mapping that leads nowhere says so after the path.
  const QString mark =
      info.Mark == TPortMark::None ? QString() : QStringLiteral(" (%1)").arg(QLatin1String(PortMarkWord(info.Mark)));
  // A port that the system knows by its own name alone is named once.
  const QString listed = SystemText(ListedName(info.Device)) + mark;
  const QString name = SystemText(info.Description);
  if (listed == number) return name.isEmpty() ? listed : name;
  return name.isEmpty() ? listed : listed + QStringLiteral(" \u00B7 ") + name;
}

template <typename Choices>
void FillList(QComboBox* list, const Choices& choices) {
  for (const TSettingChoice& choice : choices)
    list->addItem(QString::fromLatin1(choice.Item.data(), static_cast<qsizetype>(choice.Item.size())));
}

// Restores the screen cursor when a block ends, thrown out of or not.
class TCursorRestore {
public:
  explicit TCursorRestore(Application::TScreenCursor cursor) : FCursor(cursor) {}
  ~TCursorRestore() { Application::SetScreenCursor(FCursor); }
  TCursorRestore(const TCursorRestore&) = delete;
  TCursorRestore& operator=(const TCursorRestore&) = delete;

private:
  Application::TScreenCursor FCursor;
};

}  // namespace

TfmMain::TfmMain(TCommPlatform& platform, TClock& clock, QWidget* parent)
    : QMainWindow(parent), FPlatform(platform), FClock(clock) {
  CreateControls();
  FormCreate();
}

TfmMain::~TfmMain() {
  try {
    FormDestroy();
  } catch (...) {
    // A destructor has nobody to report to; the port has closed itself.
  }
}

void TfmMain::CreateControls() {
  setObjectName(QStringLiteral("fmMain"));
  setWindowTitle(QStringLiteral("Corvatch Tool"));
  setFont(Application::WindowFont(12));

  MainMenu1 = menuBar();
  MainMenu1->setObjectName(QStringLiteral("MainMenu1"));
  File1 = MainMenu1->addMenu(QStringLiteral("&File"));
  File1->setObjectName(QStringLiteral("File1"));
  Exit1 = File1->addAction(QStringLiteral("E&xit"));
  Exit1->setObjectName(QStringLiteral("Exit1"));
  // "Help" and "About" sit on the bar itself and act when clicked.
  Help1 = MainMenu1->addAction(QStringLiteral("Help"));
  Help1->setObjectName(QStringLiteral("Help1"));
  About1 = MainMenu1->addAction(QStringLiteral("&About"));
  About1->setObjectName(QStringLiteral("About1"));

  auto* client = new QWidget(this);
  client->setObjectName(QStringLiteral("client"));
  setCentralWidget(client);

  auto placeList = [](TList* list, const char* name, int left, int top, int width) {
    list->setObjectName(QString::fromLatin1(name));
    list->setEditable(false);
    list->setGeometry(left, top, width, 22);
    list->setItemDelegate(new TItemHeight(list));
    return list;
  };
  auto makeList = [client, placeList](const char* name, int left, int top, int width) {
    return placeList(new TList(client), name, left, top, width);
  };
  auto makeLabel = [client](const char* name, const char* caption, int top, QWidget* buddy) {
    auto* label = new QLabel(QString::fromLatin1(caption), client);
    label->setObjectName(QString::fromLatin1(name));
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    label->setBuddy(buddy);
    const QFontMetrics metrics(label->font());
    const int width = metrics.horizontalAdvance(QString::fromLatin1(caption).remove(QLatin1Char('&')));
    label->setGeometry(LabelRight - width, top, width, metrics.height());
    return label;
  };

  cbPort = placeList(new TPortList(client,
                                   [this](bool dropDown) {
                                     Application::Guard([this, dropDown] {
                                       if (dropDown || !FPortsDescribed) cbPortDropDown();
                                     });
                                   }),
                     "cbPort", 8, 8, 89);
  cbPort->setItemDelegate(new TPortItem(cbPort));
  // Each entry holds its COM number; the higher ones come with the first look.
  for (int n = 1; n <= ListedComPorts; ++n) cbPort->addItem(QStringLiteral("COM%1").arg(n), n);
  cbPort->setAccessibleName(QStringLiteral("COM port"));

  cbOpen = new QCheckBox(QStringLiteral("&Open"), client);
  cbOpen->setObjectName(QStringLiteral("cbOpen"));
  cbOpen->setGeometry(104, 11, 97, 17);

  memInfo = new QPlainTextEdit(client);
  memInfo->setObjectName(QStringLiteral("memInfo"));
  memInfo->setGeometry(8, 40, 273, 169);
  memInfo->setFont(InfoFont());
  memInfo->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  memInfo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  memInfo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // Tab moves on to the next control, as everywhere else in the window.
  memInfo->setTabChangesFocus(true);
  memInfo->setAccessibleName(QStringLiteral("Details"));

  cbSet = new QCheckBox(QStringLiteral("Apply Settings on Connect"), client);
  cbSet->setObjectName(QStringLiteral("cbSet"));
  cbSet->setGeometry(8, 216, 209, 17);

  cbMode = makeList("cbMode", 80, 240, 145);
  FillList(cbMode, ModeChoices);
  Label1 = makeLabel("Label1", "&Mode", 244, cbMode);
  cbPCspeed = makeList("cbPCspeed", 80, 264, 145);
  FillList(cbPCspeed, PCSpeedChoices);
  Label2 = makeLabel("Label2", "&PC", 268, cbPCspeed);
  cbPBXspeed = makeList("cbPBXspeed", 80, 288, 145);
  FillList(cbPBXspeed, DataSpeedChoices);
  Label3 = makeLabel("Label3", "&Data Baud", 292, cbPBXspeed);
  cbPBXparity = makeList("cbPBXparity", 80, 312, 145);
  FillList(cbPBXparity, ParityChoices);
  Label4 = makeLabel("Label4", "Data P&arity", 316, cbPBXparity);
  cbASCIIBin = makeList("cbASCIIBin", 80, 336, 145);
  FillList(cbASCIIBin, FormatChoices);
  Label5 = makeLabel("Label5", "Data &Format", 340, cbASCIIBin);

  btnProgram = new QPushButton(QStringLiteral("Program"), client);
  btnProgram->setObjectName(QStringLiteral("btnProgram"));
  btnProgram->setGeometry(80, 368, 75, 25);
  btnProgram->setEnabled(false);

  sbStatus = new TStatusBar(this);
  setStatusBar(sbStatus);
  // The bar spans the window: its words are wrapped to that width from the
  // first, so that the height it asks for is the one it keeps when shown.
  sbStatus->resize(ClientWidth, sbStatus->sizeHint().height());

  Timer1 = new QTimer(this);
  Timer1->setObjectName(QStringLiteral("Timer1"));
  Timer1->setInterval(TimerIntervalMs);

  QWidget* order[] = {cbPort,    cbOpen,     memInfo,     cbSet,      cbMode,
                      cbPCspeed, cbPBXspeed, cbPBXparity, cbASCIIBin, btnProgram};
  for (size_t i = 1; i < std::size(order); ++i) setTabOrder(order[i - 1], order[i]);

  // Qt calls in here; nothing may be thrown back at it.
  connect(cbPort, &QComboBox::currentIndexChanged, this, [this] { Application::Guard([this] { ShowCurrentPort(); }); });
  // Words that need more lines (or fewer) make the window taller (or
  // shorter) by just the bar's change: the form keeps its size.
  connect(sbStatus, &TStatusBar::HeightChanged, this, [this](int oldHeight, int newHeight) {
    if (isMaximized() || isFullScreen()) return;
    resize(width(), height() + newHeight - oldHeight);
  });
  connect(cbOpen, &QCheckBox::toggled, this, [this] { Application::Guard([this] { cbOpenClick(); }); });
  connect(btnProgram, &QPushButton::clicked, this, [this] { Application::Guard([this] { btnProgramClick(); }); });
  connect(Timer1, &QTimer::timeout, this, [this] { Application::Guard([this] { Timer1Timer(); }); });
  connect(Exit1, &QAction::triggered, this, [this] { Application::Guard([this] { Exit1Click(); }); });
  connect(Help1, &QAction::triggered, this, [this] { Application::Guard([this] { Help1Click(); }); });
  connect(About1, &QAction::triggered, this, [this] { Application::Guard([this] { About1Click(); }); });

  // The window's layout gives the menu bar its height for the window's
  // width, which some styles (Windows' own) make taller than its size hint.
  int menuHeight = MainMenu1->heightForWidth(ClientWidth);
  if (menuHeight < 0) menuHeight = MainMenu1->sizeHint().height();
  resize(ClientWidth, ClientHeight + menuHeight + sbStatus->sizeHint().height());
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect frame = geometry();
    frame.moveCenter(screen->availableGeometry().center());
    move(frame.topLeft());
  }
}

void TfmMain::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // A spontaneous show is the window manager restoring a minimised
  // window; only showing the window from the program counts.
  if (!event->spontaneous()) Application::Guard([this] { FormShow(); });
  if (!FArrivals) FArrivals = std::make_unique<TPortArrivals>(*this);
}

bool TfmMain::nativeEvent(const QByteArray& eventType, void* message, qintptr* result) {
  if (TPortArrivals::IsArrival(eventType, message)) {
    // Handled after the system's call has returned, as any other event.
    QTimer::singleShot(0, this, [this] { Application::Guard([this] { TryForReturn(); }); });
  }
  return QMainWindow::nativeEvent(eventType, message, result);
}

void TfmMain::FormCreate() {
  // The check is asked when a wait runs, so a stop check set later still
  // reaches every device.
  // The background layer lies below the stoppable one: its devices are made
  // stoppable as any other, and the check reaches its worker's open.
  FBackground = std::make_unique<TBackgroundOpenPlatform>(FPlatform);
  FStoppable = StoppablePlatform(*FBackground, [this] { return StopAsked(FStopped); });
  FPort = std::make_unique<TCommPort>(*FStoppable);
  FProtocol = std::make_unique<TDeviceProtocol>(*FPort, FClock);
  FMonitor = std::make_unique<TConnectionMonitor>(*FPort, *FProtocol, FClock, static_cast<TMonitorView&>(*this));
  StateChanged(FMonitor->State());
  cbPort->setCurrentIndex(0);
  cbMode->setCurrentIndex(0);
  cbPCspeed->setCurrentIndex(1);
  cbPBXspeed->setCurrentIndex(0);
  cbPBXparity->setCurrentIndex(0);
  cbASCIIBin->setCurrentIndex(0);
}

void TfmMain::SetStopCheck(TStopCheck stopped) { FStopped = std::move(stopped); }

void TfmMain::FormShow() { Help1Click(); }

void TfmMain::FormDestroy() {
  Timer1->stop();
  FArrivals.reset();
  delete FWatchNotifier;
  FWatchNotifier = nullptr;
  FMonitor.reset();
  FProtocol.reset();
  FPort.reset();
}

void TfmMain::Help1Click() {
  memInfo->clear();
  SetInfoText(HelpText);
}

void TfmMain::Exit1Click() { close(); }

void TfmMain::About1Click() {
  if (FAboutBox != nullptr) FAboutBox->exec();
}

void TfmMain::cbOpenClick() {
  const bool openAsked = cbOpen->isChecked();
  const int number = SelectedPortNumber();
  bool opened = false;
  if (openAsked) {
    // What the port leads to, set up as every program sets up its port.
    // The first open runs here, as the user waits for it.
    FBackground->SetBackground(false);
    TConnectionMonitor::TOptions options = TConnectionMonitor::PortOptions(*FStoppable, number);
    options.Stopped = FStopped;
    FMonitor->SetOptions(std::move(options));
    // A network port's connect may take seconds: said, painted, first.
    Application::SetScreenCursor(Application::TScreenCursor::HourGlass);
    const TCursorRestore restore(Application::TScreenCursor::Default);
    try {
      opened = FMonitor->Open(number);
    } catch (const ECommPort&) {
      // The error box says what happened. The port is closed: "Open" says
      // so, and, as for any open that failed, why is shown and written.
      if (!FPort->IsOpen()) {
        const std::string line = FMonitor->State().Detail;
        cbOpen->setChecked(false);
        ShowOpenFailure(line);
      }
      throw;
    }
  } else {
    // A try to connect again still running is of no use any more.
    FBackground->SetBackground(false);
    try {
      SetUpPort(*FPort, number);
      FPort->SetActive(false);
    } catch (const ECommPort&) {
      FMonitor->PortChanged();
      throw;
    }
    FMonitor->PortChanged();
  }
  // Open: when its device goes, a network port is connected again without
  // blocking the window.
  if (opened) FBackground->SetBackground(true);
  WatchForReturn();
  cbPort->setEnabled(!FPort->IsOpen());
  // Changing the box from here fires this handler once more (through
  // toggled), as a click would; that nested run finds the port closed and
  // changes nothing.
  const std::string failure = openAsked && !opened ? FMonitor->State().Detail : std::string();
  cbOpen->setChecked(FPort->IsOpen());
  SetTimerEnabled(FPort->IsOpen());
  if (openAsked && !opened) ShowOpenFailure(failure);
}

void TfmMain::WatchForReturn() {
  delete FWatchNotifier;
  FWatchNotifier = nullptr;
  const TPortWatch* watch = FPort->IsOpen() ? FMonitor->Watch() : nullptr;
  if (watch == nullptr || watch->Handle() < 0) return;
  // While the device is away, a change where it appears runs a pass at
  // once: a device back is opened without waiting for the back-off.
  FWatchNotifier = new QSocketNotifier(static_cast<qintptr>(watch->Handle()), QSocketNotifier::Read, this);
  FWatchNotifier->setEnabled(false);
  connect(FWatchNotifier, &QSocketNotifier::activated, this,
          [this] { Application::Guard([this] { TryForReturn(); }); });
}

void TfmMain::TryForReturn() {
  // Never inside a pass (whose waits may let events through).
  if (!FMonitor || FMonitor->Busy() || !FMonitor->Reopening()) return;
  FMonitor->PortMayBeBack();
  Timer1Timer();
}

TSettings TfmMain::ChosenSettings() const {
  TSettings settings;
  settings.Mode = cbMode->currentIndex();
  settings.Format = cbASCIIBin->currentIndex();
  settings.PCSpeed = cbPCspeed->currentIndex();
  settings.DataSpeed = cbPBXspeed->currentIndex();
  settings.Parity = cbPBXparity->currentIndex();
  return settings;
}

void TfmMain::cbPortDropDown() {
  FPlatform.RefreshPorts();
  DescribePorts();
}

int TfmMain::SelectedPortNumber() const { return cbPort->currentData().toInt(); }

void TfmMain::ChoosePort(int number) {
  if (number <= 0 || FPort->IsOpen()) return;
  int at = cbPort->findData(number);
  if (at < 0) {
    at = 0;
    while (at < cbPort->count() && cbPort->itemData(at).toInt() < number) ++at;
    cbPort->insertItem(at, QStringLiteral("COM%1").arg(number), number);
  }
  cbPort->setCurrentIndex(at);
}

void TfmMain::ListPortNumbers() {
  std::vector<int> numbers = FPlatform.ListedPorts();
  // The chosen entry stays, gone or not: the port may be open on it.
  const int chosen = SelectedPortNumber();
  if (const auto at = std::lower_bound(numbers.begin(), numbers.end(), chosen);
      chosen > 0 && (at == numbers.end() || *at != chosen))
    numbers.insert(at, chosen);
  bool same = cbPort->count() == static_cast<int>(numbers.size());
  for (int i = 0; same && i < cbPort->count(); ++i) same = cbPort->itemData(i).toInt() == numbers[i];
  if (same) return;
  const QSignalBlocker quiet(cbPort);
  cbPort->clear();
  for (const int n : numbers) cbPort->addItem(QStringLiteral("COM%1").arg(n), n);
  cbPort->setCurrentIndex(cbPort->findData(chosen));
}

void TfmMain::DescribePorts() {
  ListPortNumbers();
  for (int i = 0; i < cbPort->count(); ++i) {
    const int n = cbPort->itemData(i).toInt();
    const TPortInfo info = FPlatform.DescribePort(n);
    const QString number = QStringLiteral("COM%1").arg(n);
    const QString line = number + QStringLiteral("  ") + PortDevice(number, info);
    QString tip = number + QStringLiteral(": ");
    if (info.Device.empty()) {
      tip += QStringLiteral("no device");
    } else {
      tip += SystemText(info.Device);
      if (info.Mark != TPortMark::None) tip += QStringLiteral(" (%1)").arg(QLatin1String(PortMarkWord(info.Mark)));
    }
    cbPort->setItemData(i, line, PortLineRole);
    cbPort->setItemData(i, tip, Qt::ToolTipRole);
    cbPort->setItemData(i, tip, Qt::AccessibleDescriptionRole);
  }
  // The closed box keeps its width; the dropped-down list widens to its
  // longest entry.
  QAbstractItemView* view = cbPort->view();
  view->setMinimumWidth(view->sizeHintForColumn(0) + 2 * view->frameWidth());
  FPortsDescribed = true;
  ShowCurrentPort();
}

void TfmMain::ShowCurrentPort() {
  const QString tip = cbPort->currentData(Qt::ToolTipRole).toString();
  cbPort->setToolTip(tip);
  cbPort->setAccessibleDescription(tip);
  // The closed bar names the chosen entry's device.
  if (FMonitor && FMonitor->State().State == TLinkState::PortClosed) StateChanged(FMonitor->State());
}

QString TfmMain::ClosedPortText() {
  const int n = SelectedPortNumber();
  if (n <= 0) return {};
  const QString number = QStringLiteral("COM%1").arg(n);
  const QString device = PortDevice(number, FPlatform.DescribePort(n));
  if (device == number) return number;
  if (device.startsWith(QLatin1Char('('))) return number + QLatin1Char(' ') + device;
  return number + QStringLiteral(" is ") + device;
}

void TfmMain::ShowOpenFailure(const std::string& line) {
  Help1Click();
  memInfo->appendPlainText(QString());
  memInfo->appendPlainText(SystemText(line));
  // The help fills the box; the reason is what the user needs to see.
  memInfo->moveCursor(QTextCursor::End);
  memInfo->ensureCursorVisible();
  FMonitor->PortChanged(line);
  std::fprintf(stderr, CORVATCH_COMMAND_NAME ": %s\n", line.c_str());
  std::fflush(stderr);
}

void TfmMain::Timer1Timer() {
  // Passes never overlap, however long one takes: the next one is timed
  // from the end of this one.
  SetTimerEnabled(false);
  FArrived = false;
  // What "Apply Settings on Connect" and the lists say now is what an
  // arrival in this pass is programmed with.
  FMonitor->SetProgramOnArrival(cbSet->isChecked() ? std::optional<TSettings>(ChosenSettings()) : std::nullopt);
  bool goOn = false;
  try {
    goOn = FMonitor->Pass();
  } catch (...) {
    // After an arrival, back to each control's own cursor, not to what was
    // in force.
    if (FArrived) Application::SetScreenCursor(Application::TScreenCursor::Default);
    throw;
  }
  if (FArrived) Application::SetScreenCursor(Application::TScreenCursor::Default);
  if (FWatchNotifier != nullptr) FWatchNotifier->setEnabled(goOn && FMonitor->Reopening());
  if (goOn) {
    // A try to reopen lands when it is due, not at the tick after.
    Timer1->setInterval(static_cast<int>(FMonitor->NextPassInMs()));
    SetTimerEnabled(true);
  }
}

void TfmMain::btnProgramClick() { ShowDetails(true); }

void TfmMain::ShowDetails(bool programFirst) {
  const TCursorRestore restore(Application::ScreenCursor());
  Application::SetScreenCursor(Application::TScreenCursor::HourGlass);
  if (programFirst) {
    // The monitor says "Programming" (and the box "Please wait...") and
    // then the outcome, which the box shows.
    FMonitor->Program(ChosenSettings());
    return;
  }
  PleaseWait();
  ShowOutcome(FMonitor->LastOutcome());
}

void TfmMain::PleaseWait() {
  SetInfoTip({});
  memInfo->clear();
  AddInfoLine("Please wait...");
  // The work after this blocks the event loop; paint the line now.
  memInfo->viewport()->repaint();
}

void TfmMain::ShowOutcome(const TOutcome& outcome) {
  memInfo->clear();
  // A reply cut short (the device fell silent or went away mid-reply)
  // says nothing reliable about the device: the details are those of the
  // last complete one.
  if (outcome.Device.Complete()) {
    for (const std::string& line : DeviceQuery::DetailLines(outcome.Device)) AddInfoLine(line);
    // The codes in words, where the user points at them.
    std::string tip;
    for (const std::string& line : DeviceQuery::DetailMeanings(outcome.Device))
      tip += (tip.empty() ? "" : "\r\n") + line;
    SetInfoTip(DisplayText(tip));
  } else {
    SetInfoText(ErrorText);
  }
  if (outcome.Kind == TOutcome::TKind::Programmed) {
    AddInfoLine("");
    AddInfoLine(DeviceQuery::UpdatedLine(outcome.Device));
  } else if (outcome.Kind == TOutcome::TKind::NotConfirmed) {
    AddInfoLine("");
    AddInfoLine(NotConfirmedText(outcome.Step));
  }
}

void TfmMain::StateChanged(const TMonitorState& state) {
  using TLamp = TStatusBar::TLampState;
  const auto lamp = [&state](bool up) {
    if (!state.LinesKnown) return TLamp::Unknown;
    return up ? TLamp::Up : TLamp::Down;
  };
  if (state.PortOpen) {
    sbStatus->SetLines(lamp(state.Cts), lamp(state.Dsr));
  } else {
    sbStatus->SetLines(TLamp::Down, TLamp::Down);
  }
  QString text = SystemText(LinkStateText(state));
  if (!text.isEmpty()) text[0] = text[0].toUpper();
  if (state.State == TLinkState::PortClosed) {
    if (const QString port = ClosedPortText(); !port.isEmpty()) text += QStringLiteral(": ") + port;
  }
  // A unit left half-programmed is marked as well as said, in whatever
  // state it is said.
  sbStatus->SetState(text, state.Unconfirmed != TDeviceProtocol::TProgramStep::None ? TStatusBar::TMark::Warning
                                                                                    : TStatusBar::TMark::None);
  switch (state.State) {
    case TLinkState::Asking:
      // The arrival blocks the window: the hourglass until the pass ends,
      // and the box emptied for the reply.
      Application::SetScreenCursor(Application::TScreenCursor::HourGlass);
      FArrived = true;
      if (!memInfo->document()->isEmpty()) memInfo->clear();
      break;
    case TLinkState::Programming: PleaseWait(); break;
    default: break;
  }
  // The pass blocks after these: paint them now.
  switch (state.State) {
    case TLinkState::Connecting:
    case TLinkState::Asking:
    case TLinkState::Programming: sbStatus->PaintNow(); break;
    default: break;
  }
}

void TfmMain::Outcome(const TOutcome& outcome) {
  // The design's details display: "Please wait..." painted, then the
  // details; a query without a complete reply shows the error text.
  if (outcome.Kind == TOutcome::TKind::NoReply) {
    memInfo->clear();
    SetInfoText(ErrorText);
    return;
  }
  if (!outcome.ProgramAsked) PleaseWait();
  ShowOutcome(outcome);
}

void TfmMain::ConnectedChanged(bool connected) { btnProgram->setEnabled(connected); }

void TfmMain::Absent(bool) {
  btnProgram->setEnabled(false);
  SetInfoTip({});
  // Clearing an empty box would repaint it all the same.
  if (!memInfo->document()->isEmpty()) memInfo->clear();
}

void TfmMain::SetTimerEnabled(bool enabled) {
  if (!enabled) {
    Timer1->stop();
  } else if (!Timer1->isActive()) {
    Timer1->start();
  }
}

void TfmMain::SetInfoText(const std::string& bytes) {
  SetInfoTip({});
  memInfo->setPlainText(DisplayText(bytes));
}

void TfmMain::SetInfoTip(const QString& tip) {
  if (tip != memInfo->toolTip()) memInfo->setToolTip(tip);
}

void TfmMain::AddInfoLine(const std::string& bytes) { memInfo->appendPlainText(DisplayText(bytes)); }
