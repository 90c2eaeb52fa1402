#!/usr/bin/env python3
"""Writes the application icon's PNGs out as C++ arrays of ARGB32 pixels, so
that the program builds its window icon straight from memory: decoding a
picture at start would make Qt look through its image-format plugins.

    icon_pixels.py <out.cpp> <icon-N.png>...

Plain Python, so that it runs on the build machine of any build, a cross
build as well. It reads the PNGs the icon tool writes: 8 bits per channel,
RGBA, not interlaced. The output is left alone when its bytes would not
change.
"""
import struct
import sys
import zlib

MAX_SIDE = 1024


def fail(message):
    sys.exit("icon_pixels.py: " + message)


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def read_png(path):
    """The picture's side and its pixels as 0xAARRGGBB, row by row."""
    with open(path, "rb") as file:
        data = file.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        fail(f"{path}: not a PNG")
    header, compressed, pos = None, b"", 8
    while pos + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            compressed += body
        elif kind == b"IEND":
            break
    if header is None:
        fail(f"{path}: no IHDR chunk")
    width, height, depth, colour, _, _, interlace = header
    if (depth, colour, interlace) != (8, 6, 0):
        fail(f"{path}: only 8-bit RGBA PNGs that are not interlaced are read")
    if width != height or not 1 <= width <= MAX_SIDE:
        fail(f"{path}: {width} x {height} is not a square icon of at most {MAX_SIDE} pixels")
    try:
        raw = zlib.decompress(compressed)
    except zlib.error as error:
        fail(f"{path}: {error}")
    stride = width * 4
    if len(raw) != height * (stride + 1):
        fail(f"{path}: {len(raw)} bytes of pixel data for {width} x {height}")
    pixels, previous = [], bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            left = line[i - 4] if i >= 4 else 0
            up = previous[i]
            up_left = previous[i - 4] if i >= 4 else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                line[i] = (line[i] + paeth(left, up, up_left)) & 0xFF
            elif kind != 0:
                fail(f"{path}: row {y} has unknown filter {kind}")
        for x in range(0, stride, 4):
            r, g, b, a = line[x:x + 4]
            pixels.append(a << 24 | r << 16 | g << 8 | b)
        previous = line
    return width, pixels


def pixel_array(size, pixels):
    # Eight to a line; a transparent pixel is written as 0 to keep the
    # source small.
    words = ["0" if p == 0 else f"0x{p:08x}u" for p in pixels]
    lines = [" ".join(w + "," for w in words[i:i + 8]) for i in range(0, len(words), 8)]
    return f"alignas(4) const std::uint32_t Pixels{size}[] = {{\n    " + "\n    ".join(lines) + "\n};\n"


def main(argv):
    if len(argv) < 3:
        sys.stderr.write("usage: icon_pixels.py <out.cpp> <icon-N.png>...\n")
        return 2
    arrays, table = "", ""
    for path in argv[2:]:
        size, pixels = read_png(path)
        arrays += pixel_array(size, pixels)
        table += f"    {{{size}, Pixels{size}}},\n"
    text = ("// Made by icon_pixels.py from the icon's PNGs when the program is built.\n"
            "#include \"uWindowIconPixels.h\"\n\n"
            "namespace {\n\n" + arrays + "\n}  // namespace\n\n"
            "std::span<const TIconPixels> WindowIconPixels() {\n"
            "  static constexpr TIconPixels Pictures[] = {\n" + table + "  };\n"
            "  return Pictures;\n"
            "}\n").encode("ascii")
    out = argv[1]
    try:
        with open(out, "rb") as file:
            if file.read() == text:
                return 0
    except OSError:
        pass
    with open(out + ".tmp", "wb") as file:
        file.write(text)
    import os
    os.replace(out + ".tmp", out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
