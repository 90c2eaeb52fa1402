// The program's own start-up with one addition: once the main window has
// been shown, "Open" is ticked as a user ticks it, and a line on standard
// output says whether the port opened. Tests run it as a child and then do
// to it what a user's system does: send it a signal, or take its display;
// the reconnection benchmark times how soon it opens a port that came back.

#include "UiTestSupport.h"
#include "uComms.h"
#include "uStartup.h"

#include <QTimer>

#include <cstdio>

int main(int argc, char** argv) {
  return Startup::Main(argc, argv, [](TfmMain& fm) {
    QTimer::singleShot(0, &fm, [&fm] {
      const bool shown = QTest::qWaitForWindowExposed(&fm);
      if (shown) UiTest::ClickCheckBox(fm, fm.cbOpen);
      std::puts(shown && fm.Port().IsOpen() ? "port open" : "port not open");
      std::fflush(stdout);
    });
  });
}
