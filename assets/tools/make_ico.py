"""Packs square PNG files into one .ico file whose entries are the PNG data itself (PNG-compressed icon images).

Usage: make_ico.py OUT.ico IMAGE.png... (each PNG 8-bit RGBA, at most 256 pixels square)."""
import struct
import sys


def png_size(data):
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        raise ValueError("not a PNG file")
    return struct.unpack(">II", data[16:24])


def main(out_path, png_paths):
    images = []
    for path in png_paths:
        with open(path, "rb") as f:
            data = f.read()
        width, height = png_size(data)
        if width != height or width > 256:
            raise ValueError(f"{path}: {width}x{height} is not a square of at most 256 pixels")
        images.append((width, data))
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    entries = b""
    for width, data in images:
        side = 0 if width == 256 else width  # 0 stands for 256 in the directory
        entries += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(out_path, "wb") as f:
        f.write(header + entries + b"".join(data for _, data in images))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2:])
