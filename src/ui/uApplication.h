#pragma once
// The application object's share of the tool: its title, the screen
// cursor, and the one place where an exception that escaped an event
// handler is reported.
//
// Qt must never see an exception leave a slot or an event handler, so each
// handler runs inside Guard(), which hands anything it throws to the
// reporter. The reporter shows a modal stop box captioned with the
// application title; tests replace it to capture the text instead.

#include "uStop.h"

#include <QFont>
#include <QString>

#include <exception>
#include <functional>
#include <string>

class QWidget;

namespace Application {

// The title names the program in error boxes; the main window's own
// caption is shorter.
inline constexpr const char* DefaultTitle = "Ondrask Corvatch Tool";
void SetTitle(const QString& title);
QString Title();

// The text of the error box for an exception's message: the message with a
// full stop added when it is not empty and its last character sorts after
// the full stop (every letter and digit does).
QString ErrorBoxText(const std::string& message);

// Receives (caption, text) of every reported exception.
using TErrorReporter = std::function<void(const QString& caption, const QString& text)>;
// Replaces the reporter and returns the previous one. An empty function
// restores the modal box.
TErrorReporter SetErrorReporter(TErrorReporter reporter);

// Shows an exception's message as the application's error box (or passes
// it to the installed reporter). Never throws.
void ShowException(const std::exception& e) noexcept;
void ShowUnknownException() noexcept;

// Runs one event handler; whatever it throws is reported, and the program
// goes on. A wait ended because the program is ending (EStopped) is no
// error: the event loop, back in control, ends the program.
template <typename F>
void Guard(F&& handler) noexcept {
  try {
    handler();
  } catch (const EStopped&) {
  } catch (const std::exception& e) {
    ShowException(e);
  } catch (...) {
    ShowUnknownException();
  }
}

// The face of the program's windows at the given pixel height: Tahoma,
// or where it is missing a sans-serif face of about its width, so that the
// layouts drawn for Tahoma keep their text inside the space they give it.
// The main window and the About box share it.
QFont WindowFont(int pixelSize);

// The screen cursor: one value for the whole application, like the
// classic toolkit's Screen.Cursor (not a stack).
enum class TScreenCursor { Default, HourGlass };
TScreenCursor ScreenCursor();
void SetScreenCursor(TScreenCursor cursor);

}  // namespace Application
