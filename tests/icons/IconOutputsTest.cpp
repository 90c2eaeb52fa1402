// The committed forms of the application icon hold exactly what its SVG
// draws today: a picture changed without running update-icons, or an
// output edited by hand, fails here. The Windows icon is read back through
// Qt's own reader, not through the code that wrote it.

#include "uIconRender.h"

#include <QFile>
#include <QImageReader>
#include <QString>

#include <gtest/gtest.h>

#include <map>

namespace {

QByteArray Svg() {
  QFile file(QStringLiteral(CORVATCH_ICON_SVG));
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Empty when the two hold the same pixels, else where they first differ.
std::string PixelDifference(const QImage& actual, const QImage& expected) {
  if (actual.size() != expected.size()) {
    return "size " + std::to_string(actual.width()) + "x" + std::to_string(actual.height());
  }
  const QImage a = actual.convertToFormat(QImage::Format_ARGB32);
  const QImage e = expected.convertToFormat(QImage::Format_ARGB32);
  for (int y = 0; y < a.height(); ++y) {
    for (int x = 0; x < a.width(); ++x) {
      if (a.pixel(x, y) != e.pixel(x, y)) {
        return QStringLiteral("pixel %1,%2 is %3, the SVG draws %4")
            .arg(x)
            .arg(y)
            .arg(a.pixel(x, y), 8, 16, QLatin1Char('0'))
            .arg(e.pixel(x, y), 8, 16, QLatin1Char('0'))
            .toStdString();
      }
    }
  }
  return {};
}

unsigned Le(const QByteArray& bytes, qsizetype at, int count) {
  unsigned value = 0;
  for (int i = count - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

TEST(IconOutputs, ThemePngsHoldTheSvgAtTheirSize) {
  const QByteArray svg = Svg();
  ASSERT_FALSE(svg.isEmpty());
  for (const int size : {16, 32, 48, 64, 128, 256}) {
    SCOPED_TRACE(size);
    const QString path = QStringLiteral(CORVATCH_ICON_PNG_DIR "/CorvatchTool-%1.png").arg(size);
    const QImage committed(path);
    ASSERT_FALSE(committed.isNull()) << path.toStdString();
    EXPECT_EQ(PixelDifference(committed, RenderIcon(svg, size)), "") << path.toStdString();
  }
}

// Qt's reader checks the pixels; the transparency mask, which it does not
// need for 32-bit images but older Windows paths draw with, is checked on
// the file's bytes: set exactly where a pixel is fully transparent.
TEST(IconOutputs, WindowsIconHoldsTheSvgAt16_32_48And256) {
  const QByteArray svg = Svg();
  ASSERT_FALSE(svg.isEmpty());
  QImageReader reader(QStringLiteral(CORVATCH_ICON_ICO), "ico");
  ASSERT_TRUE(reader.canRead()) << reader.errorString().toStdString();
  std::map<int, QImage> bySize;
  const int count = reader.imageCount();
  for (int i = 0; i < count; ++i) {
    ASSERT_TRUE(reader.jumpToImage(i));
    const QImage image = reader.read();
    ASSERT_FALSE(image.isNull()) << "image " << i << ": " << reader.errorString().toStdString();
    EXPECT_TRUE(bySize.emplace(image.width(), image).second) << "two images of " << image.width();
  }
  ASSERT_EQ(count, 4);

  QFile file(QStringLiteral(CORVATCH_ICON_ICO));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray ico = file.readAll();
  ASSERT_GE(ico.size(), 6 + 16 * count);

  for (int i = 0; i < count; ++i) {
    const qsizetype entry = 6 + 16 * i;
    const int size = Le(ico, entry, 1) == 0 ? 256 : static_cast<int>(Le(ico, entry, 1));
    SCOPED_TRACE(size);
    ASSERT_TRUE(bySize.count(size));
    const QImage expected = RenderIcon(svg, size);
    EXPECT_EQ(PixelDifference(bySize[size], expected), "");

    const QByteArray data = ico.mid(Le(ico, entry + 12, 4), Le(ico, entry + 8, 4));
    if (size == 256) {
      EXPECT_TRUE(data.startsWith("\x89PNG\r\n\x1a\n")) << "the 256 px image is a PNG";
      continue;
    }
    const int maskRow = (size + 31) / 32 * 4;
    ASSERT_EQ(data.size(), 40 + size * size * 4 + size * maskRow);
    EXPECT_EQ(Le(data, 8, 4), 2u * size) << "height counts the colour rows and the mask's";
    EXPECT_EQ(Le(data, 14, 2), 32u);
    int wrongBits = 0;
    for (int y = 0; y < size; ++y) {
      const qsizetype row = 40 + size * size * 4 + (size - 1 - y) * maskRow;  // bottom-up
      for (int x = 0; x < size; ++x) {
        const bool set = static_cast<unsigned char>(data[row + x / 8]) & (0x80 >> (x % 8));
        if (set != (qAlpha(expected.pixel(x, y)) == 0)) ++wrongBits;
      }
    }
    EXPECT_EQ(wrongBits, 0);
  }
  EXPECT_EQ(bySize.size(), 4u);
  for (const int size : {16, 32, 48, 256}) EXPECT_TRUE(bySize.count(size)) << size;
}

}  // namespace
