"""The message vault, receipts, destruction and withdrawal in the engine: the vault checks shared with node,
the page's records driven through the fake shell with the fake clock, and the vault in the real program."""
import json

import pytest

from conftest import WEB_TESTS

CHECK_NAMES = [
    "texts open as they were sealed",
    "two seals of one text share nothing",
    "the session key cannot be exported",
    "a part does not open under another session key",
    "a file of exactly 12 MiB seals and opens byte for byte",
    "a sticker part keeps its bytes, name, MIME and size",
    "a lazy part's metadata defaults",
    "dropping the cipher zeroes every array and a lazy part loads again",
    "a wiped part is disposed and never loads",
]

LOAD = """
for (var name of ["/interface-1.js", "/__harness__/vault-checks.js"]) {
  await new Promise(function (resolve, reject) {
    var script = document.createElement("script");
    script.src = name;
    script.onload = resolve;
    script.onerror = function () { reject(new Error("cannot load " + name)); };
    document.head.appendChild(script);
  });
}
return VaultChecks.names;"""


def test_the_vault_checks_in_the_engine(page):
    page.declare(missing_ids=["codeGate"])
    page.open("__harness__/table.html", ready=False)
    assert page.js(LOAD) == CHECK_NAMES
    for name in CHECK_NAMES:
        page.open("__harness__/table.html", ready=False)
        page.js(LOAD)
        assert page.js("return await VaultChecks.run(window, arguments[0]);", name) is None, name
