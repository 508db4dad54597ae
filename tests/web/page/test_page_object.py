"""The page object morvelShell as pages see it: the harness's fake here, the real program in test_program.py
(same table, SHAPE_CHECKS)."""

# Each check is an async function body run in the page; it returns what the table expects.
SHAPE_CHECKS = [
    ("the four functions, frozen", """
        var s = window.morvelShell;
        return {
          top: Object.keys(s).sort(),
          core: Object.keys(s.core), event: Object.keys(s.event).sort(), window: Object.keys(s.window),
          kinds: [typeof s.core.invoke, typeof s.event.listen, typeof s.event.unlisten, typeof s.window.beginDrag],
          frozen: [s, s.core, s.event, s.window].every(Object.isFrozen),
          replaceable: Object.getOwnPropertyDescriptor(window, "morvelShell").writable
        };""",
     {"top": ["__receive", "core", "event", "window"], "core": ["invoke"], "event": ["listen", "unlisten"],
      "window": ["beginDrag"], "kinds": ["function"] * 4, "frozen": True, "replaceable": False}),
    ("an unknown command rejects with an Error", """
        try { await morvelShell.core.invoke("shell:x", {}); return "resolved"; }
        catch (e) { return [e instanceof Error, e.message]; }""",
     [True, "命令不存在：shell:x"]),
    ("listen resolves to a function; a handler gets {event, payload}; nothing after unlistening", """
        var heard = [];
        var remove = await morvelShell.event.listen("probe-event", function (e) { heard.push(e); });
        var kind = typeof remove;
        await EMIT("probe-event", {n: 1});
        await new Promise(function (r) { setTimeout(r, 50); });
        await remove();
        await EMIT("probe-event", {n: 2});
        await new Promise(function (r) { setTimeout(r, 50); });
        return {kind: kind, heard: heard};""",
     {"kind": "function", "heard": [{"event": "probe-event", "payload": {"n": 1}}]}),
]

FAKE_EMIT = "(async function (name, payload) { __fakeShell.emit(name, payload); })"


def test_shape_and_behaviour_of_the_fake(page):
    page.open(ready=False)
    for name, body, expected in SHAPE_CHECKS:
        assert page.js(body.replace("EMIT", FAKE_EMIT)) == expected, name


def test_rules_calls_and_events(page):
    page.open("__harness__/blank.html", ready=False)
    # Nothing answered yet: calls wait until a rule or the test answers them.
    page.js("""window.__heard = {};
        morvelShell.core.invoke("app_version", {}).then(function (v) { __heard.version = v; });
        morvelShell.core.invoke("boot", {}).catch(function (e) { __heard.boot = e.message; });""")
    calls = page.shell.calls()
    assert [c["command"] for c in calls if not c["command"].startswith("shell:")] == ["app_version", "boot"]
    assert all(c["state"] == "pending" for c in calls)
    page.shell.answer([{"command": "app_version", "ok": "9.9.9"}])
    page.wait("window.__heard.version === '9.9.9'")
    boot = [c for c in page.shell.calls() if c["command"] == "boot"][0]
    page.shell.resolve(boot["seq"], {"error": "房间存储不可用"})
    page.wait("window.__heard.boot === '房间存储不可用'")
    # legacy: channel and first argument; `match`, `times` and the first matching rule.
    result = page.js("""
        __fakeShell.answer([
          {command: "legacy", channel: "room-start", match: {roomId: "a"}, ok: "first", times: 1},
          {command: "legacy", channel: "room-start", ok: "second"},
          {command: "legacy", channel: "room-leave", error: "会话已结束"},
          {command: "legacy", channel: "hold-me", hold: true}]);
        var call = function (channel, arg) {
          return morvelShell.core.invoke("legacy", {channel: channel, args: [arg]})
            .then(function (v) { return v; }, function (e) { return "error: " + e.message; });
        };
        var held = call("hold-me", {});
        var out = [await call("room-start", {roomId: "a", sessionId: "s1"}),
                   await call("room-start", {roomId: "a", sessionId: "s2"}),
                   await call("room-leave", {})];
        var heard = [];
        await morvelShell.event.listen("native-event", function (e) { heard.push(e.payload); });
        __fakeShell.session("room-message", {id: "m"});
        __fakeShell.native("privacy-lock-state", {locked: true});
        await new Promise(function (r) { setTimeout(r, 50); });
        var seq = __fakeShell.calls().filter(function (c) { return c.channel === "hold-me"; })[0].seq;
        var state = __fakeShell.calls().filter(function (c) { return c.seq === seq; })[0].state;
        __fakeShell.resolve(seq, {ok: 7});
        out.push(state, await held, heard);
        return out;""")
    assert result == ["first", "second", "error: 会话已结束", "held", 7,
                      [{"channel": "room-message", "envelope": {"sessionId": "s2", "payload": {"id": "m"}}},
                       {"channel": "privacy-lock-state", "envelope": {"locked": True}}]]


def test_window_state_drags_and_faults(page):
    page.open()
    assert page.shown("codeGate") and not page.shown("noSuchElement")
    state = page.js("""
        __fakeShell.setWindow({focused: true, visible: true});
        var seen = [];
        document.addEventListener("visibilitychange", function () { seen.push(document.visibilityState); });
        window.addEventListener("blur", function () { seen.push("blur"); });
        __fakeShell.setWindow({focused: false, visible: false});
        return [document.hasFocus(), document.hidden, seen];""")
    assert state == [False, True, ["hidden", "blur"]]
    page.js("await morvelShell.window.beginDrag();")
    assert len(page.shell.drags()) == 1
    # Faults the page object reports after every test; this test declares the ones it makes.
    page.declare(errors=["late fault", "missing.png"], missing_ids=["noSuchId", "noSuchElement"])
    page.js("""document.getElementById("noSuchId");
               var img = document.createElement("img"); img.src = "missing.png"; document.body.appendChild(img);
               setTimeout(function () { throw new Error("late fault"); });
               await new Promise(function (r) { setTimeout(r, 300); });""")
    assert page.shell.missingIds() == ["noSuchElement", "noSuchId"]
    errors = page.shell.errors()
    assert any("late fault" in e for e in errors) and any(e.endswith("/missing.png") for e in errors), errors
