#!/usr/bin/env bash
# Draws the program's 128 x 128 icon for the installed tree: the window icon's
# badge, the brand colour on a rounded square. Usage: make_icon.sh OUT.png
set -euo pipefail
out=$1
convert -size 128x128 xc:none -fill '#ff3d63' -draw 'roundrectangle 8,8 119,119 24,24' "PNG32:$out.tmp"
mv "$out.tmp" "$out"
