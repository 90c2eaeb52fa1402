// The window over the real Linux driver: the separate simulator program
// serves the device on a pseudo-terminal (whose lines read as present),
// COM1 is mapped to it, and the window runs in real time.

#include "Clock.h"
#include "UiTestSupport.h"
#include "uApplication.h"
#include "uComms.h"
#include "uCommsPosix.h"

#include <QProcess>
#include <QPushButton>

#include <gtest/gtest.h>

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

}  // namespace
