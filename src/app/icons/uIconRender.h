#pragma once
// The application icon's forms, drawn from its one SVG source: a picture at
// any square size, its PNG bytes, and a Windows icon file of several sizes.

#include <QByteArray>
#include <QImage>
#include <QList>

// The SVG drawn at size x size pixels, antialiased, as straight (not
// premultiplied) ARGB32. A null image when the SVG cannot be read.
QImage RenderIcon(const QByteArray& svg, int size);

// The image as PNG bytes; the same pixels always give the same bytes.
QByteArray IconPng(const QImage& image);

// A Windows icon file with the square images in the order given: below 256
// pixels as 32-bit bitmaps with their transparency mask, 256 pixels as an
// embedded PNG. Empty when there are no images or one is not square or
// larger than 256 pixels.
QByteArray IconFile(const QList<QImage>& images);
