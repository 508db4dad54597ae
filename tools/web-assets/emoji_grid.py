#!/usr/bin/env python3
"""Writes the emoji panel's built-in grid into web/interface-1.js, between its two marker lines, from Debian's
unicode-data (/usr/share/unicode/emoji/emoji-test.txt). Eight categories, each a list of subgroups of that file:
their fully qualified emoji without skin tones, in file order, the category's head moved first, cut at the
category's size; a category whose subgroups hold fewer is topped up from the subgroup that follows the last one
in the file. An emoji is used once. The output is the same on every run; run it again after changing a
category. Needs Debian's python3 and unicode-data.

Usage: tools/web-assets/emoji_grid.py [interface-1.js]   (default: web/interface-1.js of this checkout)
       tools/web-assets/emoji_grid.py --check [interface-1.js]   exits 1 when the file's grid differs
"""
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
SOURCE = pathlib.Path("/usr/share/unicode/emoji/emoji-test.txt")
BEGIN = "// emoji-grid: begin (written by tools/web-assets/emoji_grid.py; do not edit by hand)"
END = "// emoji-grid: end"
SKIN_TONES = range(0x1F3FB, 0x1F400)
PER_LINE = 24

# (head, size, subgroups in the order they fill the category)
CATEGORIES = [
    ("😀", 115, ["face-smiling", "face-affection", "face-tongue", "face-hand", "face-neutral-skeptical",
                "face-sleepy", "face-unwell", "face-hat", "face-glasses", "face-concerned", "face-negative",
                "face-costume"]),
    ("👋", 63, ["hand-fingers-open", "hand-fingers-partial", "hand-single-finger", "hand-fingers-closed", "hands",
                "hand-prop", "body-parts"]),
    ("🐶", 111, ["animal-mammal", "animal-bird", "animal-amphibian", "animal-reptile", "animal-marine",
                "animal-bug"]),
    ("🍎", 117, ["food-fruit", "food-vegetable", "food-prepared", "food-asian", "food-marine", "food-sweet", "drink",
                "dishware"]),
    ("⚽", 87, ["event", "award-medal", "sport", "game", "arts & crafts"]),
    ("🚗", 100, ["transport-ground", "transport-water", "transport-air", "place-map", "place-geographic",
                "place-building", "place-religious", "place-other", "hotel", "time", "sky & weather"]),
    ("💡", 218, ["clothing", "sound", "music", "musical-instrument", "phone", "computer", "light & video",
                "book-paper", "money", "mail", "writing", "office", "lock", "tool", "science", "medical",
                "household", "other-object"]),
    ("❤️", 237, ["heart", "transport-sign", "warning", "arrow", "religion", "zodiac", "av-symbol", "gender", "math",
                "punctuation", "currency", "other-symbol", "keycap", "alphanum", "geometric"]),
]


def read_subgroups(path):
    """{subgroup: [emoji]} and the subgroups in file order, fully qualified emoji without skin tones only."""
    groups, order, current = {}, [], None
    for line in path.read_text(encoding="utf-8").splitlines():
        if line.startswith("# subgroup:"):
            current = line.split(":", 1)[1].strip()
            if current not in groups:
                groups[current] = []
                order.append(current)
            continue
        if not line.strip() or line.startswith("#"):
            continue
        points, rest = line.split(";", 1)
        if rest.split("#", 1)[0].strip() != "fully-qualified":
            continue
        codes = [int(p, 16) for p in points.split()]
        if any(c in SKIN_TONES for c in codes):
            continue
        groups[current].append("".join(chr(c) for c in codes))
    return groups, order


def build(path=SOURCE):
    """[(head, [emoji])] of the eight categories."""
    groups, order = read_subgroups(path)
    used = set()
    categories = []
    for head, size, names in CATEGORIES:
        picked = [head]
        sources = list(names) + order[order.index(names[-1]) + 1:]
        for name in sources:
            for emoji in groups[name]:
                if len(picked) >= size:
                    break
                if emoji not in used and emoji not in picked:
                    picked.append(emoji)
        if len(picked) != size or groups_lack(groups, names, head):
            raise SystemExit("category %s: %d emoji instead of %d" % (head, len(picked), size))
        used.update(picked)
        categories.append((head, picked))
    return categories


def groups_lack(groups, names, head):
    """Whether the head is missing from the category's own subgroups."""
    return not any(head in groups[name] for name in names)


def js_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def block(categories):
    lines = [BEGIN, "var EMOJI_GRID = ["]
    for index, (head, emoji) in enumerate(categories):
        rows = [" ".join(emoji[i:i + PER_LINE]) for i in range(0, len(emoji), PER_LINE)]
        lines.append("  { head: %s, emoji: [" % js_string(head))
        for number, row in enumerate(rows):
            lines.append("    %s%s" % (js_string(row), "," if number < len(rows) - 1 else ""))
        lines.append("  ].join(\" \").split(\" \") }%s" % ("," if index < len(categories) - 1 else ""))
    lines.append("];")
    lines.append(END)
    return "\n".join(lines)


def replaced(text, new_block):
    start = text.index(BEGIN)
    end = text.index(END, start) + len(END)
    return text[:start] + new_block + text[end:]


def main(argv):
    check = "--check" in argv
    rest = [a for a in argv if a != "--check"]
    target = pathlib.Path(rest[0]) if rest else ROOT / "web" / "interface-1.js"
    text = target.read_text(encoding="utf-8")
    wanted = replaced(text, block(build()))
    if check:
        if wanted != text:
            print("%s: the emoji grid is not what tools/web-assets/emoji_grid.py writes" % target)
            return 1
        return 0
    if wanted != text:
        target.write_text(wanted, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
