#!/usr/bin/env python3
"""Draws the letter sheet's companion and its seal: a small round courier with a sprout on its head.

- assets/backside-companion-rope.webp (880 x 880): the corner's figure in four 440 x 440 frames, wave top
  left, turn top right, pull bottom left, rest bottom right. The corner shows one frame in a 70 x 70 px box
  whose top-left sits at (50, 32) of the corner's 126 x 102 box, so the hand that holds the cord lands where
  the cord of that pose ends: CORD_ENDS below are the cord's end points of the page's poses.
- assets/backside-companion-holding.webp (760 x 847): the same figure holding a sealed envelope on the
  sheet's white stage; the flap's tip is where the page lays the seal (51.2 % / 56.1 % of the picture).
- assets/backside-foil-logo.svg (30 x 30 view box): the seal, a scalloped wax disc with the product's ring and
  bars in foil.

Every shape is a polygon computed here and drawn four times larger, then reduced; the pictures are written
losslessly with fixed settings and no metadata, so two runs give the same bytes. Needs Debian's python3-pil.

Usage: tools/web-assets/companion_art.py [web-dir]           writes the three files (default: this checkout's web/)
       tools/web-assets/companion_art.py --check [web-dir]   exits 1, naming each file, when a committed file
                                                             differs from what the script draws
"""
import io
import math
import pathlib
import sys

from PIL import Image, ImageDraw

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCALE = 4

INK = (74, 58, 44, 255)
BODY = (245, 180, 124, 255)
BELLY = (255, 241, 220, 255)
FEET = (226, 146, 92, 255)
BLUSH = (244, 150, 132, 255)
SPROUT = (126, 170, 88, 255)
SPROUT_DARK = (96, 140, 66, 255)
WHITE = (255, 255, 255, 255)
PAPER = (252, 250, 245, 255)
PAPER_FOLD = (222, 208, 182, 255)
SHADOW = (236, 228, 214, 255)
SPARKLE = (237, 134, 60, 255)

# Where the cord ends in the corner's box, per frame (the page's rest, turn and pull poses).
FRAME_BOX = (50, 32, 70)  # left, top, size of the figure in the corner, in px
CORD_ENDS = {"rest": (65, 100), "turn": (60, 70), "pull": (66, 64)}


def frame_point(corner_point):
    """A point of the corner's box in the 440-unit frame."""
    left, top, size = FRAME_BOX
    return ((corner_point[0] - left) * 440 / size, (corner_point[1] - top) * 440 / size)


# ---- geometry: every shape is a list of points ----

def rotate(point, pivot, degrees):
    a = math.radians(degrees)
    x, y = point[0] - pivot[0], point[1] - pivot[1]
    return (pivot[0] + x * math.cos(a) - y * math.sin(a), pivot[1] + x * math.sin(a) + y * math.cos(a))


def ellipse(cx, cy, rx, ry, grow=0.0, start=0.0, end=360.0, steps=96):
    points = []
    for i in range(steps + 1):
        t = math.radians(start + (end - start) * i / steps)
        points.append((cx + (rx + grow) * math.cos(t), cy + (ry + grow) * math.sin(t)))
    return points


def capsule(p0, p1, radius, steps=24):
    """A limb: a bar with round ends from p0 to p1."""
    angle = math.degrees(math.atan2(p1[1] - p0[1], p1[0] - p0[0]))
    points = ellipse(p1[0], p1[1], radius, radius, start=angle - 90, end=angle + 90, steps=steps)
    points += ellipse(p0[0], p0[1], radius, radius, start=angle + 90, end=angle + 270, steps=steps)
    return points


def leaf(base, tip, width, steps=24):
    """A leaf from its base to its tip, as two arcs."""
    dx, dy = tip[0] - base[0], tip[1] - base[1]
    nx, ny = -dy, dx
    length = math.hypot(dx, dy)
    points = []
    for side in (1, -1):
        for i in range(steps + 1):
            t = i / steps if side == 1 else 1 - i / steps
            bulge = math.sin(math.pi * t) * width / 2 * side / length
            points.append((base[0] + dx * t + nx * bulge, base[1] + dy * t + ny * bulge))
    return points


