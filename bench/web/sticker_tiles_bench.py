"""By hand: drawing the sticker library's tiles (each a button with its picture as a data address, its name and
its label) for 50, 100 and 200 stickers beside drawing as many plain images of the same pictures into the same
grid, in one page session of the engine the program ships. Run from the source tree after building
morvel-web-serve:

    /usr/bin/python3 -m pytest -q -s -p no:cacheprovider bench/web/sticker_tiles_bench.py

Each figure is the mean time of one full draw with the layout it forces, measured against the plain images in
the same run; the difference is what the tiles' buttons and labels cost over the pictures themselves."""
import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tests" / "web" / "page"))

from conftest import browsers, bus, display, page, server  # noqa: E402,F401  (the page tests' fixtures)
from test_message_list import PNG  # noqa: E402

ROUNDS = 40

RUN = """var kind = arguments[0], count = arguments[1], rounds = arguments[2], png = arguments[3];
    var entries = [];
    for (var i = 0; i < count; i++) {
      entries.push({id: String(i), favorite: i % 3 === 0, tags: "",
                    sticker: {v: 1, name: "表情" + i, mime: "image/png", width: 2, height: 1, data: png}});
    }
    var grid = document.getElementById("stickerGrid");
    for (var r = 0; r < rounds; r++) {
      if (kind === "tiles") {
        stickers.items = entries;
        paintStickers();
      } else {
        grid.replaceChildren.apply(grid, entries.map(function (entry) {
          var image = document.createElement("img");
          image.src = "data:" + entry.sticker.mime + ";base64," + entry.sticker.data;
          return image;
        }));
      }
      void grid.offsetHeight;
    }
    grid.replaceChildren();
    return true;"""


def mean_ms(page, kind, count):
    started = time.perf_counter()
    page.js(RUN, kind, count, ROUNDS, PNG)
    return (time.perf_counter() - started) * 1000 / ROUNDS


def test_sticker_tiles_beside_plain_images(page):
    page.open()
    page.js("document.getElementById('stickerPanel').hidden = false;")
    # One untimed pass of each, so neither pays for the engine's first decode and style setup.
    mean_ms(page, "plain", 200)
    mean_ms(page, "tiles", 200)
    for count in (50, 100, 200):
        plain = mean_ms(page, "plain", count)
        tiles = mean_ms(page, "tiles", count)
        print("\n%3d stickers: tiles %.3f ms; plain images %.3f ms; difference %.3f ms"
              % (count, tiles, plain, tiles - plain))
