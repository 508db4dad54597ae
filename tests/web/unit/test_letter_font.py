"""The letter title's hand font: what the script builds is what the page ships, it holds exactly the title's
nine characters and the space, every title glyph is drawn inside the em, and two builds give the same bytes."""
import importlib.util
import io
import sys
from pathlib import Path

import pytest
from fontTools.ttLib import TTFont

ROOT = Path(__file__).resolve().parents[3]
SHIPPED = ROOT / "web" / "assets" / "backside-letter-hand.ttf"
TITLE = "写给你的一封感谢信"


def load_script():
    spec = importlib.util.spec_from_file_location("letter_font", ROOT / "tools" / "web-assets" / "letter_font.py")
    module = importlib.util.module_from_spec(spec)
    sys.modules["letter_font"] = module
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def script():
    return load_script()


def built_bytes(script, tmp_path, name):
    path = tmp_path / name
    script.write(path)
    return path.read_bytes()


def test_two_builds_give_the_same_bytes_as_the_shipped_font(script, tmp_path):
    first = built_bytes(script, tmp_path, "a.ttf")
    second = built_bytes(script, tmp_path, "b.ttf")
    assert first == second
    assert SHIPPED.read_bytes() == first, "web/assets/backside-letter-hand.ttf is not what the script builds"


def test_the_font_reads_back_with_the_title_and_the_space():
    font = TTFont(io.BytesIO(SHIPPED.read_bytes()))
    assert font["head"].unitsPerEm == 1000
    assert font["head"].created == font["head"].modified
    cmap = font.getBestCmap()
    assert sorted(cmap) == sorted([ord(" ")] + [ord(c) for c in TITLE])
    assert len(set(TITLE)) == 9
    names = font["name"]
    assert names.getDebugName(1) == "Morvel Letter Hand"
    glyf = font["glyf"]
    hmtx = font["hmtx"]
    assert glyf[cmap[ord(" ")]].numberOfContours == 0
    outlines = set()
    for char in TITLE:
        glyph = glyf[cmap[ord(char)]]
        glyph.recalcBounds(glyf)
        # A hand-drawn character: several strokes, inside the em box with the slant's small overhang.
        assert glyph.numberOfContours >= 2, char
        assert -120 <= glyph.xMin and glyph.xMax <= 1120, char
        assert -150 <= glyph.yMin and glyph.yMax <= 1000, char
        assert hmtx[cmap[ord(char)]][0] == 1000
        coordinates = tuple(glyph.getCoordinates(glyf)[0])
        outlines.add(coordinates)
    # Every character is drawn on its own, none a copy of another.
    assert len(outlines) == 9


def test_every_contour_runs_clockwise(script):
    """TrueType fills clockwise contours; a reversed one would cut a hole where strokes cross."""
    for char in TITLE:
        for contour in script.contours(script.STROKES[char]):
            area = sum(a[0] * b[1] - b[0] * a[1] for a, b in zip(contour, contour[1:] + contour[:1]))
            assert area <= 0, char
