#pragma once

// The application icon's pictures as pixels, made from its PNGs when the
// program is built (icon_pixels.py).

#include <cstdint>
#include <span>

struct TIconPixels {
  int FSize;                   // width and height, in pixels
  const std::uint32_t* FData;  // FSize × FSize pixels, 0xAARRGGBB, row by row
};

// One entry per size, smallest first.
std::span<const TIconPixels> WindowIconPixels();
