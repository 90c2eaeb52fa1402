// Draws every form of the application icon from its SVG: the PNGs of the
// desktop's icon theme and the Windows icon. The outputs are committed, so
// that builds need no SVG renderer; a file whose bytes would not change is
// left alone, so that nothing rebuilds for nothing.
//
//   corvatch_mkicons <icon.svg> <png folder> <icon.ico>
//
// writes <png folder>/<name>-<N>.png, <name> being the SVG's base name.

#include "uIconRender.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <array>
#include <cstdio>

namespace {

constexpr std::array ThemeSizes{16, 32, 48, 64, 128, 256};
constexpr std::array IcoSizes{16, 32, 48, 256};

bool Fail(const QString& message) {
  std::fprintf(stderr, "corvatch_mkicons: %s\n", qPrintable(message));
  return false;
}

bool WriteIfChanged(const QString& path, const QByteArray& bytes) {
  if (bytes.isEmpty()) return Fail(QStringLiteral("%1: nothing to write").arg(path));
  QFile old(path);
  if (old.open(QIODevice::ReadOnly) && old.readAll() == bytes) return true;
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
    return Fail(QStringLiteral("%1: %2").arg(path, file.errorString()));
  }
  std::printf("wrote %s\n", qPrintable(QDir::toNativeSeparators(path)));
  return true;
}

bool Run(const QString& svgPath, const QString& pngDir, const QString& icoPath) {
  QFile source(svgPath);
  if (!source.open(QIODevice::ReadOnly)) return Fail(QStringLiteral("%1: %2").arg(svgPath, source.errorString()));
  const QByteArray svg = source.readAll();
  if (!QDir().mkpath(pngDir)) return Fail(QStringLiteral("%1: cannot create the folder").arg(pngDir));
  const QString name = QFileInfo(svgPath).completeBaseName();

  for (const int size : ThemeSizes) {
    const QImage image = RenderIcon(svg, size);
    if (image.isNull()) return Fail(QStringLiteral("%1: not a picture Qt can draw").arg(svgPath));
    if (!WriteIfChanged(QStringLiteral("%1/%2-%3.png").arg(pngDir, name).arg(size), IconPng(image))) return false;
  }
  QList<QImage> icoImages;
  for (const int size : IcoSizes) icoImages.append(RenderIcon(svg, size));
  return WriteIfChanged(icoPath, IconFile(icoImages));
}

}  // namespace

int main(int argc, char* argv[]) {
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments();
  if (args.size() != 4) {
    std::fprintf(stderr, "usage: corvatch_mkicons <icon.svg> <png folder> <icon.ico>\n");
    return 2;
  }
  return Run(args[1], args[2], args[3]) ? 0 : 1;
}
