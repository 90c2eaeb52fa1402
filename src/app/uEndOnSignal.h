#pragma once
// Terminating signals end the event loop instead of the process.
//
// Killed outright, the program never destroys its main window, so the port
// is never closed: a terminal stays exclusive, and the next program (or
// the next run, as an ordinary user) cannot open it. Caught, SIGTERM,
// SIGINT and SIGHUP only end the event loop; the window is then destroyed
// as after "Exit" and its port closes itself. Once that is done, the
// program ends by the same signal, so its parent still sees it killed by
// that signal. A signal the parent had ignored (nohup) stays ignored.
//
// Nothing here on Windows, where these signals do not reach a windowed
// program.

#include <memory>

class TEndOnSignal {
public:
  // Needs the application object; one at a time.
  TEndOnSignal();
  // Puts the earlier handlers back.
  ~TEndOnSignal();
  TEndOnSignal(const TEndOnSignal&) = delete;
  TEndOnSignal& operator=(const TEndOnSignal&) = delete;

  // The last terminating signal that arrived while one was installed, or 0.
  static int Received();
  // Ends the process by the received signal, with its default action;
  // returns only when none was received (or the signal did not end it).
  static void RaiseReceived();

private:
  struct TState;
  std::unique_ptr<TState> FState;
};
