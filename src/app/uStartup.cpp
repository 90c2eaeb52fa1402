// The start-up sequence.
//
// Serial ports come from the system's driver (Linux or Windows); a COM port
// mapped to "sim" (CORVATCH_COM<n>=sim) reaches the built-in simulated
// device, one for the whole run, talking in real time.

#include "uStartup.h"

#include "Clock.h"
#include "uApplication.h"
#include "uBrokenPipe.h"
#include "uCommandLine.h"
#include "uComms.h"
#include "uEndOnSignal.h"
#include "uPortNameDisplay.h"
#include "uRfc2217Address.h"
#include "uSimDevice.h"
#include "uSystemPlatform.h"
#include "uTrace.h"
#include "uVisibleText.h"
#include "ufmAbout.h"
#include "ufmMain.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QGuiApplication>
#include <QSettings>
#include <QStringList>

#if !defined(_WIN32)
#include "uCommsPosix.h"

#include <dlfcn.h>
#endif

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

const char* const DisplayVariables[] = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};

std::string XvfbHint() {
  return std::string("start it from a desktop session, or without one as: xvfb-run -a ") + CommandLine::CommandName();
}

bool HaveDisplay() {
#ifdef _WIN32
  return true;  // a desktop session always has one
#else
  for (const char* name : DisplayVariables) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
#endif
}

// Qt ends a start-up on a platform it cannot bring up (a display that does
// not answer, a Wayland display with no Wayland support here, a platform
// named with no display) with warnings about its plugins and a fatal
// message that blames the installation, then aborts. While the application
// object is made, Qt's messages are held back: if the making fails, the
// program says in one line what it was given and exits with 1; once it has
// been made, the held messages go out as they would have.
class TPlatformStart {
public:
  TPlatformStart() { Previous() = qInstallMessageHandler(&Hold); }
  ~TPlatformStart() { Release(); }
  TPlatformStart(const TPlatformStart&) = delete;
  TPlatformStart& operator=(const TPlatformStart&) = delete;

  void Release() {
    if (FReleased) return;
    FReleased = true;
    qInstallMessageHandler(Previous());
    std::vector<THeld> held;
    {
      const std::lock_guard lock(Mutex());
      held.swap(Held());
    }
    for (const THeld& m : held) {
      const QMessageLogContext context(m.File.empty() ? nullptr : m.File.c_str(), m.Line,
                                       m.Function.empty() ? nullptr : m.Function.c_str(),
                                       m.Category.empty() ? nullptr : m.Category.c_str());
      qt_message_output(m.Type, context, m.Text);
    }
  }

private:
  struct THeld {
    QtMsgType Type;
    std::string File;
    int Line;
    std::string Function;
    std::string Category;
    QString Text;
  };
  static QtMessageHandler& Previous() {
    static QtMessageHandler previous = nullptr;
    return previous;
  }
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::vector<THeld>& Held() {
    static std::vector<THeld> held;
    return held;
  }

  static void Hold(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type == QtFatalMsg) {
      std::string given;
      for (const char* name : DisplayVariables) {
        const char* value = std::getenv(name);
        if (value == nullptr || *value == '\0') continue;
        given += given.empty() ? " (" : ", ";
        given += std::string(name) + "=" + VisibleText(value);
      }
      if (!given.empty()) given += ")";
      std::fprintf(stderr, "%s: cannot open a window on the display%s; %s\n", CommandLine::CommandName(), given.c_str(),
                   XvfbHint().c_str());
      std::fflush(stderr);
      // Qt is half made and would abort on the way out: leave at once.
      std::_Exit(1);
    }
    const std::lock_guard lock(Mutex());
    Held().push_back({type, context.file != nullptr ? context.file : "", context.line,
                      context.function != nullptr ? context.function : "",
                      context.category != nullptr ? context.category : "", text});
  }

  bool FReleased = false;
};

// Whether the X display's connection has broken. Qt notices only when its
// event loop runs again, which a wait on the device holds off for seconds:
// the waits ask this too, so that they end and Qt can end the program. The
// library Qt reaches the display through is asked directly, as Qt loaded it.
bool DisplayLost() {
#if !defined(_WIN32) && QT_CONFIG(xcb)
  static const std::function<bool()> lost = []() -> std::function<bool()> {
    auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* connection = x11 != nullptr ? x11->connection() : nullptr;
    void* library = connection != nullptr ? ::dlopen("libxcb.so.1", RTLD_NOW | RTLD_NOLOAD) : nullptr;
    if (library == nullptr) return {};
    using THasError = int (*)(xcb_connection_t*);
    const auto hasError = reinterpret_cast<THasError>(::dlsym(library, "xcb_connection_has_error"));
    if (hasError == nullptr) return {};
    return [hasError, connection] { return hasError(connection) != 0; };
  }();
  return lost && lost();
#else
  return false;
#endif
}

