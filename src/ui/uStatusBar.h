#pragma once
// The main window's status bar: the state in a few words ("Waiting for the
// Corvatch", "Device present", ...) and a lamp each for CTS and DSR.
//
// Setting what is already shown changes nothing and paints nothing: the
// window sets the words and both lamps at each change of the connection
// monitor's state, and most changes leave some of them as they were.

#include <QStatusBar>

class TLamp;
class TStateText;

class TStatusBar final : public QStatusBar {
  Q_OBJECT

public:
  explicit TStatusBar(QWidget* parent = nullptr);

  // A lamp is grey while its line is down, green while it is up, and
  // hollow when the line cannot be read (a pseudo-terminal, a network port
  // that has said nothing of it).
  enum class TLampState { Down, Up, Unknown };
  void SetLines(TLampState cts, TLampState dsr);
  // Shortened with "…" when the bar is too narrow, and then whole in the
  // tooltip.
  void SetState(const QString& text);

  QString State() const;
  bool CtsOn() const;
  bool DsrOn() const;
  TLampState Cts() const;
  TLampState Dsr() const;

  // Paints now whatever has changed: the caller is about to block the
  // event loop (connecting to a network port, asking or programming the
  // device).
  void PaintNow();

private:
  TStateText* FState = nullptr;
  TLamp* FCts = nullptr;
  TLamp* FDsr = nullptr;
};
