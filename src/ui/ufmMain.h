#pragma once
// The main window.
//
// TfmMain owns the one serial port, the protocol state and the connection
// monitor that runs the device session. "Open" opens the chosen COM port
// through the monitor, or closes it, and starts or stops Timer1; every
// tick of Timer1 is one pass of the monitor, which watches CTS and DSR,
// queries a newly arrived device (programming it when "Apply Settings on
// Connect" is ticked) and tells the window its state and each outcome,
// which the window draws. Everything runs on the user interface thread and
// blocks it while the device is talked to; all waits go through the clock
// seam, so tests move time by hand.

#include "uConnectionMonitor.h"
#include "uDeviceQuery.h"
#include "uPortArrivals.h"

#include <QMainWindow>

#include <memory>
#include <string>

class QAction;
class QCheckBox;
class QComboBox;
class QDialog;
class QLabel;
class QMenu;
class QMenuBar;
class QPlainTextEdit;
class QPushButton;
class QShowEvent;
class QSocketNotifier;
class QTimer;

class TBackgroundOpenPlatform;
class TClock;
class TCommPlatform;
class TStatusBar;
class TCommPort;
class TDeviceProtocol;

class TfmMain : public QMainWindow, private TMonitorView {
  Q_OBJECT

public:
  // The window's layout: the area below the menu bar, in pixels.
  static constexpr int ClientWidth = 291;
  static constexpr int ClientHeight = 405;
  static constexpr int ListItemHeight = 14;
  // The port list's items read "COMn", as the closed box shows them; the
  // dropped-down list draws this role instead: the number with its device.
  static constexpr int PortLineRole = Qt::UserRole + 1;
  static constexpr int TimerIntervalMs = DeviceQuery::MonitorIntervalMs;
  // Pause between seeing the device's lines come up and querying it, so
  // that it has finished powering up.
  static constexpr unsigned ArrivalDelayMs = DeviceQuery::ArrivalDelayMs;

  static const char* const HelpText;
  static const char* const ErrorText;
  static const char* const StatusQuery;

  TfmMain(TCommPlatform& platform, TClock& clock, QWidget* parent = nullptr);
  ~TfmMain() override;
  TfmMain(const TfmMain&) = delete;
  TfmMain& operator=(const TfmMain&) = delete;

  // Asked during every wait on the device (the arrival's pause, each reply,
  // a network port's connect): once it says true, the wait ends, the work
  // is dropped and the event loop gets back control, so that a terminating
  // signal ends the program at once. Set before the port is first opened.
  void SetStopCheck(TStopCheck stopped);

  // The About box that "About" shows; owned by whoever made it.
  void SetAboutBox(QDialog* box) { FAboutBox = box; }
  QDialog* AboutBox() const { return FAboutBox; }

  // Event handlers. Each is guarded where Qt calls it; called directly
  // they let exceptions through.
  void FormCreate();
  void FormShow();
  void FormDestroy();
  void cbOpenClick();
  void Help1Click();
  void Exit1Click();
  void About1Click();
  void Timer1Timer();
  void btnProgramClick();
  // Before the port list drops down, or when its entries are first needed:
  // looks for devices again and describes every entry anew.
  void cbPortDropDown();
  // The COM number of the port list's entry (COM12 is 12); 0 when none.
  int SelectedPortNumber() const;
  // Chooses COMn in the port list, adding its entry when the list lacks it;
  // only while the port is closed. Nothing is opened.
  void ChoosePort(int number);
  // The details display: optionally programs the device first (through
  // the monitor, which tells the outcome), then writes the details lines.
  void ShowDetails(bool programFirst);
  // The five lists' choices.
  TSettings ChosenSettings() const;

  bool Connected() const { return FMonitor->Connected(); }
  TCommPort& Port() { return *FPort; }
  TDeviceProtocol& Protocol() { return *FProtocol; }
  const TMonitorState& MonitorState() const { return FMonitor->State(); }

