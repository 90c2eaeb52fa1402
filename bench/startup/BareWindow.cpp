// The floor for start-up: a Qt Widgets window with nothing in it, built as
// the program is, so that the bench can say how much the program's own
// start adds to what Qt itself takes to map a window.

#include <QApplication>
#include <QWidget>

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  QWidget window;
  window.setWindowTitle(QStringLiteral("Bare window"));
  window.resize(400, 300);
  window.show();
  return QApplication::exec();
}