def star(cx, cy, r):
    """A four-pointed sparkle."""
    points = []
    for i in range(16):
        a = math.radians(i * 22.5 - 90)
        k = r if i % 4 == 0 else r * (0.42 if i % 2 == 1 else 0.2)
        points.append((cx + k * math.cos(a), cy + k * math.sin(a)))
    return points


class Canvas:
    """A drawing surface in picture units, drawn SCALE times larger."""

    def __init__(self, width, height):
        self.size = (width, height)
        self.image = Image.new("RGBA", (width * SCALE, height * SCALE), (0, 0, 0, 0))
        self.draw = ImageDraw.Draw(self.image)

    def _scaled(self, points):
        return [(round(x * SCALE, 2), round(y * SCALE, 2)) for x, y in points]

    def fill(self, points, colour):
        self.draw.polygon(self._scaled(points), fill=colour)

    def outlined(self, points, colour, width=5.0):
        """A shape with an ink outline `width` units wide around it."""
        scaled = self._scaled(points)
        self.draw.polygon(scaled, fill=INK)
        self.draw.line(scaled + scaled[:1], fill=INK, width=round(width * 2 * SCALE), joint="curve")
        self.draw.polygon(scaled, fill=colour)

    def stroke(self, points, width, colour=INK):
        scaled = self._scaled(points)
        w = round(width * SCALE)
        self.draw.line(scaled, fill=colour, width=w, joint="curve")
        for x, y in (scaled[0], scaled[-1]):
            self.draw.ellipse((x - w / 2, y - w / 2, x + w / 2, y + w / 2), fill=colour)

    def dot(self, cx, cy, r, colour):
        self.fill(ellipse(cx, cy, r, r), colour)

    def result(self):
        return self.image.resize(self.size, Image.LANCZOS)


# ---- the figure ----

class Figure:
    """The companion in one pose. `lean` turns the body about its feet; `look` moves the face sideways."""

    def __init__(self, canvas, cx, cy, rx, ry, lean=0.0, look=0.0, line=5.0):
        self.c = canvas
        self.cx, self.cy, self.rx, self.ry = cx, cy, rx, ry
        self.pivot = (cx, cy + ry)
        self.lean = lean
        self.look = look
        self.line = line

    def at(self, u, v):
        """A point of the body in its own units: u, v from -1 to 1 across its width and height."""
        return rotate((self.cx + u * self.rx, self.cy + v * self.ry), self.pivot, self.lean)

    def shape(self, points):
        return [rotate(p, self.pivot, self.lean) for p in points]

    def shadow(self):
        self.c.fill(ellipse(self.cx, self.cy + self.ry + self.ry * 0.06, self.rx * 0.95, self.ry * 0.1), SHADOW)

    def feet(self, spread=0.42):
        for side in (-1, 1):
            x, y = self.cx + side * self.rx * spread, self.cy + self.ry * 0.96
            self.c.outlined(ellipse(x, y, self.rx * 0.28, self.ry * 0.13), FEET, self.line)

    def sprout(self):
        base = self.at(0.02, -0.97)
        top = self.at(0.1, -1.3)
        self.c.stroke([base, self.at(0.08, -1.12), top], self.line * 1.5, INK)
        self.c.stroke([base, self.at(0.08, -1.12), top], self.line * 0.5, SPROUT_DARK)
        left_tip = self.at(-0.32, -1.42)
        right_tip = self.at(0.5, -1.5)
        self.c.outlined(leaf(top, left_tip, self.rx * 0.28), SPROUT, self.line * 0.8)
        self.c.outlined(leaf(top, right_tip, self.rx * 0.36), SPROUT, self.line * 0.8)
        self.c.stroke([top, self._toward(top, right_tip, 0.7)], self.line * 0.5, SPROUT_DARK)

    @staticmethod
    def _toward(a, b, t):
        return (a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t)

    def body(self):
        self.c.outlined(self.shape(ellipse(self.cx, self.cy, self.rx, self.ry)), BODY, self.line)
        belly = ellipse(self.cx + self.look * self.rx * 0.1, self.cy + self.ry * 0.35, self.rx * 0.62, self.ry * 0.5)
        self.c.fill(self.shape(belly), BELLY)

    def face(self, eyes="open", mouth="smile", raise_by=0.0):
        s = self.rx / 100.0 if raise_by == 0 else self.rx / 125.0
        look = self.look * 0.22
        for side in (-1, 1):
            ex, ey = self.at(look + side * 0.3, -0.28 - raise_by)
            if eyes == "open":
                self.c.fill(self.shape_at(ellipse(ex, ey, 9 * s, 12.5 * s), (ex, ey)), INK)
                self.c.dot(ex + 3 * s + look * 6 * s, ey - 4.5 * s, 3.6 * s, WHITE)
            elif eyes == "happy":
                self.c.stroke(self.shape_at(ellipse(ex, ey + 4 * s, 9 * s, 8 * s, start=200, end=340, steps=16),
                                            (ex, ey)), 4.2 * s)
            else:  # squeezed, pulling hard
                self.c.stroke([(ex - side * 8 * s, ey - 6 * s), (ex + side * 6 * s, ey), (ex - side * 8 * s, ey + 6 * s)],
                              4.2 * s)
            bx, by = self.at(look + side * 0.46, -0.08 - raise_by)
            self.c.fill(self.shape_at(ellipse(bx, by, 12 * s, 7 * s), (bx, by)), BLUSH)
        mx, my = self.at(look, -0.1 - raise_by)
        if mouth == "smile":
            self.c.stroke(self.shape_at(ellipse(mx, my - 5 * s, 9 * s, 8 * s, start=30, end=150, steps=16), (mx, my)),
                          4.2 * s)
        elif mouth == "open":
            self.c.outlined(self.shape_at(ellipse(mx, my, 9 * s, 7.5 * s, start=0, end=180, steps=16), (mx, my)),
                            (214, 96, 84, 255), 2.2 * s)
        else:  # a tight line
            self.c.stroke(self.shape_at([(mx - 7 * s, my), (mx + 7 * s, my + 1 * s)], (mx, my)), 4.2 * s)

    def shape_at(self, points, centre):
        return [rotate(p, centre, self.lean) for p in points]

    def arm(self, shoulder_uv, hand, radius=None):
        """An arm from a shoulder of the body to a hand given in picture units, with a round mitten."""
        radius = radius or self.rx * 0.14
        shoulder = self.at(*shoulder_uv)
        self.c.outlined(capsule(shoulder, hand, radius), BODY, self.line)
        self.c.outlined(ellipse(hand[0], hand[1], radius * 1.25, radius * 1.25), BODY, self.line)


