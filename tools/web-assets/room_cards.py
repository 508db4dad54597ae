#!/usr/bin/python3
"""Draws the hosted room-card styles figma-02 ... figma-12 after their names: calm scenes of banded gradients and
simple shapes, each with a plain, light panel in the lower middle where the card codec puts the invitation's
code (a square of at most 480 px, centred across, its lower edge 120 px above the bottom). Every picture is an
indexed PNG of 960 x 1440 pixels (figma-12: 960 x 3180), at most 200 KiB, drawn straight into palette indexes
and written with zlib, so the bytes are the same on every run. The outputs are committed under config/room-cards/
and are what the asset host serves; the built-in catalogue is made from them at build time. Needs Debian's
python3 and python3-pil.

Usage: tools/web-assets/room_cards.py [out-dir]   (default: config/room-cards of this checkout)
       tools/web-assets/room_cards.py --check [out-dir]   draws into memory and exits 1, naming each file,
       when a committed picture differs from what the script draws
"""
import math
import pathlib
import struct
import sys
import zlib

from PIL import Image, ImageDraw

ROOT = pathlib.Path(__file__).resolve().parents[2]
WIDTH = 960
LIMIT = 200 * 1024
# The code's square and the panel kept plain around it.
CODE_SIDE, CODE_BOTTOM, PANEL_MARGIN, PANEL_RADIUS, PANEL_RIM = 480, 120, 44, 40, 4


class Canvas:
    """A palette picture: colours become indexes the first time they are used."""

    def __init__(self, height):
        self.height = height
        self.colours = []
        self.image = Image.new("P", (WIDTH, height), 0)
        self.draw = ImageDraw.Draw(self.image)

    def index(self, colour):
        colour = tuple(int(round(c)) for c in colour)
        if colour not in self.colours:
            if len(self.colours) == 256:
                raise ValueError("more than 256 colours")
            self.colours.append(colour)
        return self.colours.index(colour)

    def rect(self, box, colour):
        self.draw.rectangle(box, fill=self.index(colour))

    def polygon(self, points, colour):
        self.draw.polygon([(round(x), round(y)) for x, y in points], fill=self.index(colour))

    def ellipse(self, box, colour):
        self.draw.ellipse([round(v) for v in box], fill=self.index(colour))

    def line(self, points, colour, width):
        self.draw.line([(round(x), round(y)) for x, y in points], fill=self.index(colour), width=width)

    def bands(self, top, bottom, first, last, steps):
        """A vertical gradient from `first` to `last` as `steps` flat bands between rows top and bottom."""
        for step in range(steps):
            y0 = top + (bottom - top) * step // steps
            y1 = top + (bottom - top) * (step + 1) // steps - 1
            self.rect((0, y0, WIDTH - 1, y1), mix(first, last, step / max(1, steps - 1)))

    def panel(self, fill, edge):
        bottom = self.height - CODE_BOTTOM + PANEL_MARGIN
        top = self.height - CODE_BOTTOM - CODE_SIDE - PANEL_MARGIN
        left = (WIDTH - CODE_SIDE) // 2 - PANEL_MARGIN
        right = (WIDTH + CODE_SIDE) // 2 + PANEL_MARGIN
        self.draw.rounded_rectangle((left, top, right, bottom), PANEL_RADIUS, fill=self.index(edge))
        self.draw.rounded_rectangle((left + PANEL_RIM, top + PANEL_RIM, right - PANEL_RIM, bottom - PANEL_RIM),
                                    PANEL_RADIUS - PANEL_RIM, fill=self.index(fill))

    def png(self):
        header = struct.pack(">IIBBBBB", WIDTH, self.height, 8, 3, 0, 0, 0)
        palette = b"".join(bytes(colour) for colour in self.colours)
        pixels = self.image.tobytes()
        rows = bytearray()
        for y in range(self.height):
            rows.append(0)  # no filter: flat bands already compress to almost nothing
            rows.extend(pixels[y * WIDTH:(y + 1) * WIDTH])
        return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"PLTE", palette) +
                chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b""))


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def mix(a, b, t):
    return tuple(x + (y - x) * t for x, y in zip(a, b))


