#include "uWindowIcon.h"

#include "uWindowIconPixels.h"

#include <QImage>
#include <QPixmap>

QIcon ProgramIcon() {
  QIcon icon;
  for (const TIconPixels& picture : WindowIconPixels()) {
    // The image only borrows the pixels; the pixmap takes its own copy.
    const QImage image(reinterpret_cast<const uchar*>(picture.FData), picture.FSize, picture.FSize,
                       static_cast<qsizetype>(picture.FSize) * 4, QImage::Format_ARGB32);
    icon.addPixmap(QPixmap::fromImage(image));
  }
  return icon;
}
