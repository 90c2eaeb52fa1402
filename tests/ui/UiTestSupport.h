#pragma once
// Input helpers: click what a user would click, through the window's
// QWindow at mapped coordinates, so a covered or hidden control is missed
// as it would be by a real mouse.

#include "uApplication.h"
#include "ufmMain.h"

#include <QtTest/qtestspontaneevent.h>
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QTest>
#include <QWheelEvent>
#include <QWindow>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

namespace UiTest {

inline void ClickAt(TfmMain& fm, QWidget* widget, QPoint local) {
  QTest::mouseClick(fm.windowHandle(), Qt::LeftButton, Qt::NoModifier, widget->mapTo(&fm, local));
}

inline void Click(TfmMain& fm, QWidget* widget) { ClickAt(fm, widget, widget->rect().center()); }

// On the box itself, where a check box always takes the click.
inline void ClickCheckBox(TfmMain& fm, QCheckBox* box) { ClickAt(fm, box, QPoint(7, box->height() / 2)); }

// Chooses COMn in the list and ticks "Open".
inline void OpenPort(TfmMain& fm, int number) {
  fm.ChoosePort(number);
  ClickCheckBox(fm, fm.cbOpen);
}

inline void ClickMenuBar(TfmMain& fm, QAction* action) {
  ClickAt(fm, fm.MainMenu1, fm.MainMenu1->actionGeometry(action).center());
}

// Wheel notches (positive: towards the user, down a list) over a control,
// delivered to the window as the window system delivers a user's wheel:
// spontaneous, so Qt routes it to the control under the pointer and applies
// the focus-by-wheel rules.
inline void WheelAt(TfmMain& fm, QWidget* widget, int notches) {
  const QPointF position = widget->mapTo(&fm, widget->rect().center());
  QWheelEvent event(position, fm.mapToGlobal(position), QPoint(), QPoint(0, -120 * notches), Qt::NoButton,
                    Qt::NoModifier, Qt::NoScrollPhase, false);
  QSpontaneKeyEvent::setSpontaneous(&event);
  QCoreApplication::sendEvent(fm.windowHandle(), &event);
}

inline QString Info(const TfmMain& fm) { return fm.memInfo->toPlainText(); }

// Picks a list item with the arrow keys, as a keyboard user would.
inline void ChooseByKeys(QComboBox* list, int index) {
  list->setFocus();
  while (list->currentIndex() < index) QTest::keyClick(list, Qt::Key_Down);
  while (list->currentIndex() > index) QTest::keyClick(list, Qt::Key_Up);
}

// The application's error box while it lives: the texts it would have
// shown, in order, instead of a modal box; the reporter before it is put
// back at its end.
class TErrorCapture {
public:
  TErrorCapture()
      : FPrevious(
            Application::SetErrorReporter([this](const QString&, const QString& text) { Errors.push_back(text); })) {}
  ~TErrorCapture() { Application::SetErrorReporter(std::move(FPrevious)); }
  TErrorCapture(const TErrorCapture&) = delete;
  TErrorCapture& operator=(const TErrorCapture&) = delete;

  // The first text, for a failure's message.
  std::string First() const { return Errors.empty() ? std::string() : Errors.front().toStdString(); }

  std::vector<QString> Errors;

private:
  Application::TErrorReporter FPrevious;
};

inline bool ShowAndWait(TfmMain& fm) {
  fm.show();
  return QTest::qWaitForWindowExposed(&fm);
}

// What the process writes to standard error while it lives.
class TStderrCapture {
public:
  TStderrCapture() {
    std::fflush(stderr);
    FSaved = dup(STDERR_FILENO);
    FFile = std::tmpfile();
    dup2(fileno(FFile), STDERR_FILENO);
  }
  ~TStderrCapture() {
    std::fflush(stderr);
    dup2(FSaved, STDERR_FILENO);
    close(FSaved);
    std::fclose(FFile);
  }
  TStderrCapture(const TStderrCapture&) = delete;
  TStderrCapture& operator=(const TStderrCapture&) = delete;

  // The lines the tool wrote as itself; Qt's own warnings do not count.
  std::vector<std::string> ToolLines() {
    std::fflush(stderr);
    std::rewind(FFile);
    std::vector<std::string> lines;
    char buffer[1024];
    while (std::fgets(buffer, sizeof buffer, FFile) != nullptr) {
      const std::string line(buffer);
      if (line.rfind(CORVATCH_COMMAND_NAME ": ", 0) == 0) lines.push_back(line);
    }
    return lines;
  }

private:
  int FSaved = -1;
  std::FILE* FFile = nullptr;
};

}  // namespace UiTest