def wave(x, waves):
    return sum(amplitude * math.sin(2 * math.pi * x / period + phase) for amplitude, period, phase in waves)


def ridge_polygon(base, waves, bottom):
    """A range (mountains, waves, roofs of a town) whose crest is base + wave(x), filled down to `bottom`."""
    crest = [(x, base + wave(x, waves)) for x in range(0, WIDTH + 8, 8)]
    return crest + [(WIDTH, bottom), (0, bottom)]


def sun(canvas, x, y, radius, core, halo, rings=3):
    for ring in range(rings, 0, -1):
        canvas.ellipse((x - radius - ring * 18, y - radius - ring * 18, x + radius + ring * 18,
                        y + radius + ring * 18), mix(halo, core, 1 - ring / (rings + 1)))
    canvas.ellipse((x - radius, y - radius, x + radius, y + radius), core)


def cloud(canvas, x, y, scale, colour):
    for dx, dy, r in ((-60, 10, 36), (-20, -14, 48), (30, -6, 42), (70, 12, 30)):
        canvas.ellipse((x + dx * scale - r * scale, y + dy * scale - r * scale, x + dx * scale + r * scale,
                        y + dy * scale + r * scale), colour)
    canvas.rect((x - 90 * scale, y + 10 * scale, x + 96 * scale, y + 40 * scale), colour)


def blue_waves(c):  # figma-02 蓝海浪涌
    c.bands(0, 560, (186, 222, 244), (120, 180, 226), 10)
    cloud(c, 250, 200, 1.2, (236, 246, 252))
    cloud(c, 720, 320, 0.9, (222, 238, 250))
    deep = [(64, 140, 204), (44, 112, 184), (30, 88, 160), (20, 66, 134), (14, 48, 108), (10, 34, 84)]
    for row, colour in enumerate(deep):
        base = 520 + row * 150
        c.polygon(ridge_polygon(base, [(26, 420, row * 1.3), (12, 150, row * 0.7)], c.height), colour)
        crest = [(x, base + wave(x, [(26, 420, row * 1.3), (12, 150, row * 0.7)])) for x in range(0, WIDTH + 8, 8)]
        c.line(crest, (232, 244, 252), 5)
    c.panel((244, 249, 252), (200, 222, 238))


def golden_leaves(c):  # figma-03 金叶流光
    c.bands(0, c.height, (250, 236, 196), (196, 132, 48), 18)
    for k in range(5):
        y = 160 + k * 240
        c.line([(x, y + wave(x, [(40, 700, k), (14, 230, k * 2)])) for x in range(0, WIDTH + 8, 8)],
               (254, 246, 220), 6)
    for k in range(22):
        x = (k * 173) % 900 + 30
        y = (k * 331) % 1200 + 40
        angle = (k * 47) % 180
        dx, dy = 46 * math.cos(math.radians(angle)), 46 * math.sin(math.radians(angle))
        nx, ny = -dy * 0.42, dx * 0.42
        shade = (214, 150, 40) if k % 3 else (176, 108, 28)
        c.polygon([(x - dx, y - dy), (x + nx, y + ny), (x + dx, y + dy), (x - nx, y - ny)], shade)
        c.line([(x - dx, y - dy), (x + dx, y + dy)], (248, 214, 130), 3)
    c.panel((253, 248, 236), (232, 206, 150))


