#!/usr/bin/env bash
# Regenerates Tarnwick.icns, the application bundle's icon, from assets/images/logo_512.png with Debian's ImageMagick
# and python3: PNG-compressed images of 16, 32, 128, 256, 512 and 1024 pixels (icon types icp4, icp5, ic07, ic08, ic09,
# and ic10, the 512@2x image Retina displays use; the source is 512 pixels, so that one is scaled up).
# Deterministic: no time stamps are written.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source_png="$here/../../../assets/images/logo_512.png"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

png_opts=(-strip -define png:exclude-chunks=date,time -define png:color-type=6 -define png:bit-depth=8)
for size in 16 32 128 256 512 1024; do
  convert "$source_png" -filter Lanczos -resize "${size}x${size}" "${png_opts[@]}" "$work/$size.png"
done

python3 - "$work" "$here/Tarnwick.icns" <<'PY'
import struct, sys
work, output = sys.argv[1], sys.argv[2]
entries = b""
for kind, size in ((b"icp4", 16), (b"icp5", 32), (b"ic07", 128), (b"ic08", 256), (b"ic09", 512), (b"ic10", 1024)):
    data = open(f"{work}/{size}.png", "rb").read()
    entries += kind + struct.pack(">I", len(data) + 8) + data
with open(output, "wb") as f:
    f.write(b"icns" + struct.pack(">I", len(entries) + 8) + entries)
PY
