// GoogleTest main for widget tests: one QApplication for the whole run, on
// the offscreen platform (the system's own on Windows) unless the caller
// chose another.

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
#ifdef _WIN32
  // Qt's offscreen platform has no fonts on Windows (it looks in Qt's own,
  // empty, fonts folder), so every text would be measured in a box font:
  // the system's own platform measures with the program's faces.
  constexpr const char* DefaultPlatform = "windows";
#else
  constexpr const char* DefaultPlatform = "offscreen";
#endif
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", DefaultPlatform);
  // Qt warns about a missing or shared runtime directory; give it a
  // private one.
  QTemporaryDir runtimeDir(QDir::tempPath() + QStringLiteral("/corvatch-ui-XXXXXX"));
  if (runtimeDir.isValid()) {
    QFile::setPermissions(runtimeDir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", runtimeDir.path().toLocal8Bit());
  }
  QApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