def ink_dragon(c):  # figma-04 墨金游龙
    c.bands(0, c.height, (44, 42, 46), (14, 14, 18), 12)
    for k, colour in enumerate([(74, 70, 74), (58, 56, 60)]):
        c.polygon(ridge_polygon(900 + k * 90, [(120, 640, k * 2.1), (40, 210, k)], c.height), colour)
    body = [(x, 520 + 190 * math.sin(x / 150.0) + 40 * math.sin(x / 47.0)) for x in range(-40, WIDTH + 48, 8)]
    c.line(body, (150, 112, 40), 64)
    c.line(body, (212, 170, 72), 44)
    c.line(body, (240, 206, 118), 10)
    for k in range(0, len(body) - 1, 6):
        x, y = body[k]
        c.polygon([(x - 14, y - 22), (x, y - 48), (x + 14, y - 22)], (212, 170, 72))
    head_x, head_y = body[-8]
    c.ellipse((head_x - 44, head_y - 40, head_x + 44, head_y + 40), (226, 186, 88))
    sun(c, 760, 200, 70, (236, 196, 96), (70, 60, 40), 2)
    c.panel((246, 240, 226), (190, 160, 96))


def cloud_mountain_sunrise(c):  # figma-05 云山初日
    c.bands(0, 900, (252, 214, 170), (250, 244, 226), 12)
    sun(c, 480, 430, 110, (246, 120, 58), (252, 206, 160))
    ranges = [(560, (150, 164, 176)), (660, (112, 128, 144)), (760, (80, 96, 116))]
    for k, (base, colour) in enumerate(ranges):
        c.polygon(ridge_polygon(base, [(130, 560, k * 1.7), (50, 190, k * 0.9)], c.height), colour)
        cloud(c, 180 + k * 300, base + 60, 1.1, (246, 244, 240))
    c.bands(900, c.height, (78, 94, 114), (52, 64, 84), 6)
    c.panel((250, 248, 244), (214, 212, 208))


