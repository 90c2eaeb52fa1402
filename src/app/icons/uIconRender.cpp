#include "uIconRender.h"

#include <QBuffer>
#include <QImageWriter>
#include <QPainter>
#include <QSvgRenderer>

#include <cstdint>
#include <cstring>

namespace {

constexpr int PngEntrySize = 256;  // Windows takes this size as PNG, smaller ones as bitmaps
constexpr int DirectoryBytes = 6;
constexpr int EntryBytes = 16;
constexpr int BitmapHeaderBytes = 40;

void PutU8(QByteArray& out, int value) { out.append(static_cast<char>(value & 0xFF)); }

void PutU16(QByteArray& out, std::uint32_t value) {
  PutU8(out, static_cast<int>(value));
  PutU8(out, static_cast<int>(value >> 8));
}

void PutU32(QByteArray& out, std::uint32_t value) {
  PutU16(out, value & 0xFFFF);
  PutU16(out, value >> 16);
}

// Rows of a bitmap are padded to whole 32-bit words.
int MaskRowBytes(int width) { return (width + 31) / 32 * 4; }

// A 32-bit bitmap as an icon holds it: the header with the height doubled
// (colour rows, then the mask's), the BGRA rows bottom-up, then the 1-bit
// AND mask, also bottom-up, set where a pixel is fully transparent.
QByteArray BitmapEntry(const QImage& argb) {
  const int width = argb.width();
  const int height = argb.height();
  const int maskRow = MaskRowBytes(width);
  const auto imageBytes = static_cast<std::uint32_t>(height * (width * 4 + maskRow));
  QByteArray out;
  out.reserve(BitmapHeaderBytes + static_cast<int>(imageBytes));
  PutU32(out, BitmapHeaderBytes);
  PutU32(out, static_cast<std::uint32_t>(width));
  PutU32(out, static_cast<std::uint32_t>(2 * height));
  PutU16(out, 1);   // planes
  PutU16(out, 32);  // bits per pixel
  PutU32(out, 0);   // uncompressed
  PutU32(out, imageBytes);
  PutU32(out, 0);  // no resolution
  PutU32(out, 0);
  PutU32(out, 0);  // no colour table
  PutU32(out, 0);
  for (int y = height - 1; y >= 0; --y) {
    const auto* row = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
    for (int x = 0; x < width; ++x) {
      PutU8(out, qBlue(row[x]));
      PutU8(out, qGreen(row[x]));
      PutU8(out, qRed(row[x]));
      PutU8(out, qAlpha(row[x]));
    }
  }
  for (int y = height - 1; y >= 0; --y) {
    const auto* row = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
    QByteArray bits(maskRow, '\0');
    for (int x = 0; x < width; ++x) {
      if (qAlpha(row[x]) == 0) bits[x / 8] = static_cast<char>(bits[x / 8] | (0x80 >> (x % 8)));
    }
    out.append(bits);
  }
  return out;
}

}  // namespace

QImage RenderIcon(const QByteArray& svg, int size) {
  QSvgRenderer renderer(svg);
  if (!renderer.isValid() || size <= 0) return {};
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  renderer.render(&painter, QRectF(0, 0, size, size));
  painter.end();
  return image.convertToFormat(QImage::Format_ARGB32);
}

QByteArray IconPng(const QImage& image) {
  // Only the pixels go in: no text, resolution or colour space that could
  // differ between two runs over the same picture.
  const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
  QImage bare(argb.width(), argb.height(), QImage::Format_ARGB32);
  for (int y = 0; y < argb.height(); ++y) {
    std::memcpy(bare.scanLine(y), argb.constScanLine(y), static_cast<std::size_t>(argb.width()) * 4);
  }
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "png");
  if (!writer.write(bare)) return {};
  return bytes;
}

QByteArray IconFile(const QList<QImage>& images) {
  if (images.isEmpty()) return {};
  QList<QByteArray> entries;
  for (const QImage& image : images) {
    const int size = image.width();
    if (image.isNull() || image.height() != size || size > PngEntrySize) return {};
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    entries.append(size == PngEntrySize ? IconPng(argb) : BitmapEntry(argb));
    if (entries.last().isEmpty()) return {};
  }
  QByteArray out;
  PutU16(out, 0);  // reserved
  PutU16(out, 1);  // an icon (2 would be a cursor)
  PutU16(out, static_cast<std::uint32_t>(entries.size()));
  auto offset = static_cast<std::uint32_t>(DirectoryBytes + EntryBytes * entries.size());
  for (int i = 0; i < entries.size(); ++i) {
    const int size = images[i].width();
    PutU8(out, size == PngEntrySize ? 0 : size);  // width and height; 0 stands for 256
    PutU8(out, size == PngEntrySize ? 0 : size);
    PutU8(out, 0);    // no palette
    PutU8(out, 0);    // reserved
    PutU16(out, 1);   // planes
    PutU16(out, 32);  // bits per pixel
    PutU32(out, static_cast<std::uint32_t>(entries[i].size()));
    PutU32(out, offset);
    offset += static_cast<std::uint32_t>(entries[i].size());
  }
  for (const QByteArray& entry : entries) out.append(entry);
  return out;
}