// Qt ends the process with exit() when its display connection breaks; the
// main window, on the stack, is then never destroyed. Its port is closed
// from an exit handler instead, so that the terminal is not left exclusive.
// Only the port is touched: by then Qt may be partly torn down.
TfmMain* GExitWindow = nullptr;

void ClosePortAtExit() {
  TfmMain* window = GExitWindow;
  GExitWindow = nullptr;
  if (window == nullptr) return;
  try {
    window->Port().Close();
  } catch (...) {
    // Nobody is left to tell.
  }
}

class TClosePortAtExit {
public:
  explicit TClosePortAtExit(TfmMain& window) {
    static const bool registered = std::atexit(&ClosePortAtExit) == 0;
    if (registered) GExitWindow = &window;
  }
  ~TClosePortAtExit() { GExitWindow = nullptr; }
  TClosePortAtExit(const TClosePortAtExit&) = delete;
  TClosePortAtExit& operator=(const TClosePortAtExit&) = delete;
};

// The COM number the window starts with: the port argument's own, or the
// first number that no CORVATCH_COM<n> maps, mapped here to the path,
// "sim" or address given (a relative path from the folder the program was
// started in); without it, the number chosen last time. 0: the default.
int StartPort(const std::string& argument, QSettings& settings, bool& namedPath) {
  namedPath = false;
  if (argument.empty()) return settings.value(QStringLiteral("port")).toInt();
  if (const int n = ComPortNumber(argument); n > 0) return n;
  std::string value(TrimMapping(argument));
#ifdef _WIN32
  // Windows reaches its serial ports by their COM numbers only.
  if (!MapsToSimulated(value) && !IsRfc2217Target(value)) {
    std::fprintf(stderr, "%s: %s is no port here: give COMn, sim or rfc2217://HOST:PORT\n", CommandLine::CommandName(),
                 PortNameForDisplay(argument).c_str());
    return 0;
  }
#endif
  if (!MapsToSimulated(value) && !IsRfc2217Target(value) &&
      !QDir::isAbsolutePath(QString::fromLocal8Bit(value.c_str())))
    value = QDir::current().absoluteFilePath(QString::fromLocal8Bit(value.c_str())).toLocal8Bit().toStdString();
  for (int n = 1; n <= ListedComPorts; ++n) {
    const std::string variable = "CORVATCH_COM" + std::to_string(n);
    if (std::getenv(variable.c_str()) != nullptr) continue;
    if (!qputenv(variable.c_str(), QByteArray::fromStdString(value))) break;
    namedPath = !MapsToSimulated(value) && !IsRfc2217Target(value);
    return n;
  }
  std::fprintf(stderr, "%s: %s: every COM number from 1 to %d is mapped already; unset a CORVATCH_COM<n>\n",
               CommandLine::CommandName(), PortNameForDisplay(argument).c_str(), ListedComPorts);
  return 0;
}

