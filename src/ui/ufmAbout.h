#pragma once
// fmAbout: the modal About box with the program's description, version,
// date and copyright, read once from its own version block.

#include "uWindowIcon.h"  // ProgramIcon(), which the program sets as it starts

#include <QDialog>

#include <memory>
#include <string>

class QFrame;
class QKeyEvent;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QShowEvent;
class TVersionReader;

class TfmAbout : public QDialog {
  Q_OBJECT

public:
  // `programFile` is the running executable, whose version block is read
  // now and shown on every opening.
  explicit TfmAbout(const QString& programFile, QWidget* parent = nullptr);
  ~TfmAbout() override;

  QFrame* Panel1;
  QLabel* Image1;
  QPlainTextEdit* memVersion;
  QPlainTextEdit* Memo1;
  QPushButton* OKButton;

protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent* event) override;

private:
  void FormCreate(const std::string& programFile);
  void FormDestroy();

  std::unique_ptr<TVersionReader> FReader;
};
