#!/usr/bin/env python3
"""Draws the application's monogram icon: a light "T" in a dark disc, which
sits on a light rounded square with transparent corners.

Run it to rewrite the icon files in this folder: a PNG for each size the
desktop's icon theme has a folder for (NxN.png; the 256 one is 128x128@2x.png),
the same drawing as SVG for the theme's scalable folder, and the Windows and
Apple icon files. The build imports render() to embed the 32 x 32 window icon
as raw RGBA. Pure Python, no imaging library."""
import struct
import sys
import zlib
from pathlib import Path

OUTER = (0xF4, 0xF2, 0xED)
INNER = (0x11, 0x11, 0x11)
GLYPH = (0xF7, 0xF5, 0xF0)


def _in_rounded(x, y, left, top, size, radius):
    if x < left or y < top or x >= left + size or y >= top + size:
        return False
    cx = min(max(x, left + radius), left + size - radius)
    cy = min(max(y, top + radius), top + size - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def _in_glyph(x, y):
    bar = 20 <= x < 44 and 19 <= y < 26
    stem = 28.5 <= x < 35.5 and 19 <= y < 45
    return bar or stem


def _sample(x, y):
    """Colour and coverage at a point of the 64-unit design square."""
    if not _in_rounded(x, y, 0, 0, 64, 18):
        return None
    if (x - 32) ** 2 + (y - 32) ** 2 <= 23 ** 2:
        return GLYPH if _in_glyph(x, y) else INNER
    return OUTER


def render(size):
    """The icon as size x size RGBA bytes, rows top to bottom."""
    grid = 4  # samples per pixel side, for smooth edges
    out = bytearray()
    for py in range(size):
        for px in range(size):
            r = g = b = a = 0
            for sy in range(grid):
                for sx in range(grid):
                    x = (px + (sx + 0.5) / grid) * 64 / size
                    y = (py + (sy + 0.5) / grid) * 64 / size
                    c = _sample(x, y)
                    if c is not None:
                        r += c[0]; g += c[1]; b += c[2]; a += 1
            n = grid * grid
            if a:
                out += bytes((r // a, g // a, b // a, 255 * a // n))
            else:
                out += b"\0\0\0\0"
    return bytes(out)


def png(size):
    rgba = render(size)
    raw = b"".join(b"\0" + rgba[y * size * 4:(y + 1) * size * 4] for y in range(size))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(images):
    """A Windows icon holding PNG images."""
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, blobs = b"", b""
    for size, data in images:
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset + len(blobs))
        blobs += data
    return head + entries + blobs


def icns(images):
    """An Apple icon file holding PNG images (ic07 = 128, ic08 = 256)."""
    kinds = {128: b"ic07", 256: b"ic08", 32: b"ic11"}
    body = b"".join(kinds[s] + struct.pack(">I", len(d) + 8) + d for s, d in images)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


# The sizes of the hicolor theme's application folders (48 is its minimum).
THEME_SIZES = (16, 22, 24, 32, 48, 64, 128, 256, 512)


def png_name(size):
    return "128x128@2x.png" if size == 256 else f"{size}x{size}.png"


def svg():
    """The same shapes as _sample, in the same 64-unit square."""
    hexa = lambda c: "#%02x%02x%02x" % c
    return f"""<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64" viewBox="0 0 64 64">
  <rect width="64" height="64" rx="18" fill="{hexa(OUTER)}"/>
  <circle cx="32" cy="32" r="23" fill="{hexa(INNER)}"/>
  <path d="M20 19h24v7H35.5v19h-7V26H20z" fill="{hexa(GLYPH)}"/>
</svg>
"""


def main():
    here = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).parent
    images = {size: png(size) for size in THEME_SIZES}
    for size, data in images.items():
        (here / png_name(size)).write_bytes(data)
    (here / "tessaroune.svg").write_text(svg())
    p32, p128, p256 = images[32], images[128], images[256]
    (here / "icon.ico").write_bytes(ico([(32, p32), (128, p128), (256, p256)]))
    (here / "icon.icns").write_bytes(icns([(32, p32), (128, p128), (256, p256)]))


if __name__ == "__main__":
    main()