int Run(int argc, char** argv, const std::string& portArgument, const Startup::TAfterShow& afterShow) {
  // 1. The application object.
  TPlatformStart platformStart;
  QApplication application(argc, argv);
  platformStart.Release();
  // Signals that arrive from here on end the event loop, once it runs.
  const TEndOnSignal endOnSignal;
  // 2. Its title: error boxes carry it; the main window's caption is shorter.
  Application::SetTitle(QString::fromLatin1(Application::DefaultTitle));
  QApplication::setWindowIcon(ProgramIcon());
  // Desktops match the window to its desktop entry (and so to its icon)
  // by this name.
  QGuiApplication::setDesktopFileName(QStringLiteral(CORVATCH_APP_ID));

  // Only the port is remembered: never "Apply Settings on Connect" nor the
  // lists, so that a unit is never programmed unasked.
  QSettings settings(QStringLiteral("corvatch"), QStringLiteral(CORVATCH_COMMAND_NAME));
  bool namedPath = false;
  const int startPort = StartPort(portArgument, settings, namedPath);

  TSystemClock clock;
  std::shared_ptr<TCorvatchSim> sim;
  const std::unique_ptr<TCommPlatform> platform = NewSystemPlatform([&sim, &clock]() -> std::unique_ptr<TCommDevice> {
    if (!sim) sim = std::make_shared<TCorvatchSim>(clock);
    return OpenSimDevice(sim, clock);
  });
#ifndef _WIN32
  // A path given on the command line is the user's own: a failed open's
  // remedy speaks of that path, not of the mapping made for it here.
  if (namedPath) {
    if (auto* posix = dynamic_cast<TPosixPlatform*>(platform.get())) posix->SetNamedPathPort(startPort);
  }
#endif

  // CORVATCH_TRACE=FILE records everything the ports do. A trace that
  // cannot be written must not keep the tool from working.
  std::unique_ptr<TTraceLog> traceLog;
  std::unique_ptr<TTracePlatform> tracePlatform;
  if (const char* tracePath = std::getenv("CORVATCH_TRACE"); tracePath != nullptr && *tracePath != '\0') {
    std::string error;
    traceLog = TTraceLog::Open(tracePath, clock, error);
    if (traceLog) {
      // A write that fails later (a full disk, a pipe whose reader went)
      // stops the trace, said once; the tool works on.
      traceLog->SetOnFailure([](const std::string& reason) {
        std::fprintf(stderr, "%s: CORVATCH_TRACE: %s; tracing stopped\n", CommandLine::CommandName(),
                     VisibleText(reason).c_str());
      });
      // A reader that does not keep up costs trace lines, never the window.
      traceLog->SetOnNotice([](const std::string& notice) {
        std::fprintf(stderr, "%s: CORVATCH_TRACE: %s\n", CommandLine::CommandName(), VisibleText(notice).c_str());
      });
      tracePlatform = std::make_unique<TTracePlatform>(*platform, *traceLog);
    } else {
      std::fprintf(stderr, "%s: CORVATCH_TRACE: %s\n", CommandLine::CommandName(), VisibleText(error).c_str());
    }
  }

  // Ended by a signal before the window could show: nothing more is made.
  if (TEndOnSignal::Received() != 0) return 0;

  // 3. The main window; its FormCreate runs now.
  TfmMain fmMain(tracePlatform ? *tracePlatform : *platform, clock);
  const TClosePortAtExit closePortAtExit(fmMain);
  // A terminating signal, or the display's loss, ends any wait on the
  // device at once: the event loop then ends, and the port is closed.
  fmMain.SetStopCheck([] { return TEndOnSignal::Received() != 0 || DisplayLost(); });
  fmMain.ChoosePort(startPort);
  QObject::connect(fmMain.cbPort, &QComboBox::currentIndexChanged, &fmMain, [&fmMain, &settings] {
    if (fmMain.SelectedPortNumber() > 0) settings.setValue(QStringLiteral("port"), fmMain.SelectedPortNumber());
  });

  // 4. The About box, created after the main window and kept for the run.
  //    It reads the version block of this program's own file.
  TfmAbout fmAbout(QDir::toNativeSeparators(QCoreApplication::applicationFilePath()), &fmMain);
  fmMain.SetAboutBox(&fmAbout);

  // 5. Show the main window (its FormShow puts up the help text) and run
  //    until it closes, or a signal ends the loop; leaving this block
  //    destroys the window, whose FormDestroy closes the port.
  if (TEndOnSignal::Received() != 0) return 0;
  fmMain.show();
  if (afterShow) afterShow(fmMain);
  return QApplication::exec();
}

}  // namespace

int Startup::Main(int argc, char** argv, const TAfterShow& afterShow) {
  QStringList arguments;
  for (int i = 0; i < argc; ++i) arguments.append(QString::fromLocal8Bit(argv[i]));
  const CommandLine::TParsed command = CommandLine::Parse(arguments);
  switch (command.Action) {
    case CommandLine::TAction::Help:
    case CommandLine::TAction::Version:
      std::fputs(command.Text.c_str(), stdout);
      return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
    case CommandLine::TAction::UsageError: std::fputs(command.Text.c_str(), stderr); return CommandLine::UsageExitCode;
    case CommandLine::TAction::Run: break;
  }
  const char* const name = CommandLine::CommandName();
  // A trace that is a pipe whose reader has gone must fail its write, not
  // end the tool with the port's line settings never put back.
  IgnoreBrokenPipes();
  if (!HaveDisplay()) {
    std::fprintf(stderr, "%s: no display (DISPLAY and WAYLAND_DISPLAY are unset); %s\n", name, XvfbHint().c_str());
    return 1;
  }
  int code = 1;
  try {
    code = Run(argc, argv, command.Port, afterShow);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", name, VisibleText(e.what()).c_str());
  } catch (...) {
    std::fprintf(stderr, "%s: unexpected failure\n", name);
  }
  // Ended by a signal: the port is closed now; end as the signal would
  // have, so that whoever sent it sees it obeyed.
  TEndOnSignal::RaiseReceived();
  return code;
}
