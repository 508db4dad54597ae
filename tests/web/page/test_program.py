"""The real program's page through the control channel's eval op: the same page object, the same policy."""
import time

from test_page_object import SHAPE_CHECKS

# The real program emits no event on request; the listen case checks its first half.
REAL_EMIT = "(async function () {})"


def test_page_object_of_the_real_program(program):
    for name, body, expected in SHAPE_CHECKS:
        got = program.eval(body.replace("EMIT", REAL_EMIT))
        if isinstance(expected, dict) and "heard" in expected:
            expected = dict(expected, heard=[])
        assert got == expected, name


def test_the_page_under_the_policy(program):
    assert program.eval('return await morvelShell.core.invoke("app_version", {});') == "0.3.69"
    assert program.eval("""
        var s = document.createElement("script");
        s.textContent = "window.__injected = true;";
        document.head.appendChild(s);
        await new Promise(function (r) { setTimeout(r, 100); });
        return window.__injected === true;""") is False
    assert program.eval("""
        try { await fetch(location.href); return "allowed"; } catch (e) { return "refused"; }""") == "refused"


def main_window(program):
    return [w for w in program.op("state")["windows"] if w["label"] == "main"][0]


def test_the_main_window_keeps_its_minimum_size(program):
    before = main_window(program)
    program.op("window", label="main", action="resize", width=300, height=300)
    # The toolkit applies the size on its own loop: read the state until it changes (at most 5 s).
    deadline = time.monotonic() + 5
    main = main_window(program)
    while (main["width"], main["height"]) == (before["width"], before["height"]) and time.monotonic() < deadline:
        time.sleep(0.1)
        main = main_window(program)
    assert main["width"] >= 460 and main["height"] >= 480, main
    program.screenshot("main", "main-window")
