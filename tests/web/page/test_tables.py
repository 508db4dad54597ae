"""The pure-function tables of tests/web/tables, unchanged, in the engine (the clock at a case's `now`)."""
import json

import pytest

from conftest import WEB_TESTS

TABLES = sorted(p for p in (WEB_TESTS / "tables").glob("*.json")
                if isinstance(json.loads(p.read_text()), dict) and "function" in json.loads(p.read_text()))

RUN = """
var table = arguments[0];
for (var i = 0; i < table.script.length; i++) {
  await new Promise(function (resolve, reject) {
    var script = document.createElement("script");
    script.src = "/" + table.script[i];
    script.onload = resolve;
    script.onerror = function () { reject(new Error("cannot load " + table.script[i])); };
    document.head.appendChild(script);
  });
}
var failures = [];
for (var c of arguments[1]) {
  var wrong = await TableRunner.runCase(window, table.function, c);
  if (wrong !== null) failures.push(c.name + ": " + wrong);
}
return failures;"""


@pytest.mark.parametrize("path", TABLES, ids=[p.stem for p in TABLES])
def test_table_in_the_engine(page, path):
    table = json.loads(path.read_text())
    # The chat interface asks for its gate to learn whether it is on the main page; the window metrics ask for
    # the application grid whose side-panel marks hold them still.
    page.declare(missing_ids=["codeGate", "app"])
    by_now = {}
    for case in table["cases"]:
        by_now.setdefault(case.get("now"), []).append(case)
    for now, cases in by_now.items():
        page.open("__harness__/table.html", clock=now, ready=False)
        assert page.js(RUN, table, cases) == []
