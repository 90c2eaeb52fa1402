// The committed forms of the application icon hold what its SVG draws
// today: a picture changed without running update-icons, or an output
// edited by hand, fails here. The Windows icon is read back through
// Qt's own reader, not through the code that wrote it.

#include "uIconRender.h"

#include <QFile>
#include <QImageReader>
#include <QPainter>
#include <QString>
#include <QSvgRenderer>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>

namespace {

QByteArray Svg() {
  QFile file(QStringLiteral(CORVATCH_ICON_SVG));
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Qt's raster engine picks its code paths by the processor's features, so
// the same SVG drawn on another x86-64 machine may differ by a step or two
// in a channel at the edges of its shapes. Any change to the picture a
// person could see (a colour, a shape, a position moved by a fraction of a
// pixel) changes some pixel far more than that.
constexpr int ChannelTolerance = 3;

// Empty when the two hold the same picture within the tolerance, else the
// pixel where they differ most. Compared premultiplied, as the engine
// draws: a pixel almost transparent cannot turn a step of rounding into a
// large difference of colour.
std::string PixelDifference(const QImage& actual, const QImage& expected) {
  if (actual.size() != expected.size()) {
    return "size " + std::to_string(actual.width()) + "x" + std::to_string(actual.height());
  }
  const QImage a = actual.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  const QImage e = expected.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  int worst = 0, worstX = 0, worstY = 0;
  for (int y = 0; y < a.height(); ++y) {
    for (int x = 0; x < a.width(); ++x) {
      const QRgb p = a.pixel(x, y), q = e.pixel(x, y);
      const int d = std::max({std::abs(qAlpha(p) - qAlpha(q)), std::abs(qRed(p) - qRed(q)),
                              std::abs(qGreen(p) - qGreen(q)), std::abs(qBlue(p) - qBlue(q))});
      if (d > worst) {
        worst = d;
        worstX = x;
        worstY = y;
      }
    }
  }
  if (worst <= ChannelTolerance) return {};
  return QStringLiteral("pixel %1,%2 is %3, the SVG draws %4 (premultiplied; %5 steps apart)")
      .arg(worstX)
      .arg(worstY)
      .arg(a.pixel(worstX, worstY), 8, 16, QLatin1Char('0'))
      .arg(e.pixel(worstX, worstY), 8, 16, QLatin1Char('0'))
      .arg(worst)
      .toStdString();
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
// the file's bytes: set exactly where a pixel of the file's own colour
// image is fully transparent (a rule on the file alone, the same on any
// machine).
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
        if (set != (qAlpha(bySize[size].pixel(x, y)) == 0)) ++wrongBits;
      }
    }
    EXPECT_EQ(wrongBits, 0);
  }
  EXPECT_EQ(bySize.size(), 4u);
  for (const int size : {16, 32, 48, 256}) EXPECT_TRUE(bySize.count(size)) << size;
}

}  // namespace

namespace {

// The tolerance is for rounding, not for pictures: the icon drawn an
// eighth of a pixel off, or with its colours a few percent off, is seen.
TEST(IconOutputs, TheToleranceStillSeesASmallChangeOfThePicture) {
  const QByteArray svg = Svg();
  ASSERT_FALSE(svg.isEmpty());
  const QImage icon = RenderIcon(svg, 48).convertToFormat(QImage::Format_ARGB32_Premultiplied);

  QImage shifted(icon.size(), QImage::Format_ARGB32_Premultiplied);
  shifted.fill(Qt::transparent);
  QPainter painter(&shifted);
  painter.setRenderHint(QPainter::Antialiasing);
  QSvgRenderer(svg).render(&painter, QRectF(0.125, 0, 48, 48));
  painter.end();
  EXPECT_NE(PixelDifference(shifted, icon), "") << "moved by an eighth of a pixel";

  QImage tinted = icon;
  for (int y = 0; y < tinted.height(); ++y) {
    for (int x = 0; x < tinted.width(); ++x) {
      const QRgb p = tinted.pixel(x, y);
      tinted.setPixel(x, y, qRgba(qRed(p) * 97 / 100, qGreen(p), qBlue(p), qAlpha(p)));
    }
  }
  EXPECT_NE(PixelDifference(tinted, icon), "") << "red 3 % less";
}

}  // namespace
