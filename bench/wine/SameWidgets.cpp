// The floor for the Windows program's start-up: a Qt window with the same
// widgets as the main window (menu bar, port and setting lists, check
// boxes, labels, the reply's text box, the program button, a status bar)
// at the same size, built with the same Qt and doing nothing else: what Qt
// itself takes to map that window.

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QMainWindow>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  QMainWindow window;
  window.setWindowTitle(QStringLiteral("Same widgets"));
  QMenu* file = window.menuBar()->addMenu(QStringLiteral("&File"));
  file->addAction(QStringLiteral("E&xit"), &application, &QApplication::quit);
  window.menuBar()->addMenu(QStringLiteral("&Help"))->addAction(QStringLiteral("&About"));

  auto* form = new QWidget;
  auto* grid = new QGridLayout(form);
  auto* port = new QComboBox;
  for (int n = 1; n <= 9; ++n) port->addItem(QStringLiteral("COM%1").arg(n));
  grid->addWidget(port, 0, 0);
  grid->addWidget(new QCheckBox(QStringLiteral("Open")), 0, 1);
  grid->addWidget(new QPlainTextEdit, 1, 0, 1, 2);
  grid->addWidget(new QCheckBox(QStringLiteral("Set")), 2, 0);
  const char* labels[] = {"Mode", "PC speed", "Speed", "Parity", "Format"};
  int row = 3;
  for (const char* label : labels) {
    grid->addWidget(new QLabel(QString::fromLatin1(label)), row, 0);
    auto* list = new QComboBox;
    list->addItems({QStringLiteral("one"), QStringLiteral("two"), QStringLiteral("three")});
    grid->addWidget(list, row++, 1);
  }
  grid->addWidget(new QPushButton(QStringLiteral("Program")), row, 1);
  window.setCentralWidget(form);
  window.statusBar()->showMessage(QStringLiteral("Closed"));
  window.resize(291, 405 + window.menuBar()->sizeHint().height() + window.statusBar()->sizeHint().height());
  window.show();
  return QApplication::exec();
}
