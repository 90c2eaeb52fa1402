#!/bin/sh
# Draws the maker's logo with ImageMagick 6 (Debian "imagemagick"). The
# output is committed; run this again only to change it:   sh make-pictures.sh
set -eu
cd "$(dirname "$0")"
FONT=URW-Gothic-Demi
NAVY='#1F3A68'
RED='#C8283C'
STEEL='#5B7DB1'
KEY='#D8D8D8'   # the logo's background: its bottom-left pixel, left out when shown

# The maker's logo, 202 x 23: an emblem (a ring with a dot) and the name.
convert -size 202x23 "xc:$KEY" \
  -fill none -stroke "$NAVY" -strokewidth 3 -draw 'circle 11,11 11,3' \
  -stroke none -fill "$RED" -draw 'circle 11,11 11,8' \
  -font "$FONT" -pointsize 21 -kerning 2 -fill "$NAVY" -annotate +27+18 'Ondrask' \
  -fill "$RED" -draw 'rectangle 132,16 200,17' \
  -fill "$STEEL" -draw 'rectangle 132,19 182,19' \
  -alpha off -type TrueColor BMP3:OndraskLogo.bmp

# The application icon is not drawn here: its one source is CorvatchTool.svg,
# from which the icon theme's PNGs (icons/) and CorvatchTool.ico are made by
#   cmake --build <build dir> --target update-icons
# (needs Qt's SVG module, package qt6-svg-dev); commit what it writes.
