// The program's main block: the start-up sequence.
//
// Serial ports come from the system's driver (Linux or Windows); a COM port
// mapped to "sim" (CORVATCH_COM<n>=sim) reaches the built-in simulated
// device, one for the whole run, talking in real time.

#include "Clock.h"
#include "uApplication.h"
#include "ufmAbout.h"
#include "ufmMain.h"
#include "uSimDevice.h"
#include "uSystemPlatform.h"

#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string_view>

namespace {

bool HaveDisplay() {
#ifdef _WIN32
  return true;  // a desktop session always has one
#else
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
#endif
}

// CORVATCH_EXIT_AFTER_SHOW=1: once the main window has been painted for the
// first time, print the milliseconds since start and quit (start-up
// benchmark).
class TExitAfterShow : public QObject {
public:
  explicit TExitAfterShow(std::chrono::steady_clock::time_point started) : FStarted(started) {}

protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint && !FDone) {
      FDone = true;
      const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - FStarted).count();
      std::printf("shown after %.1f ms\n", ms);
      std::fflush(stdout);
      QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    }
    return QObject::eventFilter(watched, event);
  }

private:
  std::chrono::steady_clock::time_point FStarted;
  bool FDone = false;
};

int Run(int argc, char** argv, std::chrono::steady_clock::time_point started) {
  // 1. The application object.
  QApplication application(argc, argv);
  // 2. Its title: error boxes carry it; the main window's caption is shorter.
  Application::SetTitle(QString::fromLatin1(Application::DefaultTitle));
  QApplication::setWindowIcon(ProgramIcon());

  TSystemClock clock;
  std::shared_ptr<TCorvatchSim> sim;
  const std::unique_ptr<TCommPlatform> platform = NewSystemPlatform([&sim, &clock]() -> std::unique_ptr<TCommDevice> {
    if (!sim) sim = std::make_shared<TCorvatchSim>(clock);
    return OpenSimDevice(sim, clock);
  });

  // 3. The main window; its FormCreate runs now.
  TfmMain fmMain(*platform, clock);

  // 4. The About box, created after the main window and kept for the run.
  //    It reads the version block of this program's own file.
  TfmAbout fmAbout(QDir::toNativeSeparators(QCoreApplication::applicationFilePath()), &fmMain);
  fmMain.SetAboutBox(&fmAbout);

  TExitAfterShow exitAfterShow(started);
  const char* exitFlag = std::getenv("CORVATCH_EXIT_AFTER_SHOW");
  if (exitFlag != nullptr && std::string_view(exitFlag) == "1") fmMain.centralWidget()->installEventFilter(&exitAfterShow);

  // 5. Show the main window (its FormShow puts up the help text) and run
  //    until it closes.
  fmMain.show();
  return QApplication::exec();
}

}  // namespace

int main(int argc, char** argv) {
  const auto started = std::chrono::steady_clock::now();
  if (!HaveDisplay()) {
    std::fputs("CorvatchTool: no display (DISPLAY and WAYLAND_DISPLAY are unset); "
               "start it from a desktop session, or without one as: xvfb-run -a CorvatchTool\n",
               stderr);
    return 1;
  }
  try {
    return Run(argc, argv, started);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "CorvatchTool: %s\n", e.what());
  } catch (...) {
    std::fputs("CorvatchTool: unexpected failure\n", stderr);
  }
  return 1;
}
