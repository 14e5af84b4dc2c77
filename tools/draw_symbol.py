#!/usr/bin/env python3
"""Draws the program symbol (assets/logos/morvane-symbol.png) and the program icon set.

The symbol is a sphere lit from the upper left: a crescent for the shaded body, a ring gap,
and a round highlight, the picture at the heart of photometric stereo. Only the alpha
channel carries the shape; the desktop program tints it. Pure Python so that it runs
anywhere: supersampling for smooth edges, written as 8-bit RGBA PNGs.

    draw_symbol.py [PATH]              the symbol (default morvane-symbol.png)
    draw_symbol.py --app-icons FOLDER  morvane-capture-<size>.png for every icon size: the
                                       symbol in the text colour on a rounded square in the
                                       accent colour of the dark scheme, readable on any panel
"""
import math
import struct
import sys
import zlib

SIZE = 256
SAMPLES = 4


def inside(x, y):
    c = SIZE / 2.0
    dx, dy = x - c, y - c
    r = math.hypot(dx, dy)
    if r > 118.0:
        return False
    # Shaded body: the disc minus a disc shifted towards the light.
    lx, ly = dx + 34.0, dy + 34.0
    if math.hypot(lx, ly) < 104.0:
        # Highlight near the lit side.
        hx, hy = dx + 44.0, dy + 44.0
        return math.hypot(hx, hy) < 24.0
    return True


ICON_SIZES = (16, 24, 32, 48, 64, 128, 256)
ICON_BACKGROUND = (0x76, 0x57, 0xFF)  # "signal" of the dark scheme
ICON_SYMBOL = (0xF5, 0xF5, 0xF5)  # "text" of the dark scheme
ICON_SYMBOL_SHARE = 0.74  # of the icon's side taken by the symbol
ICON_CORNER = 0.22  # corner radius of the square, as a share of the side


def write_png(path, size, pixels):
    """pixels(i, j) -> (r, g, b, a) for every pixel of a size x size image."""
    rows = []
    for j in range(size):
        row = bytearray([0])
        for i in range(size):
            row += bytes(pixels(i, j))
        rows.append(bytes(row))
    raw = b"".join(rows)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


def coverage(test, i, j, samples):
    hits = 0
    for sj in range(samples):
        for si in range(samples):
            if test(i + (si + 0.5) / samples, j + (sj + 0.5) / samples):
                hits += 1
    return hits / (samples * samples)


def main(path):
    write_png(path, SIZE, lambda i, j: (255, 255, 255, round(255 * coverage(inside, i, j, SAMPLES))))


def in_rounded_square(x, y, size):
    r = ICON_CORNER * size
    cx = min(max(x, r), size - r)
    cy = min(max(y, r), size - r)
    return math.hypot(x - cx, y - cy) <= r


def draw_icon(path, size):
    samples = 8 if size < 64 else 4
    scale = SIZE / (ICON_SYMBOL_SHARE * size)
    offset = size * (1 - ICON_SYMBOL_SHARE) / 2

    def symbol(x, y):
        return inside((x - offset) * scale, (y - offset) * scale)

    def pixel(i, j):
        square = coverage(lambda x, y: in_rounded_square(x, y, size), i, j, samples)
        mark = coverage(symbol, i, j, samples)
        if square == 0:
            return (0, 0, 0, 0)
        colour = [round(b + (s - b) * mark) for b, s in zip(ICON_BACKGROUND, ICON_SYMBOL)]
        return (*colour, round(255 * square))

    write_png(path, size, pixel)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--app-icons":
        for icon_size in ICON_SIZES:
            draw_icon(f"{sys.argv[2]}/morvane-capture-{icon_size}.png", icon_size)
    else:
        main(sys.argv[1] if len(sys.argv) > 1 else "morvane-symbol.png")
