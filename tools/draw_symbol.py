#!/usr/bin/env python3
"""Draws the program symbol (assets/logos/morvane-symbol.png).

The symbol is a sphere lit from the upper left: a crescent for the shaded body, a ring gap,
and a round highlight, the picture at the heart of photometric stereo. Only the alpha
channel carries the shape; the desktop program tints it. Pure Python so that it runs
anywhere: 4 x 4 supersampling for smooth edges, written as an 8-bit RGBA PNG.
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


def main(path):
    rows = []
    for j in range(SIZE):
        row = bytearray([0])
        for i in range(SIZE):
            hits = 0
            for sj in range(SAMPLES):
                for si in range(SAMPLES):
                    if inside(i + (si + 0.5) / SAMPLES, j + (sj + 0.5) / SAMPLES):
                        hits += 1
            alpha = round(255 * hits / (SAMPLES * SAMPLES))
            row += bytes((255, 255, 255, alpha))
        rows.append(bytes(row))
    raw = b"".join(rows)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "morvane-symbol.png")