  // Controls, named as the layout names them.
  QComboBox* cbPort = nullptr;
  QCheckBox* cbOpen = nullptr;
  QPlainTextEdit* memInfo = nullptr;
  QCheckBox* cbSet = nullptr;
  QLabel* Label1 = nullptr;
  QComboBox* cbMode = nullptr;
  QLabel* Label2 = nullptr;
  QComboBox* cbPCspeed = nullptr;
  QLabel* Label3 = nullptr;
  QComboBox* cbPBXspeed = nullptr;
  QLabel* Label4 = nullptr;
  QComboBox* cbPBXparity = nullptr;
  QLabel* Label5 = nullptr;
  QComboBox* cbASCIIBin = nullptr;
  QPushButton* btnProgram = nullptr;
  QTimer* Timer1 = nullptr;
  QMenuBar* MainMenu1 = nullptr;
  // Under the form, which keeps its size: the window is taller by the bar.
  TStatusBar* sbStatus = nullptr;
  QMenu* File1 = nullptr;
  QAction* Exit1 = nullptr;
  QAction* Help1 = nullptr;
  QAction* About1 = nullptr;

protected:
  void showEvent(QShowEvent* event) override;
  // The system's word of a new port (an adapter plugged in) runs a pass at
  // once while the port's device is away.
  bool nativeEvent(const QByteArray& eventType, void* message, qintptr* result) override;

private:
  void CreateControls();
  // Timer1's Enabled: enabling a running timer leaves its interval alone,
  // enabling a stopped one starts a fresh interval.
  void SetTimerEnabled(bool enabled);
  // memInfo's text from device bytes (Windows-1252, CR LF line ends).
  void SetInfoText(const std::string& bytes);
  // memInfo's tooltip: what the details' codes mean, while they are shown.
  void SetInfoTip(const QString& tip);
  void AddInfoLine(const std::string& bytes);
  // Each entry of the port list with what its number leads to now.
  void DescribePorts();
  // The port list's entries: the platform's numbers, and the chosen one.
  void ListPortNumbers();
  // The closed list's tooltip and accessible description: its entry's;
  // the bar of a closed port names its device.
  void ShowCurrentPort();
  // The chosen port and its device, as the closed bar names them: "COM3
  // is ttyUSB0 · FT232R USB UART", "COM5 (no device)".
  QString ClosedPortText();
  // Why "Open" did not stay ticked (line: the monitor's words for it):
  // under the help text, in the status bar, and on stderr.
  void ShowOpenFailure(const std::string& line);
  // While the port's device is away, a change where it appears runs a
  // pass at once (the port's watch, when it has a handle).
  void WatchForReturn();
  // A pass now, when the port's device is away: it may be back.
  void TryForReturn();
  // "Please wait...", painted at once.
  void PleaseWait();
  // The details lines of an outcome, and how programming went.
  void ShowOutcome(const TOutcome& outcome);

  // The monitor's view: the status bar and lamps draw its state; the
  // details box, the cursor and "Program" follow its outcomes.
  void StateChanged(const TMonitorState& state) override;
  void Outcome(const TOutcome& outcome) override;
  void ConnectedChanged(bool connected) override;
  void Absent(bool justLeft) override;

  TCommPlatform& FPlatform;
  TClock& FClock;
  // The platform the port opens its devices through: FPlatform's, made to
  // end their waits at a stop once a stop check is set (StoppablePlatform).
  std::unique_ptr<TCommPlatform> FStoppable;
  TStopCheck FStopped;
  // Below FStoppable, over FPlatform: once the port is open, a network
  // port's link that went is connected again on a thread of its own, so a
  // silent terminal server never holds up the window. Ended (its try
  // stopped and waited for) before the stop check it asks.
  std::unique_ptr<TBackgroundOpenPlatform> FBackground;
  std::unique_ptr<TCommPort> FPort;
  std::unique_ptr<TDeviceProtocol> FProtocol;
  std::unique_ptr<TConnectionMonitor> FMonitor;
  bool FArrived = false;                      // this pass handled an arrival: the cursor goes back to the default
  bool FPortsDescribed = false;               // the port list's entries say what they lead to
  QSocketNotifier* FWatchNotifier = nullptr;  // the port's watch, while its device is away
  std::unique_ptr<TPortArrivals> FArrivals;   // the system's word of new ports, once shown
  QDialog* FAboutBox = nullptr;
};
