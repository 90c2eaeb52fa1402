#include "ufmAbout.h"

#include "QueryVersion.h"
#include "uApplication.h"
#include "uDisplayText.h"

#include <QBitmap>
#include <QFile>
#include <QFrame>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>

namespace {

constexpr int ClientWidth = 298;
constexpr int ClientHeight = 247;
constexpr int FontPixels = 11;
constexpr int MemoTabStop = 40;  // lines up "Web:" and "Email:" values

const char* const LogoResource = ":/corvatch/OndraskLogo.bmp";
#ifndef CORVATCH_WEBSITE
#error "CORVATCH_WEBSITE comes from the build's names (CorvatchVersion.cmake)"
#endif
#ifndef CORVATCH_EMAIL
#error "CORVATCH_EMAIL comes from the build's names (CorvatchVersion.cmake)"
#endif
const char* const ContactText = "Web:\t" CORVATCH_WEBSITE "\nEmail:\t" CORVATCH_EMAIL;

// A read-only, borderless text box in the button-face colour whose text can
// be selected and copied.
QPlainTextEdit* NewInfoBox(QWidget* parent, const char* name, const QRect& place) {
  auto* box = new QPlainTextEdit(parent);
  box->setObjectName(QString::fromLatin1(name));
  box->setGeometry(place);
  box->setReadOnly(true);
  box->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  box->setFrameShape(QFrame::NoFrame);
  box->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  box->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  box->setTabChangesFocus(true);
  box->setTabStopDistance(MemoTabStop);
  box->document()->setDocumentMargin(1);
  QPalette palette = box->palette();
  palette.setColor(QPalette::Base, palette.color(QPalette::Button));
  box->setPalette(palette);
  box->setFocusPolicy(Qt::StrongFocus);
  return box;
}

// The logo with its background (the colour of its bottom-left pixel) left
// out, so that it stands on the panel's colour.
QPixmap TransparentLogo() {
  const QImage image(QString::fromLatin1(LogoResource));
  if (image.isNull()) return {};
  QPixmap logo = QPixmap::fromImage(image);
  const QColor background = image.pixelColor(0, image.height() - 1);
  logo.setMask(QBitmap(logo.createMaskFromColor(background, Qt::MaskInColor)));
  return logo;
}

}  // namespace

// The logo lives in this static library's Qt resource, which nothing
// else refers to; naming it here links it in. (The macro must be used
// outside any namespace.)
static void InitPictures() {
  static const bool done = [] {
    Q_INIT_RESOURCE(corvatch);
    return true;
  }();
  (void)done;
}

TfmAbout::TfmAbout(const QString& programFile, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                          Qt::MSWindowsFixedSizeDialogHint) {
  InitPictures();
  setObjectName(QStringLiteral("fmAbout"));
  setWindowTitle(QStringLiteral("About"));
  setFixedSize(ClientWidth, ClientHeight);
  setModal(true);
  setFont(Application::WindowFont(FontPixels));

  Panel1 = new QFrame(this);
  Panel1->setObjectName(QStringLiteral("Panel1"));
  Panel1->setGeometry(8, 8, 281, 193);
  // A sunken box of single lines: lowered outside, raised inside.
  Panel1->setFrameStyle(QFrame::Box | QFrame::Sunken);
  Panel1->setLineWidth(1);
  Panel1->setMidLineWidth(0);

  Image1 = new QLabel(Panel1);
  Image1->setObjectName(QStringLiteral("Image1"));
  Image1->setGeometry(48, 16, 200, 33);
  Image1->setAlignment(Qt::AlignCenter);
  // The logo is read when the box is first shown (showEvent): decoding a
  // picture makes Qt look through its image-format plugins, which the
  // program's start, where this box is made, should not wait for.

  // Created in tab order: Memo1, memVersion, then OKButton.
  Memo1 = NewInfoBox(Panel1, "Memo1", {48, 152, 225, 33});
  Memo1->setPlainText(QString::fromLatin1(ContactText));
  memVersion = NewInfoBox(Panel1, "memVersion", {48, 64, 225, 89});
  Memo1->installEventFilter(this);
  memVersion->installEventFilter(this);

  OKButton = new QPushButton(QStringLiteral("OK"), this);
  OKButton->setObjectName(QStringLiteral("OKButton"));
  OKButton->setGeometry(111, 212, 75, 25);
  OKButton->setDefault(true);
  connect(OKButton, &QPushButton::clicked, this, &QDialog::accept);

  setTabOrder(Memo1, memVersion);
  setTabOrder(memVersion, OKButton);

  FormCreate(QFile::encodeName(programFile).toStdString());
}

TfmAbout::~TfmAbout() { FormDestroy(); }

void TfmAbout::FormCreate(const std::string& programFile) {
  FReader = std::make_unique<TVersionReader>(programFile);
  memVersion->clear();
  memVersion->setPlainText(DecodeWin1252(FReader->Description()) + u'\n' + DecodeWin1252(FReader->FileVersion()) +
                           u'\n' + DecodeWin1252(FReader->FileDate()) + u'\n' + u'\n' +
                           DecodeWin1252(FReader->Copyright()));
}

void TfmAbout::FormDestroy() { FReader.reset(); }

void TfmAbout::keyPressEvent(QKeyEvent* event) {
  // The box has no Cancel: Escape is swallowed rather than closing it.
  if (event->key() == Qt::Key_Escape) {
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

bool TfmAbout::eventFilter(QObject* watched, QEvent* event) {
  // Enter in a text box does not reach the default button: a multi-line box
  // takes Return for itself, even when it cannot be changed.
  if ((watched == memVersion || watched == Memo1) && event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) return true;
  }
  return QDialog::eventFilter(watched, event);
}

void TfmAbout::showEvent(QShowEvent* event) {
  if (Image1->pixmap().isNull()) Image1->setPixmap(TransparentLogo());
  QDialog::showEvent(event);
  if (const QScreen* screen = this->screen()) {
    QRect frame = frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    move(frame.topLeft());
  }
  OKButton->setFocus(Qt::OtherFocusReason);
}
