#include "uApplication.h"

#include "uDisplayText.h"

#include <QApplication>
#include <QCursor>
#include <QMessageBox>

namespace Application {
namespace {

QString& TitleStore() {
  static QString title = QString::fromLatin1(DefaultTitle);
  return title;
}

TErrorReporter& ReporterStore() {
  static TErrorReporter reporter;
  return reporter;
}

void ShowErrorBox(const QString& caption, const QString& text) {
  // Parented to the active window so that it is modal to it and centred on
  // it, like the classic application's exception box.
  QMessageBox box(QMessageBox::Critical, caption, text, QMessageBox::Ok, QApplication::activeWindow());
  box.exec();
}

void Report(const std::string& message) noexcept {
  try {
    const QString text = ErrorBoxText(message);
    if (const TErrorReporter& reporter = ReporterStore()) {
      reporter(Title(), text);
    } else {
      ShowErrorBox(Title(), text);
    }
  } catch (...) {
    // Reporting itself failed (out of memory, a throwing test reporter):
    // there is nobody left to tell, and the event loop must go on.
  }
}

}  // namespace

void SetTitle(const QString& title) { TitleStore() = title; }
QString Title() { return TitleStore(); }

QString ErrorBoxText(const std::string& message) {
  std::string text = message;
  if (!text.empty() && static_cast<unsigned char>(text.back()) > static_cast<unsigned char>('.')) text += '.';
  return DecodeWin1252(text);
}

TErrorReporter SetErrorReporter(TErrorReporter reporter) {
  TErrorReporter previous = std::move(ReporterStore());
  ReporterStore() = std::move(reporter);
  return previous;
}

void ShowException(const std::exception& e) noexcept { Report(e.what()); }

void ShowUnknownException() noexcept { Report("Unknown exception"); }

QFont WindowFont(int pixelSize) {
  QFont font;
  font.setFamilies({QStringLiteral("Tahoma"), QStringLiteral("Liberation Sans"), QStringLiteral("Arial"),
                    QStringLiteral("Nimbus Sans"), QStringLiteral("Helvetica")});
  font.setPixelSize(pixelSize);
  font.setStyleHint(QFont::SansSerif);
  return font;
}

TScreenCursor ScreenCursor() {
  const QCursor* cursor = QApplication::overrideCursor();
  return cursor != nullptr && cursor->shape() == Qt::WaitCursor ? TScreenCursor::HourGlass : TScreenCursor::Default;
}

void SetScreenCursor(TScreenCursor cursor) {
  if (cursor == TScreenCursor::Default) {
    // Back to each widget's own cursor: drop every override.
    while (QApplication::overrideCursor() != nullptr) QApplication::restoreOverrideCursor();
    return;
  }
  if (QApplication::overrideCursor() != nullptr) {
    QApplication::changeOverrideCursor(QCursor(Qt::WaitCursor));
  } else {
    QApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
  }
}

}  // namespace Application
