#include "uStatusBar.h"

#include <QFontMetrics>
#include <QLabel>
#include <QPainter>
#include <QResizeEvent>
#include <QStyle>

#include <algorithm>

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

// The state's words, wrapped to the width the bar gives them; cut short
// with "…" only beyond the bar's most lines, and then whole in the tooltip.
class TStateText final : public QLabel {
public:
  explicit TStateText(QWidget* parent) : QLabel(parent) {
    setObjectName(QStringLiteral("stateText"));
    setWordWrap(true);
    setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    setTextFormat(Qt::PlainText);
  }

  const QString& Full() const { return FFull; }
  void SetFull(const QString& text) {
    if (text == FFull) return;
    FFull = text;
    setAccessibleName(text);
  }

  // The height the words take wrapped to `width`: at most MaxLines lines.
  int TextHeight(int width) const { return WrappedHeight(Shown(width), width); }

  // Shows the words as they fit `width`.
  void Fit(int width) {
    const QString shown = Shown(width);
    if (shown != text()) setText(shown);
    // Only words cut short need the tooltip; break marks alone do not.
    const QString tip = QString(shown).remove(QChar(0x200B)) == FFull ? QString() : FFull;
    if (tip != toolTip()) setToolTip(tip);
  }

private:
  QRect Wrapped(const QString& text, int width) const {
    return fontMetrics().boundingRect(QRect(0, 0, std::max(width, 1), 1 << 20), Qt::TextWordWrap, text);
  }
  int WrappedHeight(const QString& text, int width) const {
    const QRect wrapped = Wrapped(text, width);
    // A word wider than the line would be cut at the edge: it counts as
    // too tall.
    return wrapped.width() > std::max(width, 1) ? 1 << 20 : wrapped.height();
  }
  QString Shown(int width) const {
    const int most = TStatusBar::MaxLines * fontMetrics().lineSpacing();
    if (WrappedHeight(FFull, width) <= most) return FFull;
    // A path or a device's name too long for a line may break after its
    // separators too, as the line breaker breaks after a hyphen.
    if (Wrapped(FFull, width).width() > width) {
      QString breakable;
      for (const QChar c : FFull) {
        breakable += c;
        if (c == QLatin1Char('_') || c == QLatin1Char('/') || c == QLatin1Char('.') || c == QLatin1Char('\\'))
          breakable += QChar(0x200B);
      }
      if (WrappedHeight(breakable, width) <= most) return breakable;
    }
    // Text from outside too long for the bar: whatever fits, then "…".
    for (int budget = std::max(width, 1) * TStatusBar::MaxLines; budget > 0; budget -= std::max(width / 4, 1)) {
      const QString cut = fontMetrics().elidedText(FFull, Qt::ElideRight, budget);
      if (WrappedHeight(cut, width) <= most) return cut;
    }
    return QStringLiteral("\u2026");
  }

  QString FFull;
};

namespace {
// Room around the bar's content and between its parts; the warning sign's
// size.
constexpr int Margin = 2;
constexpr int Gap = 4;
constexpr int SignSize = 16;
}  // namespace

TStatusBar::TStatusBar(QWidget* parent) : QStatusBar(parent) {
  setObjectName(QStringLiteral("sbStatus"));
  // The window is small; the grip would take the state's room, and the
  // frame resizes it anyway.
  setSizeGripEnabled(false);
  // The parts are placed by hand (Arrange): the bar's own layout would
  // take its height from the words' size hint, which a wrapped label gives
  // for a width of its own choosing.
  FSign = new QLabel(this);
  FSign->setObjectName(QStringLiteral("stateWarning"));
  FSign->setAccessibleName(QStringLiteral("Warning"));
  FSign->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning, nullptr, this).pixmap(SignSize, SignSize));
  FSign->setFixedSize(SignSize, SignSize);
  FSign->hide();
  FState = new TStateText(this);
  FCts = new TLamp(QStringLiteral("CTS"), this);
  FDsr = new TLamp(QStringLiteral("DSR"), this);
  Arrange(false);
}

void TStatusBar::SetLines(TLampState cts, TLampState dsr) {
  FCts->SetState(cts);
  FDsr->SetState(dsr);
}

void TStatusBar::SetState(const QString& text, TMark mark) {
  if (text == FState->Full() && mark == FMark) return;
  FState->SetFull(text);
  FMark = mark;
  FSign->setVisible(mark == TMark::Warning);
  Arrange(true);
}

QString TStatusBar::State() const { return FState->Full(); }
bool TStatusBar::Warned() const { return FMark == TMark::Warning; }
bool TStatusBar::CtsOn() const { return FCts->State() == TLampState::Up; }
bool TStatusBar::DsrOn() const { return FDsr->State() == TLampState::Up; }
TStatusBar::TLampState TStatusBar::Cts() const { return FCts->State(); }
TStatusBar::TLampState TStatusBar::Dsr() const { return FDsr->State(); }

int TStatusBar::TextWidth(int width) const {
  const int lamps = std::max(FCts->sizeHint().width(), FDsr->sizeHint().width());
  const int sign = FMark == TMark::Warning ? SignSize + Gap : 0;
  return width - 2 * Margin - sign - Gap - lamps;
}

int TStatusBar::HeightFor(int width) const {
  const int lines = FState->fontMetrics().lineSpacing() * MinLines;
  const int lamps = FCts->sizeHint().height() + FDsr->sizeHint().height();
  return 2 * Margin + std::max({lines, lamps, SignSize, FState->TextHeight(TextWidth(width))});
}

QSize TStatusBar::sizeHint() const { return {QStatusBar::sizeHint().width(), FHeight}; }

void TStatusBar::resizeEvent(QResizeEvent* event) {
  QStatusBar::resizeEvent(event);
  // A window made wider or narrower by its user: the bar takes what its
  // words need, from the room above it.
  Arrange(false);
}

void TStatusBar::Arrange(bool tell) {
  const int height = HeightFor(width());
  if (height != FHeight) {
    const int old = FHeight;
    FHeight = height;
    setFixedHeight(height);
    if (tell && old != 0) emit HeightChanged(old, height);
  }
  const int inner = FHeight - 2 * Margin;
  int left = Margin;
  if (FMark == TMark::Warning) {
    FSign->move(left, Margin + (inner - SignSize) / 2);
    left += SignSize + Gap;
  }
  const int textWidth = TextWidth(width());
  FState->setGeometry(left, Margin, std::max(textWidth, 1), inner);
  FState->Fit(textWidth);
  const int lampWidth = std::max(FCts->sizeHint().width(), FDsr->sizeHint().width());
  const int lampHeight = FCts->sizeHint().height();
  const int lampTop = Margin + (inner - 2 * lampHeight) / 2;
  FCts->setGeometry(width() - Margin - lampWidth, lampTop, lampWidth, lampHeight);
  FDsr->setGeometry(width() - Margin - lampWidth, lampTop + lampHeight, lampWidth, lampHeight);
}

void TStatusBar::PaintNow() { repaint(); }
