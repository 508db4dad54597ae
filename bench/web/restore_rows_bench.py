"""By hand: a history page restored into the open room of a burn room, at 100, 400 and 1,000 rows, beside the
floor of drawing as many plain rows (a row element with its text, appended to the page) in the same page
session of the engine the program ships. Run from the source tree after building morvel-web-serve:

    /usr/bin/python3 -m pytest -q -s -p no:cacheprovider bench/web/restore_rows_bench.py

Two kinds of history: plain rows, and rows whose destruction countdown runs (each carries a stored offer).
Each figure is the time per row of one restore (sealing each record into the vault, drawing and inserting
it), its ratio to the plain rows' floor measured right after it, and the growth: time per row at this size
over the same at 100 rows (1 is a cost per row that does not grow with the page). MORVEL_BENCH_WEB, when
set, serves the page's scripts from that folder instead of the program's own (to compare two versions)."""
import os
import pathlib
import sys
import time

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tests" / "web" / "page"))

from conftest import WebServer, browsers, bus, display, page  # noqa: E402,F401  (the page tests' fixtures)
from test_gate import NOW, settle  # noqa: E402
from test_vault import enter, incoming_view  # noqa: E402

SIZES = (100, 400, 1000)


@pytest.fixture(scope="session")
def server():
    running = WebServer(web=os.environ.get("MORVEL_BENCH_WEB") or None)
    yield running
    running.stop()


def views(count, counting):
    made = []
    for i in range(count):
        more = {"arrivalOrder": 100 + i}
        if counting:
            more["expiresAt"] = NOW + 3600000
        made.append(incoming_view("m%04d" % i, text="第%d条消息，今晚八点见。" % i, **more))
    return made


def restore_ms(page, count, counting):
    enter(page)
    given = views(count, counting)
    started = time.perf_counter()
    page.js("await restoreHistoryPage({messages: arguments[0], before: null, hasMore: false}, {initial: true});",
            given)
    elapsed = (time.perf_counter() - started) * 1000
    settle(page)
    assert page.js("return heldRecords.size;") == count
    return elapsed


def plain_rows_ms(page, count):
    started = time.perf_counter()
    page.js("""var box = document.createElement("div");
        document.body.appendChild(box);
        for (var i = 0; i < arguments[0]; i++) {
          var row = document.createElement("div");
          row.className = "plainRow";
          var name = document.createElement("span");
          name.textContent = "成员" + i;
          var text = document.createElement("span");
          text.textContent = "第" + i + "条消息，今晚八点见。";
          row.appendChild(name);
          row.appendChild(text);
          box.appendChild(row);
        }
        box.getBoundingClientRect();
        box.remove();""", count)
    return (time.perf_counter() - started) * 1000


@pytest.mark.parametrize("counting", [False, True], ids=["plain", "counting"])
def test_restore_beside_plain_rows(page, counting):
    where = os.environ.get("MORVEL_BENCH_WEB") or "the program's own"
    print("\nscripts: %s; history of %s rows" % (where, "counting" if counting else "plain"))
    first = None
    for size in SIZES:
        restored = restore_ms(page, size, counting)
        floor = plain_rows_ms(page, size)
        per_row = restored / size
        first = first or per_row
        print("restore %4d rows: %8.1f ms (%.3f ms/row); plain rows %6.1f ms; ratio %6.1f; growth %.2f"
              % (size, restored, per_row, floor, restored / floor, per_row / first))
