// The window over the real Linux driver: the separate simulator program
// serves the device on a pseudo-terminal (whose lines read as present),
// COM1 is mapped to it, and the window runs in real time.

#include "Clock.h"
#include "UiTestSupport.h"
#include "uApplication.h"
#include "uComms.h"
#include "uCommsPosix.h"
#include "uStatusBar.h"

#include <QComboBox>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

TEST(PtyWindowTest, OpenOnARealTerminalShowsTheDevicesDetails) {
  QProcess simulator;
  simulator.start(QStringLiteral(CORVATCH_SIM_PROGRAM), {});
  ASSERT_TRUE(simulator.waitForStarted(10000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return simulator.canReadLine(); }, 10000)) << "no terminal path printed";
  const QByteArray path = simulator.readLine().trimmed();
  ASSERT_TRUE(path.startsWith("/dev/pts/")) << path.toStdString();

  // Every COM port is mapped: COM1 to the terminal, the rest to nothing.
  qputenv("CORVATCH_COM1", path);
  for (int n = 2; n <= 9; ++n) qputenv(QStringLiteral("CORVATCH_COM%1").arg(n).toLatin1(), "/nonexistent/corvatch");

  std::vector<QString> errors;
  auto previous = Application::SetErrorReporter([&](const QString&, const QString& text) { errors.push_back(text); });
  {
    TSystemClock clock;
    TPosixPlatform platform;
    TfmMain fm(platform, clock);
    ASSERT_TRUE(UiTest::ShowAndWait(fm));
    UiTest::ClickCheckBox(fm, fm.cbOpen);
    ASSERT_TRUE(fm.Port().IsOpen());
    // 250 ms to the first pass, 750 ms pause, the reply and its 100 ms of
    // quiet: about 1.2 s; the bound is generous for a loaded machine.
    EXPECT_TRUE(QTest::qWaitFor([&] { return fm.btnProgram->isEnabled(); }, 20000));
    EXPECT_TRUE(UiTest::Info(fm).startsWith(QStringLiteral(" Serial = "))) << UiTest::Info(fm).toStdString();
    EXPECT_TRUE(UiTest::Info(fm).contains(QStringLiteral("\n   Data = 19N8"))) << UiTest::Info(fm).toStdString();
  }
  Application::SetErrorReporter(std::move(previous));
  EXPECT_TRUE(errors.empty());
  simulator.terminate();
  EXPECT_TRUE(simulator.waitForFinished(10000));
}

// A simulated device ended and started again on the same link (an adapter
// unplugged and plugged in again): while "Open" stays ticked, the bar says
// the link was lost and the window opens the path again by itself, then
// handles the arrival as any other, without a click.
TEST(PtyWindowTest, ADeviceThatComesBackOnTheSameLinkIsPickedUpWithoutAClick) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString link = dir.filePath(QStringLiteral("corvatch"));
  qputenv("CORVATCH_COM1", link.toLocal8Bit());
  for (int n = 2; n <= 9; ++n) qputenv(QStringLiteral("CORVATCH_COM%1").arg(n).toLatin1(), "/nonexistent/corvatch");
  const auto startSimulator = [&link](QProcess& simulator) {
    simulator.start(QStringLiteral(CORVATCH_SIM_PROGRAM), {QStringLiteral("--link"), link});
    return simulator.waitForStarted(10000) && QTest::qWaitFor([&] { return simulator.canReadLine(); }, 10000);
  };

  std::vector<QString> errors;
  auto previous = Application::SetErrorReporter([&](const QString&, const QString& text) { errors.push_back(text); });
  {
    TSystemClock clock;
    TPosixPlatform platform;
    TfmMain fm(platform, clock);
    ASSERT_TRUE(UiTest::ShowAndWait(fm));
    for (int unit = 1; unit <= 2; ++unit) {
      SCOPED_TRACE(unit);
      QProcess simulator;
      ASSERT_TRUE(startSimulator(simulator));
      if (unit == 1) UiTest::ClickCheckBox(fm, fm.cbOpen);
      ASSERT_TRUE(fm.cbOpen->isChecked());
      EXPECT_TRUE(QTest::qWaitFor([&] { return fm.btnProgram->isEnabled(); }, 20000));
      EXPECT_TRUE(UiTest::Info(fm).startsWith(QStringLiteral(" Serial = "))) << UiTest::Info(fm).toStdString();
      simulator.terminate();
      ASSERT_TRUE(simulator.waitForFinished(10000));
      EXPECT_TRUE(
          QTest::qWaitFor([&] { return fm.sbStatus->State().startsWith(QStringLiteral("Link lost: ")); }, 20000))
          << fm.sbStatus->State().toStdString();
      EXPECT_TRUE(fm.sbStatus->State().endsWith(QStringLiteral("; reconnecting")));
      EXPECT_FALSE(fm.btnProgram->isEnabled());
      EXPECT_EQ(UiTest::Info(fm), QString());
      EXPECT_TRUE(fm.cbOpen->isChecked());
    }
  }
  Application::SetErrorReporter(std::move(previous));
  EXPECT_TRUE(errors.empty());
}

// A port that will not open, for a real cause on the real Linux platform:
// the box unticks itself, and the reason with its remedy ends the details
// box and goes to standard error.
TEST(PtyWindowTest, APortThatWillNotOpenSaysWhyInTheBoxAndOnStderr) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QByteArray file = dir.filePath(QStringLiteral("plain-file")).toLocal8Bit();
  ASSERT_EQ(close(open(file.constData(), O_CREAT | O_WRONLY, 0644)), 0);
  // A terminal that another program holds with its lock.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const QByteArray held = ptsname(master);
  const int holder = open(held.constData(), O_RDWR | O_NOCTTY);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);

  const struct {
    int Number;
    QByteArray Mapping;
    const char* Reason;
  } cases[] = {
      {2, file, "not a serial device: "},
      {3, "/nonexistent/corvatch", "no such device: "},
      {4, held, "in use by another program: "},
  };
  for (int n = 1; n <= 9; ++n) qputenv(QStringLiteral("CORVATCH_COM%1").arg(n).toLatin1(), "/nonexistent/corvatch");
  for (const auto& c : cases) qputenv(QStringLiteral("CORVATCH_COM%1").arg(c.Number).toLatin1(), c.Mapping);

  TSystemClock clock;
  TPosixPlatform platform;
  TfmMain fm(platform, clock);
  ASSERT_TRUE(UiTest::ShowAndWait(fm));
  for (const auto& c : cases) {
    const std::string line = "COM" + std::to_string(c.Number) + ": " + c.Reason;
    UiTest::TStderrCapture stderrLines;
    fm.cbPort->setCurrentIndex(c.Number - 1);
    UiTest::ClickCheckBox(fm, fm.cbOpen);
    EXPECT_FALSE(fm.cbOpen->isChecked()) << line;
    const QStringList lines = UiTest::Info(fm).split(QLatin1Char('\n'));
    EXPECT_EQ(lines.last().left(static_cast<qsizetype>(line.size())).toStdString(), line);
    const std::vector<std::string> told = stderrLines.ToolLines();
    ASSERT_EQ(told.size(), 1u) << line;
    EXPECT_NE(told[0].find(line), std::string::npos) << told[0];
  }
  close(holder);
  close(master);
}

}  // namespace