def jade_sea_gold(c):  # figma-06 碧海鎏金
    c.bands(0, 620, (240, 222, 160), (200, 226, 206), 10)
    sun(c, 300, 420, 90, (246, 204, 90), (236, 226, 176))
    c.bands(620, c.height, (40, 150, 140), (8, 70, 76), 14)
    for k in range(9):
        y = 660 + k * 44 + k * k * 6
        half = 80 + k * 26
        c.line([(300 - half, y), (300 + half, y)], (244, 206, 104), 4 + k // 3)
    for k in range(4):
        base = 700 + k * 170
        c.line([(x, base + wave(x, [(14, 260, k), (6, 90, k * 2)])) for x in range(0, WIDTH + 8, 8)],
               (120, 204, 186), 3)
    c.panel((244, 250, 246), (196, 226, 212))


def bamboo_breeze(c):  # figma-07 竹影清风
    c.bands(0, c.height, (230, 242, 226), (176, 212, 178), 14)
    for k in range(9):
        x = 40 + k * 112 + (k % 3) * 14
        width = 22 + (k % 4) * 6
        colour = (96, 150, 92) if k % 2 else (66, 122, 70)
        lean = 30 * math.sin(k)
        c.polygon([(x, c.height), (x + width, c.height), (x + width + lean, 0), (x + lean, 0)], colour)
        for joint in range(120 + k * 37 % 90, c.height, 190):
            t = 1 - joint / c.height
            jx = x + lean * t
            c.rect((jx - 3, joint, jx + width + 3, joint + 5), (46, 96, 52))
        for leaf in range(3):
            ly = 140 + leaf * 360 + k * 41 % 120
            lx = x + lean * (1 - ly / c.height) + width
            c.polygon([(lx, ly), (lx + 120, ly - 30), (lx + 40, ly + 12)], (86, 140, 82))
    c.panel((246, 250, 244), (200, 222, 196))


def aegean_dusk(c):  # figma-08 爱琴暮色
    c.bands(0, 700, (70, 68, 130), (236, 150, 120), 12)
    sun(c, 660, 560, 70, (252, 198, 130), (240, 170, 130), 2)
    c.bands(700, c.height, (64, 92, 150), (30, 44, 92), 10)
    for k in range(7):
        x = 40 + k * 130
        top = 560 + (k % 3) * 40
        c.rect((x, top, x + 110, 760), (238, 234, 240))
        c.rect((x + 38, top + 60, x + 66, top + 110), (52, 88, 150))
        if k % 2 == 0:
            c.ellipse((x + 20, top - 46, x + 90, top + 24), (44, 90, 176))
    for k in range(5):
        y = 800 + k * 60
        c.line([(560 - k * 40, y), (760 + k * 40, y)], (236, 162, 130), 4)
    c.panel((248, 246, 250), (214, 208, 226))


def stone_alley(c):  # figma-09 石巷暖光
    c.bands(0, c.height, (86, 74, 66), (50, 42, 38), 8)
    vanish_x, vanish_y = 480, 520
    for side in (-1, 1):
        wall = [(vanish_x + side * 60, vanish_y - 160), (vanish_x + side * 60, vanish_y + 140),
                (vanish_x + side * 480, c.height), (vanish_x + side * 480, 0)]
        c.polygon(wall, (122, 104, 90) if side < 0 else (104, 88, 78))
        for k in range(6):
            t = (k + 1) / 7
            x = vanish_x + side * (60 + 420 * t)
            c.line([(x, vanish_y - 160 - 360 * t), (x, vanish_y + 140 + 780 * t)], (88, 74, 66), 3)
    c.polygon([(vanish_x - 60, vanish_y + 140), (vanish_x + 60, vanish_y + 140), (WIDTH, c.height),
               (0, c.height)], (150, 130, 112))
    for k in range(1, 9):
        y = vanish_y + 140 + (c.height - vanish_y - 140) * (k / 9) ** 1.6
        half = 60 + 420 * (y - vanish_y - 140) / (c.height - vanish_y - 140)
        c.line([(vanish_x - half, y), (vanish_x + half, y)], (126, 108, 94), 3)
    for k, (x, y) in enumerate(((vanish_x - 150, 420), (vanish_x + 170, 360), (vanish_x - 90, 250))):
        sun(c, x, y, 16 + k * 2, (252, 214, 140), (150, 112, 80), 3)
    c.ellipse((vanish_x - 50, vanish_y - 120, vanish_x + 50, vanish_y + 20), (250, 222, 160))
    c.panel((250, 244, 234), (212, 196, 170))


def old_city_morning(c):  # figma-10 古城晨光
    c.bands(0, 820, (196, 214, 236), (252, 226, 186), 12)
    sun(c, 700, 380, 80, (252, 236, 190), (250, 228, 196))
    wall_top = 700
    c.rect((0, wall_top, WIDTH, c.height), (150, 118, 96))
    for x in range(0, WIDTH, 48):
        c.rect((x, wall_top - 28, x + 28, wall_top), (150, 118, 96))
    tower = (300, 470, 660, wall_top)
    c.rect(tower, (132, 96, 80))
    for k, (left, right, y) in enumerate(((240, 720, 470), (270, 690, 390), (320, 640, 320))):
        c.polygon([(left, y), (right, y), (right - 60, y - 56), (left + 60, y - 56)], (70, 58, 60))
        if k < 2:
            c.rect((left + 70, y, right - 70, y + 70 - k * 10), (166, 58, 46))
    c.ellipse((430, 600, 530, 720), (86, 66, 60))
    c.rect((430, 660, 530, wall_top), (86, 66, 60))
    for k in range(8):
        y = wall_top + 40 + k * 80
        c.line([(0, y), (WIDTH, y)], (136, 106, 88), 3)
    c.panel((250, 244, 236), (214, 196, 176))


def cloud_temple(c):  # figma-11 云顶山寺
    c.bands(0, c.height, (168, 196, 222), (236, 240, 244), 12)
    peak = [(80, c.height), (330, 420), (420, 360), (520, 380), (640, 460), (900, c.height)]
    c.polygon(peak, (96, 112, 124))
    c.polygon([(0, c.height), (0, 760), (180, 640), (320, 820), (480, c.height)], (120, 136, 148))
    c.polygon([(WIDTH, c.height), (WIDTH, 700), (800, 620), (640, 840), (520, c.height)], (110, 126, 140))
    c.rect((370, 290, 570, 368), (178, 62, 50))
    c.polygon([(340, 292), (600, 292), (560, 240), (380, 240)], (60, 54, 58))
    c.polygon([(390, 242), (550, 242), (520, 206), (420, 206)], (60, 54, 58))
    c.rect((454, 320, 486, 368), (90, 40, 36))
    for k, (x, y, s) in enumerate(((200, 560, 1.6), (700, 520, 1.8), (460, 660, 2.0), (120, 860, 1.4),
                                   (820, 900, 1.5))):
        cloud(c, x, y, s, (248, 250, 252) if k % 2 else (238, 242, 246))
    c.panel((250, 251, 252), (214, 220, 228))


def vermilion_eaves(c):  # figma-12 朱檐花影 (tall)
    c.bands(0, c.height, (250, 236, 222), (236, 206, 190), 20)
    for k in range(4):
        y = 260 + k * 640
        c.polygon([(-20, y + 110), (WIDTH + 20, y + 110), (WIDTH - 40, y), (40, y)], (150, 40, 34))
        c.polygon([(-20, y + 110), (60, y + 70), (60, y + 110)], (120, 30, 28))
        c.polygon([(WIDTH + 20, y + 110), (WIDTH - 60, y + 70), (WIDTH - 60, y + 110)], (120, 30, 28))
        c.rect((0, y + 110, WIDTH, y + 140), (196, 66, 48))
        for x in range(30, WIDTH, 90):
            c.rect((x, y + 140, x + 24, y + 400), (178, 52, 40))
    for k in range(40):
        x = (k * 211) % 880 + 40
        y = (k * 389) % (c.height - 900) + 80
        r = 14 + k % 4 * 4
        for petal in range(5):
            a = petal * 2 * math.pi / 5 + k
            c.ellipse((x + r * math.cos(a) - r * 0.7, y + r * math.sin(a) - r * 0.7, x + r * math.cos(a) + r * 0.7,
                       y + r * math.sin(a) + r * 0.7), (236, 130, 150) if k % 2 else (244, 170, 182))
        c.ellipse((x - 6, y - 6, x + 6, y + 6), (250, 214, 120))
    branch = [(x, 2300 + 140 * math.sin(x / 160.0)) for x in range(-20, WIDTH + 28, 8)]
    c.line(branch, (96, 60, 50), 12)
    c.panel((252, 246, 242), (228, 200, 190))


STYLES = [
    ("figma-02", 1440, blue_waves),
    ("figma-03", 1440, golden_leaves),
    ("figma-04", 1440, ink_dragon),
    ("figma-05", 1440, cloud_mountain_sunrise),
    ("figma-06", 1440, jade_sea_gold),
    ("figma-07", 1440, bamboo_breeze),
    ("figma-08", 1440, aegean_dusk),
    ("figma-09", 1440, stone_alley),
    ("figma-10", 1440, old_city_morning),
    ("figma-11", 1440, cloud_temple),
    ("figma-12", 3180, vermilion_eaves),
]


def render(height, paint):
    canvas = Canvas(height)
    paint(canvas)
    data = canvas.png()
    if len(data) > LIMIT:
        raise ValueError(f"{len(data)} bytes, over {LIMIT}")
    return data


def main(argv):
    check = "--check" in argv
    rest = [arg for arg in argv if arg != "--check"]
    out = pathlib.Path(rest[0]) if rest else ROOT / "config" / "room-cards"
    differing = []
    for style, height, paint in STYLES:
        data = render(height, paint)
        target = out / f"{style}.png"
        if check:
            if not target.is_file() or target.read_bytes() != data:
                differing.append(target.name)
        else:
            out.mkdir(parents=True, exist_ok=True)
            target.write_bytes(data)
    if differing:
        print("differs from what the script draws: " + ", ".join(differing), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
