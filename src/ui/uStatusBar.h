#pragma once
// The main window's status bar: the state in words ("Waiting for the
// Corvatch: CTS and DSR are down", "Device present: 19200 baud, 8 data
// bits, no parity", ...) and a lamp each for CTS and DSR.
//
// The words are wrapped, never cut: the bar is two lines high, and taller
// when the words need more lines at its width (up to MaxLines; only text
// from outside gets that long, and beyond it the last line ends in "…" and
// the tooltip holds the whole). A state the user must not pass over (a
// device left half-programmed) has a warning sign before its words.
//
// Setting what is already shown changes nothing and paints nothing: the
// window sets the words and both lamps at each change of the connection
// monitor's state, and most changes leave some of them as they were.

#include <QStatusBar>

class QLabel;
class TLamp;
class TStateText;

class TStatusBar final : public QStatusBar {
  Q_OBJECT

public:
  explicit TStatusBar(QWidget* parent = nullptr);

  static constexpr int MinLines = 2;
  static constexpr int MaxLines = 6;

  // A lamp is grey while its line is down, green while it is up, and
  // hollow when the line cannot be read (a pseudo-terminal, a network port
  // that has said nothing of it).
  enum class TLampState { Down, Up, Unknown };
  void SetLines(TLampState cts, TLampState dsr);
  enum class TMark { None, Warning };
  void SetState(const QString& text, TMark mark = TMark::None);

  QString State() const;
  bool Warned() const;
  bool CtsOn() const;
  bool DsrOn() const;
  TLampState Cts() const;
  TLampState Dsr() const;

  // The height the words need, as the window's layout is to give it.
  QSize sizeHint() const override;
  // The bar's height for the words shown and a bar `width` pixels wide.
  int HeightFor(int width) const;

  // Paints now whatever has changed: the caller is about to block the
  // event loop (connecting to a network port, asking or programming the
  // device).
  void PaintNow();

signals:
  // The words now need another height at the bar's width: the bar has
  // taken it, and the window grows or shrinks by the difference so that
  // the form above keeps its size.
  void HeightChanged(int oldHeight, int newHeight);

protected:
  void resizeEvent(QResizeEvent* event) override;

private:
  // Fits the words to the width, places the sign, the words and the lamps,
  // and takes the height they need.
  void Arrange(bool tell);
  int TextWidth(int width) const;

  QLabel* FSign = nullptr;
  TStateText* FState = nullptr;
  TLamp* FCts = nullptr;
  TLamp* FDsr = nullptr;
  TMark FMark = TMark::None;
  int FHeight = 0;
};
