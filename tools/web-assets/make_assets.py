#!/usr/bin/env python3
"""Draws the front end's pictures from simple shapes and gradients and writes its vector marks and text files.
Every output is the same, byte for byte, on every run (no randomness, no timestamps), and is committed under
web/; run it again after changing a drawing. Needs Debian's python3 and python3-pil.

Usage: tools/web-assets/make_assets.py [web-dir]   (default: the web/ folder of this checkout)
       tools/web-assets/make_assets.py --check [web-dir]   draws into a scratch folder and exits 1, naming
       each file, when a committed output differs from what the script draws
"""
import json
import math
import pathlib
import sys

from PIL import Image, ImageDraw, ImageFilter

ROOT = pathlib.Path(__file__).resolve().parents[2]
ACCENT = (52, 130, 255)
INK = (38, 39, 43)


def vertical_gradient(size, top, bottom):
    width, height = size
    column = Image.new("RGB", (1, height))
    for y in range(height):
        t = y / max(1, height - 1)
        column.putpixel((0, y), tuple(round(a + (b - a) * t) for a, b in zip(top, bottom)))
    return column.resize((width, height))


def product_mark(size, background=(17, 17, 17), ring=(255, 255, 255)):
    """The product mark: a rounded square with a round eye crossed by two bars."""
    scale = 4
    big = size * scale
    mark = Image.new("RGBA", (big, big), (0, 0, 0, 0))
    draw = ImageDraw.Draw(mark)
    draw.rounded_rectangle((0, 0, big - 1, big - 1), radius=big * 0.24, fill=background + (255,))
    r = big * 0.3
    c = big / 2
    draw.ellipse((c - r, c - r, c + r, c + r), fill=ring + (255,))
    bar = big * 0.044
    for dy in (-0.07, 0.07):
        y = c + dy * big
        draw.rounded_rectangle((c - big * 0.11, y - bar / 2, c + big * 0.11, y + bar / 2), radius=bar / 2,
                               fill=background + (255,))
    return mark.resize((size, size), Image.LANCZOS)


def template_mark(size):
    """The menu-bar template: black shapes on transparency, drawn at four times the size and reduced."""
    scale = 8
    big = size * scale
    mark = Image.new("RGBA", (big, big), (0, 0, 0, 0))
    draw = ImageDraw.Draw(mark)
    c = big / 2
    r = big * 0.42
    draw.ellipse((c - r, c - r, c + r, c + r), fill=(0, 0, 0, 255))
    bar = big * 0.09
    for dy in (-0.12, 0.12):
        y = c + dy * big
        draw.rounded_rectangle((c - big * 0.2, y - bar / 2, c + big * 0.2, y + bar / 2), radius=bar / 2,
                               fill=(0, 0, 0, 0))
    return mark.resize((size, size), Image.LANCZOS)


def icon():
    size = 1024
    picture = Image.new("RGBA", (size, size), (0, 0, 0, 0))
    body = vertical_gradient((size - 160, size - 160), (40, 44, 52), (18, 19, 22)).convert("RGBA")
    mask = Image.new("L", body.size, 0)
    ImageDraw.Draw(mask).rounded_rectangle((0, 0, body.size[0] - 1, body.size[1] - 1), radius=190, fill=255)
    picture.paste(body, (80, 80), mask)
    eye = product_mark(520, background=(28, 30, 35), ring=(247, 247, 247))
    picture.alpha_composite(eye, (252, 252))
    return picture


def scribble_texture(size, strokes, colour, seed):
    """A cover texture: soft diagonal strokes, laid out by a fixed sequence so every run draws the same."""
    width, height = size
    texture = Image.new("RGBA", size, (0, 0, 0, 0))
    draw = ImageDraw.Draw(texture)
    step = width / strokes
    for i in range(strokes):
        phase = (i * 37 + seed * 11) % 17 / 17
        x = i * step + step * 0.2
        y0 = height * (0.2 + 0.15 * phase)
        y1 = height * (0.8 - 0.15 * phase)
        draw.line((x, y1, x + step * 0.9, y0), fill=colour + (90 + round(60 * phase),),
                  width=max(2, round(height * 0.12)))
    return texture.filter(ImageFilter.GaussianBlur(radius=max(1, height / 30)))