def rope_frame(pose):
    c = Canvas(440, 440)
    end = frame_point(CORD_ENDS["rest" if pose == "wave" else pose])
    if pose == "wave":
        f = Figure(c, 250, 300, 100, 108, lean=-3)
        f.shadow()
        f.feet()
        f.arm((-0.9, 0.15), (150, 372))
        f.body()
        f.sprout()
        f.face("happy", "open")
        f.arm((0.82, -0.1), (392, 150))
        for x, y, r in ((415, 96, 16), (360, 92, 9)):
            c.fill(star(x, y, r), SPARKLE)
    elif pose == "turn":
        f = Figure(c, 258, 300, 100, 108, lean=-4, look=-1.0)
        f.shadow()
        f.feet(0.38)
        f.body()
        f.sprout()
        f.face("open", "smile")
        f.arm((0.86, 0.25), (352, 380))
        f.arm((-0.82, -0.02), end)
    elif pose == "pull":
        f = Figure(c, 272, 306, 98, 104, lean=12, look=-0.6)
        f.shadow()
        f.feet(0.46)
        f.body()
        f.sprout()
        f.face("squeezed", "line")
        f.arm((-0.7, 0.05), (end[0] + 26, end[1] + 16))
        f.arm((-0.86, -0.2), end)
        c.stroke([(384, 182), (404, 170)], 5, INK)
        c.stroke([(392, 214), (416, 208)], 5, INK)
    else:  # rest: sitting, the cord lying slack by its foot
        f = Figure(c, 262, 318, 104, 96)
        f.shadow()
        f.feet(0.5)
        f.body()
        f.sprout()
        f.face("open", "smile")
        f.arm((-0.88, 0.3), (168, 392))
        f.arm((0.88, 0.3), (356, 392))
    return c.result()


def rope_sheet():
    sheet = Image.new("RGBA", (880, 880), (0, 0, 0, 0))
    for pose, origin in (("wave", (0, 0)), ("turn", (440, 0)), ("pull", (0, 440)), ("rest", (440, 440))):
        sheet.alpha_composite(rope_frame(pose), origin)
    return sheet


