"""The pages' policy as the engine applies it, probed by /__harness__/csp-probe.html."""
import pytest

PROBE_BLOCKED_DIRECTIVES = ["script-src", "script-src-elem", "script-src-attr", "style-src", "style-src-attr",
                            "connect-src", "media-src"]

# (probe, what the engine must report)
CASES = [
    ("inlineScript", False),
    ("onclickAttribute", False),
    ("otherOriginScript", "error"),
    ("nonceStyle", "rgb(1, 2, 3)"),
    ("fetch", "refused"),
    ("xhr", "refused"),
    ("webSocket", "refused"),
    ("eventSource", "refused"),
    ("dataImage", "load"),
    ("blobImage", "load"),
]


@pytest.fixture(scope="module")
def probe(display, bus, server):
    # A session of its own: after the probe's refused connections the engine loads no further page in it.
    from conftest import DEFAULT_TZ, Browser, Page
    browser = Browser(display, bus, DEFAULT_TZ, False, False)
    try:
        page = Page(browser, server, "policy")
        page.open("__harness__/csp-probe.html", ready=False, query={"other": server.other_port})
        page.wait("window.__probeDone === true")
        results = page.js("return window.__probe;")
        violations = page.shell.violations()
        page.screenshot("csp-probe")
    finally:
        browser.close()
    return results, violations, server.other_port


@pytest.mark.parametrize("name,expected", CASES, ids=[c[0] for c in CASES])
def test_probe(probe, name, expected):
    results = probe[0]
    assert results[name] == expected


def test_style_attribute_does_not_apply(probe):
    results = probe[0]
    assert results["styleAttribute"] != "rgb(4, 5, 6)"


def test_violations_name_their_directive(probe):
    violations = probe[1]
    blocked = {}
    for violation in violations:
        blocked.setdefault(violation["directive"], []).append(violation["blocked"])
    connect = blocked.get("connect-src", [])
    # fetch, XHR, the WebSocket, EventSource and the beacon each raise one against connect-src.
    assert sum(1 for url in connect if url.startswith("http://127.0.0.1")) >= 4, violations
    assert any(url.endswith("/beacon") for url in connect), violations
    assert any(url.startswith("ws://") for url in connect), violations
    media = blocked.get("media-src", [])
    assert any(url.startswith("http://127.0.0.1:%d" % probe[2]) for url in media), violations
    # blob: and data: media raise nothing.
    assert not any(url.startswith(("blob", "data")) for url in media), violations
    assert not any(url.startswith(("blob", "data")) for url in blocked.get("img-src", [])), violations
    assert any(d.startswith("script-src") for d in blocked), violations