def join_cards():
    scale = 4
    width, height = 182 * scale, 174 * scale
    picture = Image.new("RGBA", (width, height), (0, 0, 0, 0))
    for angle, offset, top, bottom in ((-10, (-18, 8), (217, 226, 232), (160, 178, 196)),
                                       (8, (18, -4), (72, 138, 255), (32, 86, 200))):
        card = vertical_gradient((92 * scale, 138 * scale), top, bottom).convert("RGBA")
        mask = Image.new("L", card.size, 0)
        ImageDraw.Draw(mask).rounded_rectangle((0, 0, card.size[0] - 1, card.size[1] - 1), radius=12 * scale,
                                               fill=255)
        card.putalpha(mask)
        mark = product_mark(28 * scale, background=(255, 255, 255), ring=top)
        card.alpha_composite(mark, ((card.size[0] - mark.size[0]) // 2, 20 * scale))
        ImageDraw.Draw(card).rounded_rectangle((18 * scale, 96 * scale, 74 * scale, 112 * scale),
                                               radius=4 * scale, fill=(255, 255, 255, 230))
        card = card.rotate(angle, resample=Image.BICUBIC, expand=True)
        x = (width - card.size[0]) // 2 + offset[0] * scale
        y = (height - card.size[1]) // 2 + offset[1] * scale
        picture.alpha_composite(card, (x, y))
    return picture.resize((182, 174), Image.LANCZOS)


def scene(size, sky_top, sky_bottom, ground, figures, link):
    """A mode illustration: a sky, a ground band, people as rounded figures and the path between them."""
    width, height = size
    picture = vertical_gradient(size, sky_top, sky_bottom)
    draw = ImageDraw.Draw(picture)
    horizon = round(height * 0.68)
    draw.rectangle((0, horizon, width, height), fill=ground)
    points = []
    for fx, tone in figures:
        x = round(width * fx)
        head = round(height * 0.06)
        draw.ellipse((x - head, horizon - head * 7, x + head, horizon - head * 5), fill=tone)
        draw.rounded_rectangle((x - head * 1.6, horizon - head * 4.6, x + head * 1.6, horizon), radius=head,
                               fill=tone)
        points.append((x, horizon - head * 8.5))
    if link == "arc" and len(points) == 2:
        (x0, y0), (x1, y1) = points
        rise = height * 0.12
        previous = None
        for i in range(41):
            t = i / 40
            x = x0 + (x1 - x0) * t
            y = y0 + (y1 - y0) * t - rise * math.sin(math.pi * t)
            if previous and i % 2:
                draw.line((previous, (x, y)), fill=(255, 255, 255), width=max(4, height // 150))
            previous = (x, y)
    elif len(points) >= 2:
        for (x0, y0), (x1, y1) in zip(points, points[1:]):
            draw.line((x0, y0, x1, y1), fill=(255, 255, 255), width=max(4, height // 150))
            for k in range(1, 4):
                r = height * 0.02 * k
                cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
                draw.arc((cx - r, cy - r, cx + r, cy + r), 200, 340, fill=(255, 255, 255), width=3)
    return picture


def save_png(picture, path):
    path.parent.mkdir(parents=True, exist_ok=True)
    picture.save(path, "PNG", optimize=True)


def save_jpeg(picture, path):
    path.parent.mkdir(parents=True, exist_ok=True)
    picture.convert("RGB").save(path, "JPEG", quality=84, optimize=True, progressive=False)


def svg(view_w, view_h, body):
    return ('<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 %d %d" width="%d" height="%d">%s</svg>\n'
            % (view_w, view_h, view_w, view_h, body))


STROKE = 'fill="none" stroke="#26272B" stroke-width="1.6" stroke-linecap="round" stroke-linejoin="round"'

GLYPHS = {
    "sidebar.svg": svg(24, 24, '<rect x="3" y="5" width="18" height="14" rx="3" %s/><path d="M9 5v14" %s/>'
                       % (STROKE, STROKE)),
    "settings.svg": svg(24, 24, '<circle cx="12" cy="12" r="3.2" %s/><path d="M12 2.8v3M12 18.2v3M2.8 12h3M18.2 '
                        '12h3M5.5 5.5l2.1 2.1M16.4 16.4l2.1 2.1M5.5 18.5l2.1-2.1M16.4 7.6l2.1-2.1" %s/>'
                        % (STROKE, STROKE)),
    "update.svg": svg(24, 24, '<path d="M12 4v11M7.5 10.5 12 15l4.5-4.5M5 19h14" %s/>' % STROKE),
    "add.svg": svg(24, 24, '<path d="M12 5v14M5 12h14" %s/>' % STROKE),
    "more.svg": svg(24, 24, '<circle cx="5" cy="12" r="1.8" fill="#26272B"/><circle cx="12" cy="12" r="1.8" '
                    'fill="#26272B"/><circle cx="19" cy="12" r="1.8" fill="#26272B"/>'),
    "emoji.svg": svg(24, 24, '<circle cx="12" cy="12" r="8.5" %s/><path d="M8.5 14a4 4 0 0 0 7 0" %s/><circle '
                     'cx="9.2" cy="10" r="1" fill="#26272B"/><circle cx="14.8" cy="10" r="1" fill="#26272B"/>'
                     % (STROKE, STROKE)),
    "attach.svg": svg(24, 24, '<rect x="4" y="5" width="16" height="14" rx="3" %s/><path d="M4.5 16l4.5-4.5 '
                      '3.5 3.5 2.5-2.5 4.5 4.5" %s/><circle cx="15.5" cy="9.5" r="1.5" %s/>'
                      % (STROKE, STROKE, STROKE)),
    "send.svg": svg(44, 44, '<circle cx="22" cy="22" r="22" fill="#3482FF"/><path d="M22 30V14M15.5 20.5 22 14l'
                    '6.5 6.5" fill="none" stroke="#FFFFFF" stroke-width="2.4" stroke-linecap="round" '
                    'stroke-linejoin="round"/>'),
    "send-disabled.svg": svg(44, 44, '<circle cx="22" cy="22" r="22" fill="#E7E7E7"/><path d="M22 30V14M15.5 '
                             '20.5 22 14l6.5 6.5" fill="none" stroke="#929292" stroke-width="2.4" '
                             'stroke-linecap="round" stroke-linejoin="round"/>'),
    "avatar-upload.svg": svg(36, 36, '<circle cx="18" cy="18" r="17" fill="#F2F3F5"/><path d="M18 11v14M11 18h14"'
                             ' fill="none" stroke="#929292" stroke-width="2" stroke-linecap="round"/>'),
    "room-badge.svg": svg(28, 28, '<rect width="28" height="28" rx="8" fill="#3482FF"/><path d="M9 19v-7l5-3.5 '
                          '5 3.5v7z" fill="none" stroke="#FFFFFF" stroke-width="1.6" stroke-linejoin="round"/>'),
    "room.svg": svg(44, 44, '<rect width="44" height="44" rx="13" fill="#3482FF"/><path d="M13 31V19.5l9-6.5 9 6.5V31'
                    'z" fill="none" stroke="#FFFFFF" stroke-width="2.2" stroke-linejoin="round"/><path d="M19 31v-6h6v6" '
                    'fill="none" stroke="#FFFFFF" stroke-width="2.2" stroke-linejoin="round"/>'),
    "delete.svg": svg(24, 24, '<path d="M5 7h14M10 7V5h4v2M7 7l1 12h8l1-12M10.5 10.5v5M13.5 10.5v5" %s/>'
                      % STROKE),
    "brand.svg": svg(1000, 1000, '<rect width="1000" height="1000" rx="240" fill="#111111"/><circle cx="500" '
                     'cy="500" r="300" fill="#FFFFFF"/><path d="M390 430h220M390 570h220" stroke="#111111" '
                     'stroke-width="44" stroke-linecap="round"/>'),
    "privacy-closed.svg": svg(120, 140, '<defs><linearGradient id="g" x1="0" y1="0" x2="0" y2="1"><stop '
                              'offset="0" stop-color="#EDEDED"/><stop offset="1" stop-color="#C7C9CF"/>'
                              '</linearGradient></defs><rect x="10" y="20" width="100" height="110" rx="28" '
                              'fill="url(#g)"/><path d="M34 76c8 10 18 15 26 15s18-5 26-15" fill="none" '
                              'stroke="#26272B" stroke-width="5" stroke-linecap="round"/><path d="M40 88l-6 8M60 '
                              '92v10M80 88l6 8" stroke="#26272B" stroke-width="4" stroke-linecap="round"/>'),
}

MARK_BODY = ('<rect width="1000" height="1000" rx="240" fill="%s"/><circle cx="500" cy="500" r="300" '
             'fill="#FFFFFF"/><path d="M390 430h220M390 570h220" stroke="%s" stroke-width="44" '
             'stroke-linecap="round"/>')

ROOM_COLOURS = ["#3482FF", "#4C7563", "#BC6C25", "#7B5EA7", "#2A9D8F", "#E76F51", "#5C6B7A", "#D4A017",
                "#C2185B", "#00838F", "#6D4C41", "#43A047"]

VECTORS = {
    "assets/room-card-logo.svg": svg(1000, 1000, MARK_BODY % ("#111111", "#111111")),
    "assets/welcome-brand.svg": svg(1000, 1000, MARK_BODY % ("#3482FF", "#3482FF")),
    "assets/morvel-template.svg": svg(18, 18, '<circle cx="9" cy="9" r="7.5" fill="#000000"/><path d="M6 7.4h6M6 '
                                      '10.6h6" stroke="#FFFFFF" stroke-width="1.4" stroke-linecap="round"/>'),
    "assets/connections/auto.svg": svg(480, 240, '<defs><linearGradient id="s" x1="0" y1="0" x2="0" y2="1"><stop '
                                       'offset="0" stop-color="#EAF2FF"/><stop offset="1" stop-color="#D9E2E8"/>'
                                       '</linearGradient></defs><rect width="480" height="240" fill="url(#s)"/>'
                                       '<circle cx="120" cy="140" r="34" fill="#3482FF"/><circle cx="360" '
                                       'cy="140" r="34" fill="#26272B"/><path d="M160 140h160" stroke="#3482FF" '
                                       'stroke-width="6" stroke-dasharray="12 10" stroke-linecap="round"/><path '
                                       'd="M150 110Q240 30 330 110" fill="none" stroke="#929292" stroke-width="4"'
                                       ' stroke-dasharray="8 8"/>'),
}
for index, colour in enumerate(ROOM_COLOURS):
    VECTORS["assets/rooms/room-%02d.svg" % index] = svg(
        64, 64, '<rect width="64" height="64" rx="16" fill="%s"/><circle cx="32" cy="28" r="%d" fill="#FFFFFF" '
        'fill-opacity="0.9"/><rect x="16" y="44" width="32" height="6" rx="3" fill="#FFFFFF" fill-opacity="0.7"/>'
        % (colour, 8 + index % 4 * 2))
for name, text in GLYPHS.items():
    VECTORS["assets/figma/" + name] = text

TEXTS = {
    "assets/LocalAI-LICENSE.txt": (
        "Local text model: terms of use\n\n"
        "This version of Ro Kalmet does not include a local text model, and none is downloaded by it.\n"
        "When a later version offers one, the model publisher's terms of use will be placed in this file,\n"
        "as the publisher wrote them, before the model can be fetched.\n"),
    "assets/LocalAI-NOTICE.txt": (
        "Local text model: attribution\n\n"
        "No local text model comes with this version of Ro Kalmet, so there is nothing to attribute yet.\n"
        "The publisher's attribution notice will appear here together with the model it belongs to.\n"),
}

PROMPTS = {
    "generator": "tools/web-assets/make_assets.py (shapes and gradients drawn in code; no model, no photographs)",
    "pictures": {
        "nearby.jpg": "Two people side by side under a warm morning sky on a green floor, a short solid link with "
                      "rising arcs between them: talking face to face without any network.",
        "same-network.jpg": "Three people in a row on a blue-grey office floor under a pale sky, joined by one "
                            "straight line: the same local network across rooms.",
        "remote.jpg": "Two people far apart on a dusk-coloured ground under a deep blue sky, joined by a dotted "
                      "arc high above: talking from different places over the internet.",
    },
}


def rasters():
    yield "icon.png", icon(), save_png
    yield "assets/morvelTemplate.png", template_mark(18), save_png
    yield "assets/morvelTemplate@2x.png", template_mark(36), save_png
    yield "assets/figma/join-cards.png", join_cards(), save_png
    yield "assets/privacy-masks/message-incoming.png", scribble_texture((1392, 72), 58, (90, 94, 104), 1), save_png
    yield "assets/privacy-masks/message-outgoing.png", scribble_texture((384, 72), 16, (255, 255, 255), 2), save_png
    yield "assets/privacy-masks/name.png", scribble_texture((144, 57), 6, (90, 94, 104), 3), save_png
    avatar = Image.new("RGBA", (135, 135), (0, 0, 0, 0))
    ImageDraw.Draw(avatar).ellipse((0, 0, 134, 134), fill=(199, 201, 207, 255))
    avatar.alpha_composite(scribble_texture((135, 135), 5, (120, 124, 134), 4))
    yield "assets/privacy-masks/avatar.png", avatar, save_png
    size = (1536, 1024)
    yield ("assets/connections/nearby.jpg",
           scene(size, (255, 214, 170), (255, 240, 220), (168, 206, 160), [(0.38, (52, 130, 255)),
                                                                          (0.62, (38, 39, 43))], "near"),
           save_jpeg)
    yield ("assets/connections/same-network.jpg",
           scene(size, (214, 226, 240), (240, 244, 248), (150, 166, 184), [(0.2, (52, 130, 255)), (0.5, (76, 117, 99)),
                                                                          (0.8, (38, 39, 43))], "line"),
           save_jpeg)
    yield ("assets/connections/remote.jpg",
           scene(size, (28, 42, 84), (120, 110, 160), (70, 60, 96), [(0.14, (98, 158, 255)),
                                                                    (0.86, (240, 241, 243))], "arc"),
           save_jpeg)
    guide = (1200, 800)
    yield ("assets/welcome-basic.jpg",
           scene(guide, (240, 244, 250), (217, 226, 232), (200, 210, 220), [(0.35, (52, 130, 255)),
                                                                          (0.65, (38, 39, 43))], "line"),
           save_jpeg)
    yield ("assets/welcome-keychain.jpg",
           scene(guide, (230, 240, 234), (220, 233, 225), (181, 213, 197), [(0.5, (76, 117, 99))], "none"),
           save_jpeg)
    yield ("assets/welcome-ai.jpg",
           scene(guide, (236, 232, 248), (214, 206, 240), (190, 180, 220), [(0.3, (123, 94, 167)),
                                                                          (0.7, (52, 130, 255))], "arc"),
           save_jpeg)


def write_all(web):
    written = []
    for name, picture, save in rasters():
        save(picture, web / name)
        written.append(name)
    texts = dict(VECTORS, **TEXTS)
    texts["assets/connections/PROMPTS.json"] = json.dumps(PROMPTS, ensure_ascii=False, indent=2) + "\n"
    for name, text in texts.items():
        path = web / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
        written.append(name)
    return written


def main():
    arguments = sys.argv[1:]
    check = arguments[:1] == ["--check"]
    if check:
        arguments = arguments[1:]
    web = pathlib.Path(arguments[0]) if arguments else ROOT / "web"
    if not check:
        write_all(web)
        return 0
    import tempfile
    with tempfile.TemporaryDirectory(prefix="web-assets-") as scratch:
        differing = [name for name in write_all(pathlib.Path(scratch))
                     if not (web / name).is_file()
                     or (web / name).read_bytes() != (pathlib.Path(scratch) / name).read_bytes()]
    for name in differing:
        print("differs from its drawing: " + name)
    return 1 if differing else 0


if __name__ == "__main__":
    sys.exit(main())
