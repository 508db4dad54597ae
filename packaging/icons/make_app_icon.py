#!/usr/bin/env python3
"""Draws the application icon, the product mark: on a 1000 x 1000 field a white square with corners of radius
240, a black disc and two light strokes across it. Writes the scalable form and the PNG sizes of the icon theme:

    make_app_icon.py OUT_DIR

OUT_DIR/scalable/apps/morvel-desktop.svg and OUT_DIR/<n>x<n>/apps/morvel-desktop.png (8-bit RGBA), the same bytes
at every run. The committed files under packaging/icons/hicolor are what it writes."""
import math
import pathlib
import struct
import sys
import zlib

FIELD = 1000
RADIUS = 240
DISC = (500, 500, 330)
# Each stroke: from, to, width (round caps), in field units.
STROKES = [((360, 430), (640, 430), 64), ((400, 580), (600, 580), 64)]
WHITE = (255, 255, 255)
BLACK = (17, 17, 17)
LIGHT = (222, 222, 222)
SIZES = [16, 24, 32, 48, 64, 128, 256]
NAME = "morvel-desktop"


def in_square(x, y):
    # The rounded square: inside the field, and inside the corner circles near each corner.
    if not (0 <= x <= FIELD and 0 <= y <= FIELD):
        return False
    cx = min(max(x, RADIUS), FIELD - RADIUS)
    cy = min(max(y, RADIUS), FIELD - RADIUS)
    return (x - cx) ** 2 + (y - cy) ** 2 <= RADIUS ** 2


def in_disc(x, y):
    cx, cy, r = DISC
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def in_stroke(x, y):
    for (ax, ay), (bx, by), width in STROKES:
        dx, dy = bx - ax, by - ay
        t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
        if math.hypot(x - (ax + t * dx), y - (ay + t * dy)) <= width / 2:
            return True
    return False


def sample(x, y):
    """The colour at a field point, or None outside the mark."""
    if not in_square(x, y):
        return None
    if in_disc(x, y):
        return LIGHT if in_stroke(x, y) else BLACK
    return WHITE


def pixels(size):
    grid = 4 if size <= 64 else 2
    scale = FIELD / size
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            r = g = b = hits = 0
            for sy in range(grid):
                for sx in range(grid):
                    colour = sample((px + (sx + 0.5) / grid) * scale, (py + (sy + 0.5) / grid) * scale)
                    if colour is not None:
                        r, g, b, hits = r + colour[0], g + colour[1], b + colour[2], hits + 1
            if hits:
                row += bytes((r // hits, g // hits, b // hits, hits * 255 // (grid * grid)))
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return rows


def png(size):
    raw = b"".join(b"\0" + row for row in pixels(size))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) +
            chunk(b"IEND", b""))


def svg():
    cx, cy, r = DISC
    hex_of = lambda c: "#%02x%02x%02x" % c
    lines = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{FIELD}" height="{FIELD}" '
             f'viewBox="0 0 {FIELD} {FIELD}">',
             f'  <rect width="{FIELD}" height="{FIELD}" rx="{RADIUS}" fill="{hex_of(WHITE)}"/>',
             f'  <circle cx="{cx}" cy="{cy}" r="{r}" fill="{hex_of(BLACK)}"/>']
    for (ax, ay), (bx, by), width in STROKES:
        lines.append(f'  <line x1="{ax}" y1="{ay}" x2="{bx}" y2="{by}" stroke="{hex_of(LIGHT)}" '
                     f'stroke-width="{width}" stroke-linecap="round"/>')
    lines.append("</svg>")
    return ("\n".join(lines) + "\n").encode()


def main():
    out = pathlib.Path(sys.argv[1])
    scalable = out / "scalable" / "apps"
    scalable.mkdir(parents=True, exist_ok=True)
    (scalable / f"{NAME}.svg").write_bytes(svg())
    for size in SIZES:
        folder = out / f"{size}x{size}" / "apps"
        folder.mkdir(parents=True, exist_ok=True)
        (folder / f"{NAME}.png").write_bytes(png(size))


if __name__ == "__main__":
    main()
