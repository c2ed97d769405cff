#!/usr/bin/env bash
# Regenerates the logo images and the icon in assets/images from a drawing made here (Debian's ImageMagick and
# python3). The output is deterministic: no time stamps or other varying metadata are written.
#   logo.jpg       1024 x 1024 JPEG on the page background colour
#   logo_512.png   512 x 512 8-bit RGBA, transparent background
#   logo_192.png   192 x 192 8-bit RGBA, transparent background
#   logo.ico       16, 24, 32, 48, 64, 128 and 256 pixels, each a PNG-compressed 32-bit image
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
out="$here/../images"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

png_opts=(-strip -define png:exclude-chunks=date,time -define png:color-type=6 -define png:bit-depth=8)

# The master drawing at 1024 px: a rounded tile with a blue-violet gradient, a white microphone capsule, its cradle
# and stand, and two sound arcs.
convert -size 1024x1024 xc:none \
  \( -size 1024x1024 gradient:'#4c6ef5-#7b2ff7' \) \
  \( -size 1024x1024 xc:none -fill white -draw "roundrectangle 64,64 960,960 200,200" \) \
  -compose over -delete 0 -compose copy_opacity -composite \
  -fill white -stroke none -draw "roundrectangle 422,220 602,590 90,90" \
  -fill none -stroke white -strokewidth 44 -draw "path 'M 332,480 A 180,200 0 0 0 692,480'" \
  -draw "line 512,700 512,800" -draw "line 412,804 612,804" \
  -strokewidth 32 -draw "path 'M 262,270 A 260,260 0 0 0 262,590'" \
  -draw "path 'M 762,270 A 260,260 0 0 1 762,590'" \
  "${png_opts[@]}" "PNG32:$work/master.png"

convert "$work/master.png" -filter Lanczos -resize 512x512 "${png_opts[@]}" "PNG32:$out/logo_512.png"
convert "$work/master.png" -filter Lanczos -resize 192x192 "${png_opts[@]}" "PNG32:$out/logo_192.png"
convert "$work/master.png" -background '#0b0d13' -flatten -strip -quality 90 -sampling-factor 4:2:0 \
  "JPEG:$out/logo.jpg"

sizes=(16 24 32 48 64 128 256)
pngs=()
for s in "${sizes[@]}"; do
  convert "$work/master.png" -filter Lanczos -resize "${s}x${s}" "${png_opts[@]}" "PNG32:$work/icon_$s.png"
  pngs+=("$work/icon_$s.png")
done
python3 "$here/make_ico.py" "$out/logo.ico" "${pngs[@]}"
