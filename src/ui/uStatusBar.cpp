#include "uStatusBar.h"

#include <QFontMetrics>
#include <QLabel>
#include <QPainter>
#include <QResizeEvent>

// A modem line's lamp: a small disc, green while the line is up, grey
// while it is down, a hollow ring while it cannot be read; the line's name
// beside it.
class TLamp final : public QWidget {
public:
  using TState = TStatusBar::TLampState;

  TLamp(const QString& name, QWidget* parent) : QWidget(parent), FName(name) {
    setObjectName(QStringLiteral("lamp") + name);
    setAccessibleName(name);
    ShowState();
  }

  TState State() const { return FState; }
  void SetState(TState state) {
    if (state == FState) return;
    FState = state;
    ShowState();
    update();
  }

  QSize sizeHint() const override {
    const QFontMetrics metrics(font());
    // Room after the name too, so that the last lamp's stays clear of the
    // window's edge.
    return {Diameter() + Gap + metrics.horizontalAdvance(FName) + 2 * Gap, metrics.height()};
  }
  QSize minimumSizeHint() const override { return sizeHint(); }

protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const int d = Diameter();
    const QRectF disc(0.5, (height() - d) / 2 + 0.5, d - 1, d - 1);
    switch (FState) {
      case TState::Up:
        painter.setPen(QColor(0x1d, 0x6b, 0x1d));
        painter.setBrush(QColor(0x2e, 0xc2, 0x2e));
        break;
      case TState::Down:
        painter.setPen(QColor(0x60, 0x60, 0x60));
        painter.setBrush(QColor(0xb4, 0xb4, 0xb4));
        break;
      case TState::Unknown:
        painter.setPen(QColor(0x60, 0x60, 0x60));
        painter.setBrush(Qt::NoBrush);
        break;
    }
    painter.drawEllipse(disc);
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(QRect(d + Gap, 0, width() - d - Gap, height()), Qt::AlignLeft | Qt::AlignVCenter, FName);
  }

private:
  static constexpr int Gap = 3;
  int Diameter() const { return QFontMetrics(font()).ascent() * 3 / 4; }
  void ShowState() {
    const QString state = FState == TState::Up     ? QStringLiteral("up")
                          : FState == TState::Down ? QStringLiteral("down")
                                                   : QStringLiteral("unknown");
    setAccessibleDescription(state);
    setToolTip(FState == TState::Unknown ? FName + QStringLiteral(" cannot be read on this port")
                                         : FName + QStringLiteral(" is ") + state);
  }

  QString FName;
  TState FState = TState::Down;
};

// The state's words, cut short with "…" to the width the bar gives them
// rather than widening the window.
class TStateText final : public QLabel {
public:
  explicit TStateText(QWidget* parent) : QLabel(parent) {
    setObjectName(QStringLiteral("stateText"));
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  }

  const QString& Full() const { return FFull; }
  void SetFull(const QString& text) {
    if (text == FFull) return;
    FFull = text;
    setAccessibleName(text);
    Fit();
  }

protected:
  void resizeEvent(QResizeEvent* event) override {
    QLabel::resizeEvent(event);
    Fit();
  }

private:
  void Fit() {
    const QString shown = fontMetrics().elidedText(FFull, Qt::ElideRight, contentsRect().width());
    if (shown != text()) setText(shown);
    const QString tip = shown == FFull ? QString() : FFull;
    if (tip != toolTip()) setToolTip(tip);
  }

  QString FFull;
};

TStatusBar::TStatusBar(QWidget* parent) : QStatusBar(parent) {
  setObjectName(QStringLiteral("sbStatus"));
  // The window is small; the grip would take the state's room, and the
  // frame resizes it anyway.
  setSizeGripEnabled(false);
  FState = new TStateText(this);
  FCts = new TLamp(QStringLiteral("CTS"), this);
  FDsr = new TLamp(QStringLiteral("DSR"), this);
  addWidget(FState, 1);
  addPermanentWidget(FCts);
  addPermanentWidget(FDsr);
}

void TStatusBar::SetLines(TLampState cts, TLampState dsr) {
  FCts->SetState(cts);
  FDsr->SetState(dsr);
}

void TStatusBar::SetState(const QString& text) { FState->SetFull(text); }

QString TStatusBar::State() const { return FState->Full(); }
bool TStatusBar::CtsOn() const { return FCts->State() == TLampState::Up; }
bool TStatusBar::DsrOn() const { return FDsr->State() == TLampState::Up; }
TStatusBar::TLampState TStatusBar::Cts() const { return FCts->State(); }
TStatusBar::TLampState TStatusBar::Dsr() const { return FDsr->State(); }

void TStatusBar::PaintNow() { repaint(); }
