"""The letter sheet's companion pictures and seal: what the script draws is what the page ships, byte for byte
and again on a second run; the frames sit where the page shows them, with the hand on the cord's end."""
import importlib.util
import io
import sys
import xml.etree.ElementTree as ElementTree
from pathlib import Path

import pytest
from PIL import Image

ROOT = Path(__file__).resolve().parents[3]
ASSETS = ROOT / "web" / "assets"


@pytest.fixture(scope="module")
def script():
    spec = importlib.util.spec_from_file_location("companion_art", ROOT / "tools" / "web-assets" / "companion_art.py")
    module = importlib.util.module_from_spec(spec)
    sys.modules["companion_art"] = module
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def drawn(script):
    return dict(script.outputs())


def test_two_runs_draw_the_same_bytes_as_the_shipped_files(script, drawn):
    again = dict(script.outputs())
    assert list(drawn) == ["assets/backside-companion-rope.webp", "assets/backside-companion-holding.webp",
                           "assets/backside-foil-logo.svg"]
    for name, data in drawn.items():
        assert again[name] == data, name + " differs between two runs"
        assert (ROOT / "web" / name).read_bytes() == data, "web/%s is not what the script draws" % name


def picture(drawn, name):
    image = Image.open(io.BytesIO(drawn["assets/" + name]))
    assert image.format == "WEBP"
    return image.convert("RGBA")


def test_the_pictures_have_the_page_sizes_and_no_metadata(drawn):
    for name, size in (("backside-companion-rope.webp", (880, 880)), ("backside-companion-holding.webp", (760, 847))):
        image = Image.open(io.BytesIO(drawn["assets/" + name]))
        assert image.size == size
        assert not image.info.get("exif") and not image.info.get("xmp") and not image.info.get("icc_profile")


@pytest.mark.parametrize("pose, origin", [("turn", (440, 0)), ("pull", (0, 440))])
def test_the_holding_hand_is_on_the_cord_end_of_its_frame(script, drawn, pose, origin):
    sheet = picture(drawn, "backside-companion-rope.webp")
    x, y = script.frame_point(script.CORD_ENDS[pose])
    assert sheet.getpixel((origin[0] + round(x), origin[1] + round(y)))[3] == 255
    # The hand's mitten is the body colour, not an outline or the empty paper beside it.
    assert sheet.getpixel((origin[0] + round(x), origin[1] + round(y)))[:3] == script.BODY[:3]


def test_each_frame_stays_inside_its_quarter(drawn):
    sheet = picture(drawn, "backside-companion-rope.webp")
    alpha = sheet.getchannel("A")
    for left, top in ((0, 0), (440, 0), (0, 440), (440, 440)):
        quarter = alpha.crop((left, top, left + 440, top + 440))
        box = quarter.getbbox()
        assert box is not None, "an empty frame at %r" % ((left, top),)
        # One pixel of margin on every side, so a neighbouring frame never bleeds into the corner's box.
        assert box[0] >= 1 and box[1] >= 1 and box[2] <= 439 and box[3] <= 439, (left, top, box)


def test_the_seal_lies_on_the_envelope_flap(script, drawn):
    image = picture(drawn, "backside-companion-holding.webp")
    x, y = script.SEAL_AT
    for dx, dy in ((0, -12), (-12, 6), (12, 6)):
        r, g, b, a = image.getpixel((round(x + dx), round(y + dy)))
        assert a == 255 and min(r, g, b) > 200, (dx, dy, (r, g, b, a))


def test_the_seal_is_a_30_by_30_vector(drawn):
    root = ElementTree.fromstring(drawn["assets/backside-foil-logo.svg"])
    assert root.tag == "{http://www.w3.org/2000/svg}svg"
    assert root.get("viewBox") == "0 0 30 30"
    # A picture only: nothing that runs or reaches out.
    text = drawn["assets/backside-foil-logo.svg"].decode()
    assert "<script" not in text and "href" not in text
