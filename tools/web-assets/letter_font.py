#!/usr/bin/env python3
"""Builds the hand font of the maker letter's title (web/assets/backside-letter-hand.ttf): the nine characters
of "写给你的一封感谢信" and the space, drawn from our own stroke table. Every stroke is a polyline outlined with
one pen width (a quadrilateral per segment and an octagon per point), slanted a little to read as a hand.
The head dates are fixed and nothing depends on the clock, so two builds give the same bytes.

Usage: letter_font.py [output path]"""
import math
import sys
from pathlib import Path

from fontTools.fontBuilder import FontBuilder
from fontTools.pens.ttGlyphPen import TTGlyphPen

FAMILY = "Morvel Letter Hand"
UNITS_PER_EM = 1000
ADVANCE = 1000
SPACE_ADVANCE = 460
PEN = 72
SLANT = 0.14
ASCENT = 900
DESCENT = -120
# 2026-01-01 00:00 UTC, in seconds since 1904-01-01 as the head table counts.
FIXED_DATE = 3849984000

# Each character: its strokes, each a polyline of (x, y) in a 1000-unit box, y upwards from the baseline.
STROKES = {
    "写": [
        [(500, 900), (510, 830)],
        [(150, 800), (150, 710)],
        [(150, 810), (850, 810), (820, 730)],
        [(300, 690), (290, 470), (780, 470), (740, 110), (640, 150)],
        [(300, 590), (650, 600)],
        [(150, 290), (860, 300)],
    ],
    "给": [
        [(260, 880), (140, 640), (300, 640)],
        [(310, 760), (120, 420), (330, 470)],
        [(120, 240), (340, 330)],
        [(640, 890), (420, 620)],
        [(640, 890), (910, 620)],
        [(540, 610), (780, 620)],
        [(480, 480), (480, 110)],
        [(480, 480), (820, 480), (820, 110)],
        [(480, 130), (820, 130)],
    ],
    "你": [
        [(300, 900), (120, 560)],
        [(230, 700), (230, 90)],
        [(500, 900), (430, 740)],
        [(460, 780), (880, 780), (820, 680)],
        [(660, 700), (660, 110), (600, 150)],
        [(540, 520), (440, 340)],
        [(780, 520), (880, 340)],
    ],
    "的": [
        [(260, 900), (220, 780)],
        [(160, 780), (160, 110)],
        [(160, 780), (420, 780), (420, 110)],
        [(160, 450), (420, 450)],
        [(160, 130), (420, 130)],
        [(620, 900), (540, 700)],
        [(600, 760), (880, 760), (840, 130), (760, 170)],
        [(640, 520), (720, 410)],
    ],
    "一": [
        [(110, 490), (500, 520), (890, 510)],
    ],
    "封": [
        [(140, 810), (420, 810)],
        [(280, 900), (280, 600)],
        [(110, 610), (450, 640)],
        [(140, 420), (420, 420)],
        [(280, 540), (280, 180)],
        [(100, 150), (460, 220)],
        [(520, 690), (900, 700)],
        [(780, 900), (780, 110), (700, 160)],
        [(600, 500), (660, 400)],
    ],
    "感": [
        [(200, 860), (200, 480), (120, 380)],
        [(200, 860), (800, 860)],
        [(300, 760), (560, 760)],
        [(320, 680), (320, 520)],
        [(320, 680), (540, 680), (540, 520)],
        [(320, 530), (540, 530)],
        [(640, 920), (700, 620), (880, 440)],
        [(860, 800), (760, 580)],
        [(760, 910), (820, 860)],
        [(160, 300), (100, 160)],
        [(320, 320), (320, 130), (700, 130), (700, 220)],
        [(460, 330), (520, 260)],
        [(800, 320), (880, 200)],
    ],
    "谢": [
        [(160, 880), (240, 800)],
        [(100, 640), (220, 640), (220, 220), (320, 300)],
        [(460, 900), (400, 820)],
        [(380, 820), (380, 420)],
        [(380, 820), (600, 820), (600, 130), (540, 170)],
        [(380, 700), (600, 700)],
        [(380, 560), (600, 560)],
        [(300, 450), (660, 560)],
        [(560, 420), (340, 150)],
        [(660, 680), (920, 680)],
        [(840, 880), (840, 110), (780, 150)],
        [(720, 500), (760, 420)],
    ],
    "信": [
        [(260, 900), (100, 560)],
        [(200, 700), (200, 90)],
        [(580, 920), (640, 860)],
        [(400, 800), (900, 800)],
        [(480, 680), (820, 680)],
        [(480, 560), (820, 560)],
        [(480, 440), (480, 110)],
        [(480, 440), (820, 440), (820, 110)],
        [(480, 130), (820, 130)],
    ],
}
TITLE = "写给你的一封感谢信"


