"""By hand: the page's tick body with 0, 40 and 160 held records beside an empty tick callback, in one page
session of the engine the program ships. Run from the source tree after building morvel-web-serve:

    /usr/bin/python3 -m pytest -q -s -p no:cacheprovider bench/web/privacy_tick_bench.py

Each figure is the mean time of one tick body (the readability check, destruction, expiry, the idle count
without a native question, the pills and the once-a-second upkeep), measured against the empty callback in
the same run; the difference is what the tick costs the page every 250 ms."""
import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tests" / "web" / "page"))

from conftest import browsers, bus, display, page, server  # noqa: E402,F401  (the page tests' fixtures)
from test_privacy import hold_record, open_room  # noqa: E402

ROUNDS = 2000

RUN = """var body = arguments[0] === "tick" ? async function () {
      privacyTick();
      privacy.systemIdleAskedAt = Date.now();
      privacy.lastMaintenance = -Infinity;
      await idleStep();
    } : async function () {};
    for (var i = 0; i < arguments[1]; i++) await body();
    return true;"""


def mean_ms(page, kind):
    started = time.perf_counter()
    page.js(RUN, kind, ROUNDS)
    return (time.perf_counter() - started) * 1000 / ROUNDS


def test_tick_body_beside_an_empty_callback(page):
    open_room(page)
    page.js("privacy.lastActivity = Date.now();")
    held = 0
    for size in (0, 40, 160):
        while held < size:
            hold_record(page, "m%d" % held)
            held += 1
        empty = mean_ms(page, "empty")
        tick = mean_ms(page, "tick")
        print("\ntick body with %3d held records: %.4f ms; empty callback: %.4f ms; difference %.4f ms"
              % (size, tick, empty, tick - empty))
        assert page.js("return isConcealed();") is False
