"""The fake clock over a tick, and what the engine offers pages in each kind of session."""

START = 1767225600000  # 2026-01-01T00:00:00Z


def test_timers_and_frames_in_order(page):
    page.open("__harness__/blank.html", clock=START, ready=False)
    result = page.js("""
        var log = [];
        var t0 = performance.now();
        setTimeout(function () { log.push("t40@" + performance.now()); }, 40);
        setTimeout(function () { log.push("t10@" + performance.now());
                                 setTimeout(function () { log.push("t10+5@" + performance.now()); }, 5); }, 10);
        var every = setInterval(function () { log.push("i25@" + performance.now()); }, 25);
        requestAnimationFrame(function (t) { log.push("f@" + t); requestAnimationFrame(function (u) { log.push("f@" + u); }); });
        Promise.resolve().then(function () { log.push("micro"); });
        await new Promise(function (r) { window.__realTask = r; __fakeClock.tick(0).then(r); });
        var before = log.slice();
        await __fakeClock.tick(50);
        clearInterval(every);
        await __fakeClock.tick(100);
        return {t0: t0, before: before, log: log, now: Date.now(), date: new Date().getTime(), perf: performance.now()};""")
    assert result["t0"] == 0 and result["before"] == ["micro"]
    assert result["log"] == ["micro", "t10@10", "t10+5@15", "f@16", "i25@25", "f@32", "t40@40", "i25@50"]
    assert result["now"] == result["date"] == START + 150 and result["perf"] == 150


def test_set_wall_moves_date_only(page):
    page.open("__harness__/blank.html", clock=START, ready=False)
    result = page.js("""
        await __fakeClock.tick(1000);
        __fakeClock.setWall(START + 86400000);
        var after = [Date.now(), performance.now(), __fakeClock.now(), new Date(0).getTime()];
        await __fakeClock.tick(10);
        after.push(Date.now(), performance.now());
        return after;""".replace("START", str(START)))
    assert result == [START + 86400000, 1000, START + 86400000, 0, START + 86400010, 1010]


PROBE = """return {
    secure: window.isSecureContext, subtle: typeof crypto.subtle.digest, segmenter: typeof Intl.Segmenter,
    inert: "inert" in HTMLElement.prototype, dark: matchMedia("(prefers-color-scheme: dark)").matches,
    reduced: matchMedia("(prefers-reduced-motion: reduce)").matches,
    zone: Intl.DateTimeFormat().resolvedOptions().timeZone, offset: new Date(0).getTimezoneOffset()};"""


def test_engine_in_each_kind_of_session(make_page):
    plain = make_page().open("__harness__/blank.html", ready=False).js(PROBE)
    assert plain == {"secure": True, "subtle": "function", "segmenter": "function", "inert": True,
                     "dark": False, "reduced": False, "zone": "Asia/Shanghai", "offset": -480}
    themed = make_page(tz="UTC", dark=True, reduced_motion=True).open("__harness__/blank.html", ready=False)
    assert themed.js(PROBE) == dict(plain, dark=True, reduced=True, zone="UTC", offset=0)
