#!/bin/sh
# Draws the program's pictures with ImageMagick 6 (Debian "imagemagick"):
# the maker's logo and the application icon. The outputs are committed; run
# this again only to change them:   sh make-pictures.sh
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

# The application icon: a blue tile with the face of a 9-pin serial plug
# above a red bar, in 16 colours, transparent outside the tile; 32 x 32 and
# 16 x 16 as PNG (for Linux) and together as one Windows icon.
convert -size 32x32 xc:none \
  -fill "$NAVY" -draw 'roundrectangle 1,1 30,30 6,6' \
  -fill '#E8E8E8' -draw 'polygon 4,9 27,9 24,21 7,21' \
  -fill "$NAVY" -draw 'rectangle 7,12 8,13' -draw 'rectangle 11,12 12,13' \
  -draw 'rectangle 15,12 16,13' -draw 'rectangle 19,12 20,13' -draw 'rectangle 23,12 24,13' \
  -draw 'rectangle 9,16 10,17' -draw 'rectangle 13,16 14,17' \
  -draw 'rectangle 17,16 18,17' -draw 'rectangle 21,16 22,17' \
  -fill "$RED" -draw 'rectangle 5,25 26,26' \
  +antialias -colors 16 PNG8:CorvatchTool32.png
convert -size 16x16 xc:none \
  -fill "$NAVY" -draw 'roundrectangle 0,0 15,15 3,3' \
  -fill '#E8E8E8' -draw 'polygon 2,4 13,4 11,10 4,10' \
  -fill "$NAVY" -draw 'point 4,6' -draw 'point 6,6' -draw 'point 8,6' -draw 'point 10,6' \
  -draw 'point 5,8' -draw 'point 7,8' -draw 'point 9,8' \
  -fill "$RED" -draw 'rectangle 3,12 12,13' \
  +antialias -colors 16 PNG8:CorvatchTool16.png
convert CorvatchTool32.png CorvatchTool16.png -colors 16 CorvatchTool.ico