def slant(point):
    x, y = point
    return (round(x + (y - 400) * SLANT), round(y))


def clockwise(points):
    """TrueType fills clockwise outer contours; returns the points in that direction."""
    area = sum(a[0] * b[1] - b[0] * a[1] for a, b in zip(points, points[1:] + points[:1]))
    return list(reversed(points)) if area > 0 else points


def segment_contour(a, b):
    dx, dy = b[0] - a[0], b[1] - a[1]
    length = math.hypot(dx, dy) or 1.0
    nx, ny = -dy / length * PEN / 2, dx / length * PEN / 2
    return [(a[0] + nx, a[1] + ny), (b[0] + nx, b[1] + ny), (b[0] - nx, b[1] - ny), (a[0] - nx, a[1] - ny)]


def joint_contour(p):
    radius = PEN / 2
    return [(p[0] + radius * math.cos(math.pi / 8 + i * math.pi / 4),
             p[1] + radius * math.sin(math.pi / 8 + i * math.pi / 4)) for i in range(8)]


def contours(strokes):
    out = []
    for stroke in strokes:
        for a, b in zip(stroke, stroke[1:]):
            out.append(segment_contour(a, b))
        out += [joint_contour(p) for p in stroke]
    return [clockwise([slant(p) for p in contour]) for contour in out]


def glyph(strokes):
    pen = TTGlyphPen(None)
    for contour in contours(strokes):
        pen.moveTo(contour[0])
        for point in contour[1:]:
            pen.lineTo(point)
        pen.closePath()
    return pen.glyph()


def glyph_name(char):
    return "uni%04X" % ord(char)


def build():
    """The font as a fontTools TTFont, fully determined by the tables above."""
    order = [".notdef", "space"] + [glyph_name(c) for c in TITLE]
    builder = FontBuilder(UNITS_PER_EM, isTTF=True)
    builder.font.recalcTimestamp = False
    builder.setupGlyphOrder(order)
    cmap = {ord(" "): "space"}
    cmap.update({ord(c): glyph_name(c) for c in TITLE})
    builder.setupCharacterMap(cmap)
    glyphs = {".notdef": TTGlyphPen(None).glyph(), "space": TTGlyphPen(None).glyph()}
    for char in TITLE:
        glyphs[glyph_name(char)] = glyph(STROKES[char])
    builder.setupGlyf(glyphs)
    metrics = {name: (ADVANCE, 0) for name in order}
    metrics["space"] = (SPACE_ADVANCE, 0)
    metrics[".notdef"] = (SPACE_ADVANCE, 0)
    glyf = builder.font["glyf"]
    for name in order:
        g = glyf[name]
        metrics[name] = (metrics[name][0], getattr(g, "xMin", 0) if g.numberOfContours else 0)
    builder.setupHorizontalMetrics(metrics)
    builder.setupHorizontalHeader(ascent=ASCENT, descent=DESCENT)
    builder.setupNameTable({"familyName": FAMILY, "styleName": "Regular", "uniqueFontIdentifier": FAMILY + " 1.0",
                            "fullName": FAMILY, "psName": "MorvelLetterHand-Regular", "version": "Version 1.000"})
    builder.setupOS2(sTypoAscender=ASCENT, sTypoDescender=DESCENT, usWinAscent=ASCENT, usWinDescent=-DESCENT,
                     achVendID="MRVL", fsType=0)
    builder.setupPost()
    builder.setupHead(unitsPerEm=UNITS_PER_EM, created=FIXED_DATE, modified=FIXED_DATE, fontRevision=1.0)
    builder.font["head"].created = FIXED_DATE
    builder.font["head"].modified = FIXED_DATE
    return builder.font


def write(path):
    font = build()
    font.save(str(path))
    return Path(path)


def main(argv):
    default = Path(__file__).resolve().parents[2] / "web" / "assets" / "backside-letter-hand.ttf"
    target = Path(argv[1]) if len(argv) > 1 else default
    write(target)
    print(target)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
