// The About box: what it shows, how it looks, and which keys and buttons
// close it.

#include "ElfFixture.h"
#include "uApplication.h"
#include "ufmAbout.h"

#include <QApplication>
#include <QFontInfo>
#include <QFrame>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

namespace {

QString ProgramFile() { return QCoreApplication::applicationFilePath(); }

QStringList Lines(const QPlainTextEdit* box) { return box->toPlainText().split(u'\n'); }

QString Copyright(const char* rest) { return QString(QChar(0xA9)) + QString::fromLatin1(rest); }

// Runs the box modally; `act` runs once it is up. A watchdog ends a box
// that nothing closed, so a failure cannot hang the run.
int ExecWith(TfmAbout& box, const std::function<void()>& act) {
  QTimer::singleShot(0, &box, [&] {
    EXPECT_TRUE(QTest::qWaitForWindowActive(&box));
    act();
  });
  QTimer watchdog;
  watchdog.setSingleShot(true);
  QObject::connect(&watchdog, &QTimer::timeout, &box, [&] { box.done(-1); });
  watchdog.start(5000);
  return box.exec();
}

}  // namespace

TEST(AboutBox, ShowsTheProgramsVersionData) {
  TfmAbout box(ProgramFile());
  EXPECT_EQ(Lines(box.memVersion),
            (QStringList{"Corvatch Tool", "1.1.0.2", "2008-Mar-18", "", Copyright(" 2008 Ondrask")}));
  const QStringList contact = Lines(box.Memo1);
  ASSERT_EQ(contact.size(), 2);
  EXPECT_TRUE(contact[0].startsWith("Web:\twww.")) << contact[0].toStdString();
  EXPECT_TRUE(contact[1].startsWith("Email:\t")) << contact[1].toStdString();
}

TEST(AboutBox, LinesForFilesWithoutTheBlock) {
  const VersionTest::TTempDir dir;
  auto foreign = VersionTest::ProgramData();
  foreign.Language = 0x0409;
  const std::string file = dir.File("foreign");
  VersionTest::WriteElf(file, VersionBlock::BuildVersionBlock(foreign));

  EXPECT_EQ(Lines(TfmAbout(QString::fromStdString(dir.File("missing"))).memVersion),
            (QStringList{"?", "?", "?", "", Copyright(" ?")}));
  EXPECT_EQ(Lines(TfmAbout(QString::fromStdString(file)).memVersion), (QStringList{"", "", "", "", ""}));
}

TEST(AboutBox, Layout) {
  TfmAbout box(ProgramFile());
  EXPECT_EQ(box.windowTitle(), "About");
  EXPECT_EQ(box.size(), QSize(298, 247));
  EXPECT_EQ(box.minimumSize(), box.maximumSize());  // not resizable
  EXPECT_FALSE(box.windowFlags() & Qt::WindowContextHelpButtonHint);
  EXPECT_EQ(box.font().pixelSize(), 11);
  // The same face as the main window, and one of Tahoma's width (the
  // packages the tool installs bring one), not whatever sans-serif face
  // the system falls back to.
  const QString face = QFontInfo(box.font()).family();
  EXPECT_EQ(face, QFontInfo(Application::WindowFont(12)).family()) << face.toStdString();
  EXPECT_TRUE(face == "Tahoma" || face == "Liberation Sans") << face.toStdString();
  for (const char* name : {"Panel1", "Image1", "memVersion", "Memo1", "OKButton"})
    EXPECT_NE(box.findChild<QWidget*>(name), nullptr) << name;
  EXPECT_EQ(box.memVersion->geometry(), QRect(48, 64, 225, 89));
  EXPECT_EQ(box.memVersion->parentWidget(), box.Panel1);
  EXPECT_EQ(box.OKButton->geometry(), QRect(111, 212, 75, 25));
  EXPECT_TRUE(box.OKButton->isDefault());
  for (const QPlainTextEdit* text : {box.memVersion, box.Memo1}) {
    EXPECT_TRUE(text->isReadOnly());
    EXPECT_TRUE(text->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_EQ(text->frameShape(), QFrame::NoFrame);
    EXPECT_EQ(text->palette().color(QPalette::Base), box.palette().color(QPalette::Button));
  }
  // Tab order: Memo1, memVersion, OKButton, and round again.
  box.show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&box));
  box.Memo1->setFocus();
  for (QWidget* next :
       {static_cast<QWidget*>(box.memVersion), static_cast<QWidget*>(box.OKButton), static_cast<QWidget*>(box.Memo1)}) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), next) << next->objectName().toStdString();
  }
  box.hide();

  // The logo: its background (bottom-left pixel's colour) is not drawn.
  const QImage logo = box.Image1->pixmap().toImage();
  ASSERT_EQ(logo.size(), QSize(202, 23));
  EXPECT_EQ(qAlpha(logo.pixel(0, logo.height() - 1)), 0);
  EXPECT_EQ(qAlpha(logo.pixel(logo.width() - 1, 0)), 0);
  int opaque = 0;
  for (int y = 0; y < logo.height(); ++y)
    for (int x = 0; x < logo.width(); ++x) opaque += qAlpha(logo.pixel(x, y)) == 255;
  EXPECT_GT(opaque, 200);
}

// Each way out returns from the modal run; Escape and Enter in a text box
// are not ways out.
TEST(AboutBox, ClosingAndNotClosing) {
  TfmAbout box(ProgramFile());
  const QString shown = box.memVersion->toPlainText();
  struct TCase {
    const char* Name;
    std::function<void()> Act;
    bool Closes;
    int Result;
  } cases[] = {
      {"OK clicked", [&] { QTest::mouseClick(box.OKButton, Qt::LeftButton); }, true, QDialog::Accepted},
      {"Enter on OK", [&] { QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return); }, true, QDialog::Accepted},
      {"close box", [&] { box.close(); }, true, QDialog::Rejected},
      {"Escape", [&] { QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape); }, false, QDialog::Accepted},
      {"Enter in memVersion",
       [&] {
         box.memVersion->setFocus();
         QTest::keyClick(box.memVersion, Qt::Key_Return);
       },
       false, QDialog::Accepted},
      {"Enter in Memo1",
       [&] {
         box.Memo1->setFocus();
         QTest::keyClick(box.Memo1, Qt::Key_Enter);
       },
       false, QDialog::Accepted},
  };
  for (const auto& c : cases) {
    const int result = ExecWith(box, [&] {
      // Every opening starts with the focus on OK.
      EXPECT_EQ(QApplication::focusWidget(), box.OKButton) << c.Name;
      c.Act();
      QCoreApplication::processEvents();
      EXPECT_EQ(box.isVisible(), !c.Closes) << c.Name;
      if (box.isVisible()) box.OKButton->click();
    });
    EXPECT_EQ(result, c.Result) << c.Name;
    // Opening again shows the same text, read once at creation.
    EXPECT_EQ(box.memVersion->toPlainText(), shown) << c.Name;
  }
}
