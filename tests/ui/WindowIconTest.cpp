// The window icon built from the pixels compiled into the program: it must
// hold exactly the committed PNGs, and building and showing it must load
// none of Qt's image-format or icon-engine plugins (their scan is what made
// the window slow to appear).

#include "uWindowIcon.h"

#include <QFile>
#include <QImage>
#include <QSet>
#include <QWidget>

#include <gtest/gtest.h>

#include <array>

namespace {

constexpr std::array WindowSizes{16, 32, 48, 64, 128};

// The plugin libraries this process has mapped, by file.
QSet<QByteArray> MappedPlugins() {
  QSet<QByteArray> plugins;
  QFile maps(QStringLiteral("/proc/self/maps"));
  if (!maps.open(QIODevice::ReadOnly)) return plugins;
  for (const QByteArray& line : maps.readAll().split('\n')) {
    if (line.contains("/imageformats/") || line.contains("/iconengines/")) {
      plugins.insert(line.mid(line.indexOf('/')));
    }
  }
  return plugins;
}

TEST(WindowIcon, IsSetAndShownWithoutLoadingAPicturePlugin) {
  ASSERT_TRUE(QFile::exists(QStringLiteral("/proc/self/maps")));
  const QSet<QByteArray> before = MappedPlugins();
  QWidget window;
  window.setWindowIcon(ProgramIcon());
  window.show();
  // What a window manager's icon property is filled from.
  for (const QSize& size : window.windowIcon().availableSizes()) {
    EXPECT_FALSE(window.windowIcon().pixmap(size).isNull());
  }
  const QSet<QByteArray> loaded = MappedPlugins() - before;
  EXPECT_TRUE(loaded.isEmpty()) << QList<QByteArray>(loaded.begin(), loaded.end()).join(' ').toStdString();
}

TEST(WindowIcon, HoldsEachCommittedPngPixelForPixel) {
  const QIcon icon = ProgramIcon();
  QList<QSize> expectedSizes;
  for (const int size : WindowSizes) expectedSizes.append(QSize(size, size));
  EXPECT_EQ(icon.availableSizes(), expectedSizes);
  for (const int size : WindowSizes) {
    const QString png = QStringLiteral(CORVATCH_ICON_PNG_DIR "/CorvatchTool-%1.png").arg(size);
    const QImage expected = QImage(png).convertToFormat(QImage::Format_ARGB32);
    ASSERT_FALSE(expected.isNull()) << png.toStdString();
    const QImage actual = icon.pixmap(QSize(size, size)).toImage().convertToFormat(QImage::Format_ARGB32);
    EXPECT_EQ(actual, expected) << size << " pixels";
  }
}

}  // namespace
