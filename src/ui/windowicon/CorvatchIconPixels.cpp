// Writes the application icon's PNGs out as C++ arrays of ARGB32 pixels, so
// that the program builds its window icon straight from memory: decoding a
// picture at start would make Qt look through its image-format plugins.
//
//   corvatch_iconpixels <out.cpp> <icon-N.png>...
//
// Each PNG must be square; its side is taken as its size. The output is
// left alone when its bytes would not change.

#include <QFile>
#include <QImage>
#include <QSaveFile>
#include <QStringList>

#include <cstdio>

namespace {

bool Fail(const QString& message) {
  std::fprintf(stderr, "corvatch_iconpixels: %s\n", qPrintable(message));
  return false;
}

// One array of a picture's pixels, eight to a line; a transparent pixel is
// written as 0 to keep the source small.
QByteArray PixelArray(const QImage& image, int size) {
  QByteArray text = QByteArray("alignas(4) const std::uint32_t Pixels") + QByteArray::number(size) + "[] = {";
  int column = 0;
  for (int y = 0; y < image.height(); ++y) {
    const auto* line = reinterpret_cast<const quint32*>(image.constScanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      text += column++ % 8 == 0 ? "\n    " : " ";
      text += line[x] == 0 ? QByteArray("0") : "0x" + QByteArray::number(line[x], 16).rightJustified(8, '0') + "u";
      text += ',';
    }
  }
  return text + "\n};\n";
}

bool Run(const QString& outPath, const QStringList& pngPaths) {
  QByteArray arrays;
  QByteArray table;
  for (const QString& path : pngPaths) {
    QImage image;
    if (!image.load(path, "PNG")) return Fail(QStringLiteral("%1: not a PNG that Qt can read").arg(path));
    if (image.width() != image.height() || image.width() < 1 || image.width() > 1024) {
      return Fail(QStringLiteral("%1: %2 x %3 is not a square icon of at most 1024 pixels")
                      .arg(path)
                      .arg(image.width())
                      .arg(image.height()));
    }
    image = image.convertToFormat(QImage::Format_ARGB32);
    const int size = image.width();
    arrays += PixelArray(image, size);
    table += "    {" + QByteArray::number(size) + ", Pixels" + QByteArray::number(size) + "},\n";
  }
  const QByteArray text = "// Made by corvatch_iconpixels from the icon's PNGs when the program is built.\n"
                          "#include \"uWindowIconPixels.h\"\n\n"
                          "namespace {\n\n" +
                          arrays +
                          "\n}  // namespace\n\n"
                          "std::span<const TIconPixels> WindowIconPixels() {\n"
                          "  static constexpr TIconPixels Pictures[] = {\n" +
                          table +
                          "  };\n"
                          "  return Pictures;\n"
                          "}\n";
  QFile old(outPath);
  if (old.open(QIODevice::ReadOnly) && old.readAll() == text) return true;
  old.close();
  QSaveFile file(outPath);
  if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit()) {
    return Fail(QStringLiteral("%1: %2").arg(outPath, file.errorString()));
  }
  return true;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: corvatch_iconpixels <out.cpp> <icon-N.png>...\n");
    return 2;
  }
  QStringList pngs;
  for (int i = 2; i < argc; ++i) pngs.append(QString::fromLocal8Bit(argv[i]));
  return Run(QString::fromLocal8Bit(argv[1]), pngs) ? 0 : 1;
}
