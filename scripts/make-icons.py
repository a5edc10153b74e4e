#!/usr/bin/env python3
"""Draws the page's icons into web/: icon.svg, icon-192.png, icon-512.png and favicon.ico (16 and
32 pixels, PNG inside). A dark rounded square with a light play triangle; no tool beyond Python.
Usage: python3 scripts/make-icons.py"""

import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
WEB = os.path.join(HERE, "..", "web")

BACKGROUND = (0x10, 0x14, 0x18)
ACCENT = (0x7C, 0xC4, 0xFF)
RADIUS = 0.22                                     # of the side
TRIANGLE = ((0.38, 0.27), (0.38, 0.73), (0.76, 0.5))

SVG = """<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 100 100">
  <rect width="100" height="100" rx="22" fill="#101418"/>
  <path d="M38 27v46l38-23z" fill="#7cc4ff"/>
</svg>
"""


def inside_rounded_square(x, y):
    cx = min(max(x, RADIUS), 1 - RADIUS)
    cy = min(max(y, RADIUS), 1 - RADIUS)
    return (x - cx) ** 2 + (y - cy) ** 2 <= RADIUS ** 2


def inside_triangle(x, y):
    (ax, ay), (bx, by), (cx, cy) = TRIANGLE
    def side(px, py, qx, qy):
        return (qx - px) * (y - py) - (qy - py) * (x - px)
    d1, d2, d3 = side(ax, ay, bx, by), side(bx, by, cx, cy), side(cx, cy, ax, ay)
    return (d1 <= 0 and d2 <= 0 and d3 <= 0) or (d1 >= 0 and d2 >= 0 and d3 >= 0)


def draw(size, samples=4):
    rows = []
    step = 1.0 / (size * samples)
    for py in range(size):
        row = bytearray([0])  # PNG filter: none
        for px in range(size):
            square = triangle = 0
            for sy in range(samples):
                y = (py * samples + sy + 0.5) * step
                for sx in range(samples):
                    x = (px * samples + sx + 0.5) * step
                    if inside_rounded_square(x, y):
                        square += 1
                        if inside_triangle(x, y):
                            triangle += 1
            total = samples * samples
            alpha = square / total
            if square:
                mix = triangle / square
                colour = [round(b + (a - b) * mix) for a, b in zip(ACCENT, BACKGROUND)]
            else:
                colour = [0, 0, 0]
            row += bytes(colour + [round(alpha * 255)])
        rows.append(bytes(row))
    return png(size, b"".join(rows))


def png(size, raw):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def ico(images):
    """An icon file holding PNG pictures: [(size, png bytes)]."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, data in images)


def write(name, data):
    with open(os.path.join(WEB, name), "wb") as f:
        f.write(data)


if __name__ == "__main__":
    write("icon.svg", SVG.encode())
    write("icon-192.png", draw(192))
    write("icon-512.png", draw(512, samples=2))
    write("favicon.ico", ico([(16, draw(16)), (32, draw(32))]))