# The seal's centre on the holding picture: 51.2 % and 56.1 % of 760 x 847.
SEAL_AT = (760 * 0.512, 847 * 0.561)


def holding():
    c = Canvas(760, 847)
    f = Figure(c, 380, 458, 250, 290, line=9)
    f.shadow()
    f.feet(0.4)
    f.body()
    f.sprout()
    f.face("open", "smile", raise_by=0.3)
    # The envelope, its flap's tip under the seal.
    tip_x, tip_y = SEAL_AT
    width, height = 344, 226
    left, top = tip_x - width / 2, tip_y - height * 0.44
    right, bottom = left + width, top + height
    c.outlined([(left, top), (right, top), (right, bottom), (left, bottom)], PAPER, 8)
    c.stroke([(left + 10, bottom - 8), (tip_x, tip_y + 52), (right - 10, bottom - 8)], 4, PAPER_FOLD)
    c.outlined([(left, top), (right, top), (tip_x, tip_y)], (246, 240, 228, 255), 6)
    for side in (-1, 1):
        hand = (tip_x + side * (width / 2 - 8), tip_y + 40)
        f.arm((side * 0.84, 0.1), hand, radius=27)
    for x, y, r in ((118, 170, 30), (170, 96, 16), (652, 210, 24)):
        c.fill(star(x, y, r), SPARKLE)
    return c.result()


def seal_svg():
    """The wax seal with the product's ring and two bars in foil."""
    points = []
    for i in range(48):
        a = math.radians(i * 7.5 - 90)
        r = 14.2 if i % 2 == 0 else 12.9
        points.append("%.3f %.3f" % (15 + r * math.cos(a), 15 + r * math.sin(a)))
    scallop = "M" + " L".join(points) + "Z"
    return (
        '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 30 30" width="30" height="30">'
        '<defs>'
        '<radialGradient id="wax" cx="0.38" cy="0.34" r="0.75">'
        '<stop offset="0" stop-color="#d9714a"/><stop offset="0.6" stop-color="#b5542f"/>'
        '<stop offset="1" stop-color="#8f3c1f"/></radialGradient>'
        '<linearGradient id="foil" x1="0" y1="0" x2="1" y2="1">'
        '<stop offset="0" stop-color="#fbe7bf"/><stop offset="0.5" stop-color="#e2b66a"/>'
        '<stop offset="1" stop-color="#f6d9a0"/></linearGradient>'
        '</defs>'
        '<path d="%s" fill="url(#wax)"/>'
        '<circle cx="15" cy="15" r="10.6" fill="none" stroke="#7c321a" stroke-opacity="0.35" stroke-width="0.8"/>'
        '<circle cx="15" cy="15" r="6.4" fill="none" stroke="url(#foil)" stroke-width="1.7"/>'
        '<path d="M11.6 13.6h6.8M11.6 16.4h6.8" stroke="url(#foil)" stroke-width="1.3" stroke-linecap="round"/>'
        '<path d="M8.6 10.2a8.4 8.4 0 0 1 5-3.4" fill="none" stroke="#fff" stroke-opacity="0.35" '
        'stroke-width="0.9" stroke-linecap="round"/>'
        '</svg>\n' % scallop)


def webp_bytes(picture):
    out = io.BytesIO()
    picture.save(out, "WEBP", lossless=True, quality=100, method=6, exact=False)
    return out.getvalue()


def outputs():
    yield "assets/backside-companion-rope.webp", webp_bytes(rope_sheet())
    yield "assets/backside-companion-holding.webp", webp_bytes(holding())
    yield "assets/backside-foil-logo.svg", seal_svg().encode()


def main():
    arguments = sys.argv[1:]
    check = arguments[:1] == ["--check"]
    if check:
        arguments = arguments[1:]
    web = pathlib.Path(arguments[0]) if arguments else ROOT / "web"
    differing = []
    for name, data in outputs():
        path = web / name
        if check:
            if not path.is_file() or path.read_bytes() != data:
                differing.append(name)
        else:
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(data)
    for name in differing:
        print("differs from its drawing: " + name)
    return 1 if differing else 0


if __name__ == "__main__":
    sys.exit(main())
