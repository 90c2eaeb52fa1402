// Arrive/leave soak over the real Linux driver. Each cycle starts
// corvatch-sim on a fresh pseudo-terminal with a fresh link, maps COM1 to
// the link, ticks "Open" on the main window, waits for the device's details
// (or the error text), ends the simulator with SIGTERM, waits for the
// window to see the device leave, and unticks "Open".
//
// usage: soak_bench [CYCLES [SIMULATOR]]   (1000 cycles, the built
//        corvatch-sim by default)
//
// Prints how the arrivals and departures went, the descriptors and memory
// of this process at the start and the end, and the time taken. It judges
// nothing: a run is read by its figures.

#include "Clock.h"
#include "UiTestSupport.h"
#include "uApplication.h"
#include "uComms.h"
#include "uCommsPosix.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

int OpenDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n - 1;  // the iterator's own
}

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

struct TCounts {
  int Details = 0;      // arrivals that showed the device's details
  int ErrorText = 0;    // arrivals that showed the error text
  int NoArrival = 0;    // neither within the bound
  int NotOpened = 0;    // "Open" would not open the port
  int NoSimulator = 0;  // the simulator did not start or print its terminal
  int NoDeparture = 0;  // the details were not cleared after the simulator ended
  int LinkLeft = 0;     // the simulator's link outlived it
  int Reported = 0;     // exceptions that reached the error box
};

enum class TArrival { Details, ErrorText, None };

TArrival AwaitArrival(TfmMain& fm) {
  TArrival seen = TArrival::None;
  const bool arrived = QTest::qWaitFor(
      [&] {
        const QString info = UiTest::Info(fm);
        if (info.startsWith(QStringLiteral(" Serial = ")))
          seen = TArrival::Details;
        else if (info.startsWith(QStringLiteral("*** ERROR ***")))
          seen = TArrival::ErrorText;
        return seen != TArrival::None;
      },
      20000);
  return arrived ? seen : TArrival::None;
}

// One cycle; false when the window is left in a state the next cycle
// cannot start from.
bool Cycle(TfmMain& fm, const QString& program, const QString& link, TCounts& counts) {
  QProcess simulator;
  simulator.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  simulator.start(program, {QStringLiteral("--link"), link});
  if (!simulator.waitForStarted(10000) || !QTest::qWaitFor([&] { return simulator.canReadLine(); }, 10000)) {
    ++counts.NoSimulator;
    simulator.kill();
    simulator.waitForFinished(10000);
    return true;
  }
  qputenv("CORVATCH_COM1", link.toLocal8Bit());

  UiTest::ClickCheckBox(fm, fm.cbOpen);
  if (!fm.Port().IsOpen()) {
    ++counts.NotOpened;
  } else {
    switch (AwaitArrival(fm)) {
      case TArrival::Details: ++counts.Details; break;
      case TArrival::ErrorText: ++counts.ErrorText; break;
      case TArrival::None: ++counts.NoArrival; break;
    }
  }

  simulator.terminate();  // SIGTERM
  if (!simulator.waitForFinished(10000)) {
    simulator.kill();
    simulator.waitForFinished(10000);
  }
  if (fm.Port().IsOpen() && !QTest::qWaitFor([&] { return UiTest::Info(fm).isEmpty(); }, 10000)) ++counts.NoDeparture;
  if (QFileInfo(link).isSymLink()) {
    ++counts.LinkLeft;
    QFile::remove(link);
  }

  if (fm.cbOpen->isChecked()) UiTest::ClickCheckBox(fm, fm.cbOpen);
  return !fm.cbOpen->isChecked() && !fm.Port().IsOpen();
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QTemporaryDir runtimeDir(QDir::tempPath() + QStringLiteral("/corvatch-soak-XXXXXX"));
  if (!runtimeDir.isValid()) {
    std::fprintf(stderr, "soak_bench: cannot make a temporary folder\n");
    return 1;
  }
  QFile::setPermissions(runtimeDir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  qputenv("XDG_RUNTIME_DIR", runtimeDir.path().toLocal8Bit());
  QApplication application(argc, argv);

  int cycles = 1000;
  QString program = QStringLiteral(CORVATCH_SIM_PROGRAM);
  if (argc > 1) {
    char* end = nullptr;
    cycles = static_cast<int>(std::strtol(argv[1], &end, 10));
    if (argc > 3 || *end != '\0' || cycles <= 0) {
      std::fprintf(stderr, "usage: soak_bench [CYCLES [SIMULATOR]]   (1000 cycles, the built corvatch-sim)\n");
      return 2;
    }
  }
  if (argc > 2) program = QString::fromLocal8Bit(argv[2]);
  // Every other COM port is mapped to nothing: the machine's own serial
  // ports are never opened.
  for (int n = 2; n <= 9; ++n) qputenv(QStringLiteral("CORVATCH_COM%1").arg(n).toLatin1(), "/nonexistent/corvatch");

  TCounts counts;
  Application::SetErrorReporter([&](const QString&, const QString& text) {
    ++counts.Reported;
    std::fprintf(stderr, "soak_bench: error box: %s\n", text.toLocal8Bit().constData());
  });

  TSystemClock clock;
  TPosixPlatform platform;
  TfmMain fm(platform, clock);
  if (!UiTest::ShowAndWait(fm)) {
    std::fprintf(stderr, "soak_bench: the window was not shown\n");
    return 1;
  }
  fm.cbPort->setCurrentIndex(0);  // COM1

  // After the window is up, so that the start figures count what it holds.
  const int descriptorsAtStart = OpenDescriptors();
  const long rssAtStart = ResidentKiB();
  std::printf("soak: %s\n", program.toLocal8Bit().constData());
  std::printf("soak: %d cycles; at start: %d descriptors, %ld KiB resident\n", cycles, descriptorsAtStart, rssAtStart);
  std::fflush(stdout);

  QElapsedTimer elapsed;
  elapsed.start();
  int done = 0;
  for (; done < cycles; ++done) {
    const QString link = runtimeDir.filePath(QStringLiteral("com-%1").arg(done));
    if (!Cycle(fm, program, link, counts)) {
      std::fprintf(stderr, "soak_bench: the port would not close; stopping\n");
      ++done;
      break;
    }
    if ((done + 1) % 100 == 0) {
      std::printf("  %d cycles: %d details, %d error text, %d descriptors, %ld KiB\n", done + 1, counts.Details,
                  counts.ErrorText, OpenDescriptors(), ResidentKiB());
      std::fflush(stdout);
    }
  }
  const double seconds = static_cast<double>(elapsed.elapsed()) / 1000.0;

  std::printf("arrivals: %d with details, %d with the error text, %d with neither\n", counts.Details, counts.ErrorText,
              counts.NoArrival);
  std::printf(
      "departures not seen: %d; port not opened: %d; simulator not started: %d; links left: %d; "
      "error boxes: %d\n",
      counts.NoDeparture, counts.NotOpened, counts.NoSimulator, counts.LinkLeft, counts.Reported);
  std::printf("at end: %d descriptors, %ld KiB resident (start: %d, %ld KiB)\n", OpenDescriptors(), ResidentKiB(),
              descriptorsAtStart, rssAtStart);
  std::printf("time: %d cycles in %.1f s, %.2f s a cycle\n", done, seconds, done > 0 ? seconds / done : 0.0);
  return 0;
}
