#!/usr/bin/env python3
"""Draws the menu-bar icon (36 x 36, 8-bit RGBA, black with coverage in alpha, so the system can tint it):
a speech bubble with a keyhole cut out. Writes the PNG and the byte array the program compiles in."""
import math
import struct
import sys
import zlib

SIZE = 36


def coverage(x, y):
    # 4 x 4 samples per pixel for smooth edges.
    hits = 0
    for sy in range(4):
        for sx in range(4):
            px, py = x + (sx + 0.5) / 4, y + (sy + 0.5) / 4
            inside = in_bubble(px, py) and not in_keyhole(px, py)
            hits += inside
    return hits * 255 // 16


def in_bubble(px, py):
    body = ((px - 18) / 15) ** 2 + ((py - 16) / 12) ** 2 <= 1
    tail = 8 <= px <= 15 and 24 <= py <= 33 and (px - 8) >= (py - 24) * 0.8
    return body or tail


def in_keyhole(px, py):
    return math.hypot(px - 18, py - 13) <= 3.5 or (16.5 <= px <= 19.5 and 13 <= py <= 21)


def png_bytes():
    raw = bytearray()
    for y in range(SIZE):
        raw.append(0)
        for x in range(SIZE):
            raw += bytes((0, 0, 0, coverage(x, y)))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) +
            chunk(b"IEND", b""))


def main():
    png_path, array_path = sys.argv[1], sys.argv[2]
    data = png_bytes()
    with open(png_path, "wb") as out:
        out.write(data)
    with open(array_path, "w") as out:
        out.write("// Made by packaging/icons/make_tray_icon.py: the menu-bar icon, 36 x 36 RGBA PNG.\n")
        for i in range(0, len(data), 16):
            out.write("".join(f"0x{b:02x}," for b in data[i:i + 16]) + "\n")


if __name__ == "__main__":
    main()
