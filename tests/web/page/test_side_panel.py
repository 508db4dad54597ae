"""The side panel in the engine: the panel motion and the window metrics, the bridge's widening and restoring,
the drawer's widening scenarios against side-panel commands answered as the program answers them (the fake
keeps a window width), the user resizing the window, the resize strip, the floating drawer, the docked
invitation dialog, and the real program's window widening and giving its width back."""
import json
import time

import pytest

from conftest import WEB_TESTS
from test_bridge import ENTER_PAST_THE_OFFER
from test_gate import YIELD

NOW = 1767225600000
READY = json.loads((WEB_TESTS / "tables" / "ready.json").read_text())
MARKS = ["data-side-panel-moving", "data-side-panel-expanding", "data-side-panel-native-motion"]


def start(page, size, rules=(), sidebar=None, window=None):
    """The released main page at `size` on the fake clock; `window` gives the side-panel commands a native
    window of that width on a 2,000-point monitor."""
    page.open(ready=False, clock=NOW, size=size)
    if window is not None:
        page.shell.panelWindow({"width": window, "monitorWidth": 2000})
    page.shell.answer(list(rules) + READY)
    page.js("await window.__nativeReady;" + YIELD * 5)
    if sidebar is not None:
        page.js('document.getElementById("app").dataset.sidebar = arguments[0];', sidebar)


def settle(page):
    page.js(YIELD * 5)


def press_settings(page):
    page.js('document.querySelector("#appSettings > summary").click();')
    settle(page)


def commands(page, name):
    return page.js("var name = arguments[0];"
                   "return __fakeShell.calls().filter(function (c) { return c.command === name; })"
                   ".map(function (c) { return c.args; });", name)


def command_order(page):
    return page.js("""return __fakeShell.calls().filter(function (c) {
        return c.command.indexOf("side_panel") >= 0; }).map(function (c) {
        return c.command === "set_side_panel_progress" ? (c.args.restoring ? "back" : "out") : c.command; });""")


def drawer(page):
    return page.js("""var app = document.getElementById("app"), host = document.getElementById("sidePanelHost");
        return {kind: app.getAttribute("data-side-panel"), painted: host.getAttribute("data-panel"),
                hidden: host.hidden, marks: arguments[0].filter(function (m) { return app.hasAttribute(m); }),
                locked: app.hasAttribute("data-side-panel-density-locked"), active: morvelSidePanel.active};""",
                   MARKS)


def until(page, condition, step=50, limit=100):
    """Moves the fake clock on in steps until `condition` (a JS expression) holds: native answers arrive on
    real time, so a motion takes as many fake frames as the answers allow."""
    for _ in range(limit):
        if page.js("return Boolean(" + condition + ");"):
            return
        page.clock.tick(step)
    raise AssertionError("never held: " + condition)


def settled(page):
    """Runs the clock until no side-panel motion or motion mark is left."""
    until(page, "!document.getElementById('app').hasAttribute('data-side-panel-moving')"
                " && !document.getElementById('app').hasAttribute('data-side-panel-native-motion')")


def rising_to(values, end):
    ordered = values if end == 1 else list(reversed(values))
    return len(values) > 1 and all(a < b for a, b in zip(ordered, ordered[1:])) and values[-1] == end


# --- the panel motion and the window metrics ---

def independent_ease(x):
    def coordinate(t, a, b):
        return 3 * (1 - t) ** 2 * t * a + 3 * (1 - t) * t ** 2 * b + t ** 3
    low, high = 0.0, 1.0
    for _ in range(60):
        middle = (low + high) / 2
        if coordinate(middle, 0.2, 0.2) < x:
            low = middle
        else:
            high = middle
    return coordinate((low + high) / 2, 0.8, 1)


def test_the_curve_and_the_frame_loop_in_the_engine(page):
    page.open()
    curve = page.js("""var values = [];
        for (var i = 0; i <= 1000; i++) values.push(MorvelPanelMotion.ease(i / 1000));
        return {half: MorvelPanelMotion.ease(0.5), monotone: values.every(function (v, i) {
          return i === 0 || v >= values[i - 1]; }), ends: [values[0], values[1000]]};""")
    assert abs(curve["half"] - independent_ease(0.5)) < 1e-6
    assert curve["monotone"] is True and curve["ends"] == [0, 1]
    outcomes = page.js("""
        await new Promise(function (resolve, reject) {
          var s = document.createElement("script"); s.src = "/__harness__/motion-scenarios.js";
          s.onload = resolve; s.onerror = reject; document.head.appendChild(s); });
        var out = {};
        for (var name of Object.keys(motionScenarios)) out[name] = await motionScenarios[name](MorvelPanelMotion);
        return out;""")
    assert len(outcomes) == 5
    for name, outcome in outcomes.items():
        assert outcome["got"] == outcome["expected"], name


def resize(page, size):
    """Resizes the page and waits until a resize event at that size was heard (after the page's own
    listeners; the engine may pass through another size first)."""
    page.js("window.__resized = null; addEventListener('resize', function () {"
            " window.__resized = [innerWidth, innerHeight]; });")
    page.set_size(*size)
    page.wait("JSON.stringify(window.__resized) === JSON.stringify(arguments[0])".replace(
        "arguments[0]", json.dumps(list(size))))


def test_the_window_metrics_follow_the_window_and_hold_while_locked(page):
    page.open(size=(1440, 960), clock=NOW)
    read = "return getComputedStyle(document.documentElement).getPropertyValue('--mac-sidebar').trim();"
    assert page.js(read) == "256px"
    # A resize is taken on the next display frame.
    resize(page, (1200, 800))
    assert page.js(read) == "256px"
    page.clock.tick(16)
    assert page.js(read) == "248px"
    page.js('document.getElementById("app").setAttribute("data-side-panel-density-locked", "");')
    resize(page, (960, 640))
    page.clock.tick(48)
    assert page.js(read) == "248px"
    assert page.js("return MorvelMacWindow.refresh();") is False
    page.js('document.getElementById("app").removeAttribute("data-side-panel-density-locked");')
    assert page.js("return MorvelMacWindow.refresh();") is True
    assert page.js(read) == "240px"


# --- the bridge ---

BRIDGE = """var frames = [], outcome;
try {
  outcome = await haldmereNative[arguments[0]].apply(null, arguments[1].concat([function (v, w, d, b) {
    frames.push([v, w, d, b]); }]));
} catch (e) { outcome = "error: " + e.message; }
return {outcome: outcome, frames: frames};"""


def run_bridge(page, name, args):
    page.js("window.__bridge = null; (async function () {" + BRIDGE + "}).apply(null, arguments)"
            ".then(function (v) { window.__bridge = v; });", name, args)
    until(page, "window.__bridge !== null")
    return page.js("return window.__bridge;")


def test_the_bridge_widens_and_restores_frame_by_frame(page):
    start(page, (1000, 640), window=1000)
    out = run_bridge(page, "expandForSidePanel", [46])
    assert out["outcome"] == 46
    assert commands(page, "prepare_side_panel") == [{"extra": 46}]
    writes = commands(page, "set_side_panel_progress")
    assert rising_to([w["progress"] for w in writes], 1) and all(w["restoring"] is False for w in writes)
    # onFrame(value, the page's width, delta, base): first the start value, then one per write.
    assert out["frames"][0] == [0, 1000, 46, 1000]
    assert [f[0] for f in out["frames"][1:]] == [w["progress"] for w in writes]
    assert page.shell.panelWindow()["width"] == 1046
    out = run_bridge(page, "restoreAfterSidePanel", [])
    assert out["outcome"] == 46
    back = commands(page, "set_side_panel_progress")[len(writes):]
    assert rising_to([w["progress"] for w in back], 0) and all(w["restoring"] is True for w in back)
    # The base of the way back is the page's width less what is given back.
    assert out["frames"][0] == [1, 1000, 46, 954]
    assert page.shell.panelWindow() == {"width": 1000, "record": {"active": False, "start": 1000, "target": 1046}}


REFUSALS = [  # rules, bridge function, arguments, outcome, progress writes
    ([{"command": "prepare_side_panel", "error": "No monitor"}], "expandForSidePanel", [46],
     "error: No monitor", 0),
    ([{"command": "prepare_side_panel", "ok": 46},
      {"command": "set_side_panel_progress", "error": "Invalid animation progress"}], "expandForSidePanel", [46],
     "error: Invalid animation progress", 1),
    ([{"command": "prepare_side_panel_restore", "error": "Window state unavailable"}], "restoreAfterSidePanel", [],
     "error: Window state unavailable", 0),
    ([{"command": "prepare_side_panel", "ok": None}], "expandForSidePanel", [46], None, 0),
    ([{"command": "prepare_side_panel_restore", "ok": 0}, {"command": "set_side_panel_progress", "ok": None}],
     "restoreAfterSidePanel", [], 0, None),
]


@pytest.mark.parametrize("rules,name,args,outcome,writes", REFUSALS, ids=[
    "no monitor", "a refused step", "a broken window state", "no number", "nothing to give back"])
def test_the_bridge_passes_refusals_on(page, rules, name, args, outcome, writes):
    start(page, (1000, 640), rules)
    out = run_bridge(page, name, args)
    assert out["outcome"] == outcome
    made = commands(page, "set_side_panel_progress")
    if writes is None:
        # A width change of 0 is a number: the steps are written (and change nothing natively).
        assert made[-1] == {"progress": 0, "restoring": True}
    else:
        assert len(made) == writes


def test_reduced_motion_widens_in_one_write(make_page):
    page = make_page(reduced_motion=True)
    start(page, (1000, 640), window=1000)
    out = run_bridge(page, "expandForSidePanel", [46])
    assert out["outcome"] == 46 and [f[0] for f in out["frames"]] == [0, 1]
    assert commands(page, "set_side_panel_progress") == [{"progress": 1, "restoring": False}]


# --- the drawer widening the window ---

def test_opening_widens_the_window_and_closing_gives_it_back(page):
    start(page, (1000, 640), sidebar="open", window=1000)
    press_settings(page)
    # 460 (chat) + 336 (drawer) + 10 + 240 (sidebar) = 1,046: 46 px are missing.
    assert commands(page, "prepare_side_panel") == [{"extra": 46}]
    assert drawer(page)["marks"] == MARKS and drawer(page)["locked"] is True
    # One frame in: the page has not grown yet (the fake window does not resize it), so the drawer column gives
    # up what the window still lacks, and the tool buttons move with it.
    page.clock.tick(16)
    page.wait("getComputedStyle(document.getElementById('app')).getPropertyValue('--side-panel-live-track')"
              ".trim() !== '0px'")
    first = commands(page, "set_side_panel_progress")[0]["progress"]
    column, offset = page.js("""var app = document.getElementById("app");
        return [parseFloat(app.style.getPropertyValue("--side-panel-live-track")),
                parseFloat(document.documentElement.style.getPropertyValue("--side-panel-offset"))];""")
    assert 0 < first < 1 and abs(column - (336 + 10 - 46) * first) < 0.01 and offset == column
    settled(page)
    writes = commands(page, "set_side_panel_progress")
    assert rising_to([w["progress"] for w in writes], 1) and all(w["restoring"] is False for w in writes)
    assert page.shell.panelWindow()["width"] == 1046
    # The motion marks are gone; the density stays as it was while the drawer is open.
    assert drawer(page) == {"kind": "settings", "painted": "settings", "hidden": False, "marks": [],
                            "locked": True, "active": "settings"}
    assert page.js('return document.querySelector("#appSettings > summary").getAttribute("aria-expanded");') \
        == "true"
    page.screenshot("widened-open")
    press_settings(page)
    assert commands(page, "prepare_side_panel_restore") == [{}]
    settled(page)
    back = commands(page, "set_side_panel_progress")[len(writes):]
    assert rising_to([w["progress"] for w in back], 0) and all(w["restoring"] is True for w in back)
    assert page.shell.panelWindow()["width"] == 1000
    assert drawer(page) == {"kind": "", "painted": "", "hidden": True, "marks": [], "locked": False, "active": ""}
    page.screenshot("widened-closed")


@pytest.mark.parametrize("size", [(960, 640), (1200, 640)], ids=["sidebar floats", "room enough"])
def test_windows_with_room_are_not_widened(page, size):
    start(page, size, sidebar="open", window=size[0])
    press_settings(page)
    settled(page)
    assert commands(page, "prepare_side_panel") == []
    assert drawer(page)["kind"] == "settings" and drawer(page)["marks"] == []


def test_a_preparation_without_a_number_writes_nothing(page):
    start(page, (1000, 640), [{"command": "prepare_side_panel", "ok": None}], sidebar="open")
    press_settings(page)
    settled(page)
    assert commands(page, "set_side_panel_progress") == []
    assert drawer(page)["kind"] == "settings" and drawer(page)["marks"] == []


def test_a_refused_widening_still_opens_and_clears_every_motion_mark(page):
    start(page, (1000, 640), [{"command": "prepare_side_panel", "error": "Invalid panel width"}], sidebar="open")
    press_settings(page)
    # The refusal arrives while the clock stands still: the motion marks are timed from there.
    page.wait("!document.getElementById('app').hasAttribute('data-side-panel-native-motion')")
    page.clock.tick(300)
    assert drawer(page)["kind"] == "settings" and "data-side-panel-moving" in drawer(page)["marks"]
    page.clock.tick(60)
    assert drawer(page)["kind"] == "settings" and drawer(page)["marks"] == []
    assert commands(page, "set_side_panel_progress") == []


def test_a_restoring_without_a_number_closes_without_writing(page):
    start(page, (1000, 640), [{"command": "prepare_side_panel_restore", "ok": None}], sidebar="open", window=1000)
    press_settings(page)
    settled(page)
    widening = len(commands(page, "set_side_panel_progress"))
    press_settings(page)
    settled(page)
    assert len(commands(page, "set_side_panel_progress")) == widening
    assert drawer(page)["kind"] == "" and drawer(page)["hidden"] is True and drawer(page)["marks"] == []


def held(page, command):
    return page.js("var name = arguments[0]; return __fakeShell.calls().filter(function (c) {"
                   " return c.command === name && c.state === 'held'; })[0].seq;", command)


def test_a_close_during_a_widening_restores_after_it(page):
    start(page, (1000, 640), [{"command": "prepare_side_panel", "hold": True}], sidebar="open", window=1000)
    press_settings(page)
    press_settings(page)
    page.clock.tick(400)
    assert drawer(page)["kind"] == "" and commands(page, "prepare_side_panel_restore") == []
    page.shell.resolve(held(page, "prepare_side_panel"), {"ok": 46})
    settled(page)
    order = command_order(page)
    assert order[0] == "prepare_side_panel" and order[-1] == "back"
    restore = order.index("prepare_side_panel_restore")
    assert set(order[1:restore]) == {"out"} and set(order[restore + 1:]) == {"back"}
    assert drawer(page)["marks"] == [] and drawer(page)["hidden"] is True


def test_an_open_during_a_restoring_opens_after_it(page):
    start(page, (1000, 640), [{"command": "prepare_side_panel_restore", "hold": True}], sidebar="open",
          window=1000)
    press_settings(page)
    settled(page)
    press_settings(page)
    press_settings(page)
    page.clock.tick(400)
    assert drawer(page)["kind"] == ""
    page.shell.resolve(held(page, "prepare_side_panel_restore"), {"ok": 46})
    settled(page)
    order = command_order(page)
    restore = order.index("prepare_side_panel_restore")
    assert order.count("prepare_side_panel") == 2 and order.index("prepare_side_panel", restore) > restore
    assert drawer(page)["kind"] == "settings" and drawer(page)["marks"] == []


# --- the user resizing the window while the drawer is open ---

def questions(page):
    return len(commands(page, "window_pointer_pressed"))


def resize_by_hand(page, size):
    resize(page, size)
    assert page.js("return document.getElementById('app').hasAttribute('data-side-panel-user-resizing');")


def host_visibility(page):
    return page.js("return getComputedStyle(document.getElementById('sidePanelHost')).visibility;")


def test_a_drawer_hidden_while_the_button_is_held(page):
    start(page, (1280, 800), [{"command": "window_pointer_pressed", "ok": True, "times": 2},
                              {"command": "window_pointer_pressed", "ok": False}])
    press_settings(page)
    settled(page)
    resize_by_hand(page, (1200, 800))
    assert host_visibility(page) == "hidden"
    # (ticks, questions asked so far, hidden)
    steps = [(119, 0, True), (1, 1, True), (59, 1, True), (1, 2, True), (59, 2, True), (1, 3, False)]
    for ticks, asked, hidden in steps:
        page.clock.tick(ticks)
        assert (questions(page), host_visibility(page) == "hidden") == (asked, hidden), (ticks, asked)
    assert drawer(page)["kind"] == "settings"
    assert not page.js("return document.getElementById('app').hasAttribute('data-side-panel-user-resizing');")


def test_a_failed_pointer_question_is_asked_again_after_120_ms(page):
    start(page, (1280, 800), [{"command": "window_pointer_pressed", "error": "no display", "times": 1},
                              {"command": "window_pointer_pressed", "ok": False}])
    press_settings(page)
    settled(page)
    resize_by_hand(page, (1200, 800))
    page.clock.tick(120)
    assert questions(page) == 1 and host_visibility(page) == "hidden"
    page.clock.tick(119)
    assert questions(page) == 1
    page.clock.tick(1)
    assert questions(page) == 2 and host_visibility(page) == "visible"


# --- the strip and the floating drawer ---

def test_the_strip_follows_the_arrow_keys_within_its_bounds(page):
    from selenium.webdriver.common.keys import Keys
    start(page, (1280, 800))
    press_settings(page)
    settled(page)
    page.js('document.getElementById("sidePanelResize").focus();')
    width = "return document.getElementById('sidePanelResize').getAttribute('aria-valuenow');"
    # (key, presses, width after)
    cases = [(Keys.ARROW_LEFT, 1, "352"), (Keys.ARROW_LEFT, 10, "460"), (Keys.ARROW_RIGHT, 1, "444"),
             (Keys.ARROW_RIGHT, 20, "290")]
    for key, presses, after in cases:
        for _ in range(presses):
            page.keys(key)
        assert page.js(width) == after, (key, presses)
    assert page.js("return getComputedStyle(document.getElementById('app'))"
                   ".getPropertyValue('--side-panel-width').trim();") == "290px"


DRAG = """var strip = document.getElementById("sidePanelResize");
var send = function (type, x) {
  strip.dispatchEvent(new PointerEvent(type, {pointerId: 7, clientX: x, button: 0, bubbles: true, cancelable: true}));
};
var out = [];
send("pointerdown", 900);
out.push(document.getElementById("app").hasAttribute("data-side-panel-resizing"));
send("pointermove", 860);
out.push(strip.getAttribute("aria-valuenow"));
send("pointermove", 1000);
out.push(strip.getAttribute("aria-valuenow"));
send("pointerup", 1000);
send("pointermove", 700);
out.push(strip.getAttribute("aria-valuenow"), document.getElementById("app").hasAttribute("data-side-panel-resizing"));
return out;"""


def test_the_strip_follows_the_pointer(page):
    start(page, (1280, 800))
    press_settings(page)
    settled(page)
    # Left grows the drawer; past its narrowest it stops at 290; after the release nothing follows.
    assert page.js(DRAG) == [True, "376", "290", "290", False]


def test_a_small_window_floats_the_drawer_over_the_chat(page):
    # The window cannot grow here (full screen): the drawer opens over the width there is.
    start(page, (640, 640), [{"command": "prepare_side_panel", "ok": 0},
                             {"command": "set_side_panel_progress", "ok": None}])
    assert page.js("return morvelSidePanel.blocksChat();") is False
    press_settings(page)
    settled(page)
    box = page.js("""var host = document.getElementById("sidePanelHost"), s = getComputedStyle(host);
        var r = host.getBoundingClientRect();
        return [s.position, s.zIndex, r.top, innerWidth - r.right, innerHeight - r.bottom, r.width];""")
    assert box == ["fixed", "120", 12, 12, 12, 336]
    assert page.js("return morvelSidePanel.blocksChat();") is True
    assert page.shown("sidePanelResize") is False
    page.screenshot("floating")


# --- kinds, titles and the docked panels ---

KINDS = [  # kind, title, back shown, back label, hosted element shown
    ("room", "房间详情", False, None, ".roomMoreMenu"),
    ("settings", "偏好设置", False, None, ".settingsMenu"),
    ("trust", "服务端收到的信息", True, "返回房间详情", "#trustPanel"),
    ("invite", "邀请朋友", True, "返回", "#inviteOverlay"),
    ("updates", "版本更新", False, None, ".updateCard"),
]


def test_each_kind_paints_its_title_back_button_and_panel(page):
    start(page, (1280, 800))
    page.js('document.getElementById("inviteOverlay").classList.add("show");')
    for kind, title, back, label, shown in KINDS:
        # The update view opens while the update dialog shows (its section shows it first).
        got = page.js("""document.getElementById("updateOverlay").hidden = arguments[0] !== "updates";
            morvelSidePanel.open(arguments[0]);
            var host = document.getElementById("sidePanelHost"), back = document.getElementById("sidePanelBack");
            var shown = Array.from(document.getElementById("sidePanelBody").children).filter(function (e) {
              return !e.hidden && e.getClientRects().length > 0; });
            return [document.getElementById("sidePanelTitle").textContent, host.getAttribute("aria-label"),
                    !back.hidden, back.hidden ? null : back.getAttribute("aria-label"),
                    shown.length === 1 && shown[0].matches(arguments[1]), host.inert];""", kind, shown)
        assert got == [title, title, back, label, True, False], kind
    page.js("morvelSidePanel.close({focus: false});")
    settled(page)
    assert page.js("""var host = document.getElementById("sidePanelHost");
        return [host.hidden, host.inert, host.getAttribute("aria-hidden"), host.getAttribute("aria-label"),
                document.getElementById("updateOverlay").hidden];""") == [True, True, "true", "侧栏", True]


def test_back_from_the_transparency_view_and_escape(page):
    start(page, (1280, 800))
    page.js("""morvelSidePanel.open("room");
        var filler = document.createElement("div"); filler.className = "testFiller"; filler.style.height = "3000px";
        document.querySelector(".roomMoreMenu").append(filler);
        document.getElementById("sidePanelBody").scrollTop = 200;
        morvelSidePanel.open("trust");""")
    assert page.js('return document.getElementById("sidePanelBody").scrollTop;') == 0
    page.js('document.getElementById("sidePanelBack").click();')
    assert page.js("""return [morvelSidePanel.active, document.getElementById("sidePanelBody").scrollTop,
        document.activeElement.id];""") == ["room", 200, "serverInfoBtn"]
    page.js('document.querySelector(".roomMoreMenu .testFiller").remove();')
    page.keys("\ue00c")  # Escape
    settle(page)
    assert page.js("return [morvelSidePanel.active, document.getElementById('roomMore').open];") == ["", False]


def test_opening_updates_asks_the_interface_first(page):
    start(page, (1280, 800))
    page.js("window.__asked = 0; window.openUpdateDialog = function () { __asked++;"
            " document.getElementById('updateOverlay').hidden = false; morvelSidePanel.sync(); };"
            "window.__left = 0; window.updatesLeft = function () { __left++; };")
    page.js('morvelSidePanel.open("updates");')
    assert page.js("return [__asked, morvelSidePanel.active];") == [1, "updates"]
    page.js('morvelSidePanel.open("room");')
    assert page.js("return [__left, document.getElementById('updateOverlay').hidden];") == [1, True]


# --- the invitation dialog docked in the drawer ---

INVITE_RULES = [{"command": "legacy", "channel": "invitation-create", "hold": True}]


def test_the_invitation_docks_in_the_drawer(page):
    start(page, (1280, 800), INVITE_RULES)
    page.js('showInvite("HM5-one");')
    settle(page)
    assert page.js("""return [morvelSidePanel.active, document.activeElement.id,
        document.getElementById("inviteOverlay").getAttribute("role"),
        document.getElementById("inviteOverlay").hasAttribute("aria-modal")];""") \
        == ["invite", "sidePanelBack", "region", False]
    assert page.shown("copyInviteBtn") and page.shown("inviteError")
    settled(page)
    page.screenshot("invitation-docked")
    # Without a room, closing the dialog closes the drawer.
    # Docked, the dialog's own close button gives way to the drawer's; it still closes the dialog.
    page.js('document.getElementById("closeInviteBtn").click();')
    assert page.js("return morvelSidePanel.active;") == ""
    # With a room, it goes back to the room's details; so does Escape in the dialog.
    page.js('window.activeRoomCode = function () { return "HM5-room"; }; showInvite("HM5-room");')
    settle(page)
    page.js('document.getElementById("inviteOverlay").dispatchEvent(new KeyboardEvent("keydown",'
            ' {key: "Escape", bubbles: true, cancelable: true}));')
    assert page.js("return [morvelSidePanel.active, document.getElementById('inviteOverlay')"
                   ".classList.contains('show')];") == ["room", False]


def test_leaving_the_invitation_view_drops_its_pending_work(page):
    start(page, (1280, 800), INVITE_RULES)
    page.js('window.activeRoomCode = function () { return "HM5-room"; }; showInvite("HM5-room");')
    settle(page)
    page.js('document.getElementById("sidePanelBack").click();')
    assert page.js("return morvelSidePanel.active;") == "room"
    page.shell.resolve(held(page, "legacy"), {"ok": {"link": "morvel://join/#HM5-room"}})
    settle(page)
    assert page.text("inviteLink") == ""
    assert page.js('return document.getElementById("inviteOverlay").classList.contains("show");') is False


# --- the real program ---

def main_window(program):
    return [w for w in program.op("state")["windows"] if w["label"] == "main"][0]


def wait_width(program, width, limit=10):
    deadline = time.monotonic() + limit
    while True:
        main = main_window(program)
        if main["width"] == width or time.monotonic() > deadline:
            return main["width"]
        time.sleep(0.1)


TOGGLE_SETTINGS = """document.querySelector("#appSettings > summary").click();
var deadline = Date.now() + 8000;
while (Date.now() < deadline && (document.getElementById("app").hasAttribute("data-side-panel-moving")
       || morvelSidePanel.active !== arguments_active)) {
  await new Promise(function (r) { setTimeout(r, 50); });
}
return [morvelSidePanel.active, innerWidth];"""


def test_the_real_window_widens_and_gives_its_width_back(program):
    assert program.eval(ENTER_PAST_THE_OFFER) is True
    program.eval('document.getElementById("app").dataset.sidebar = "open";')
    program.op("window", label="main", action="resize", width=1000, height=640)
    assert wait_width(program, 1000) == 1000
    program.eval("for (var i = 0; i < 5; i++) await new Promise(function (r) { requestAnimationFrame(r); });"
                 "return innerWidth;")
    assert program.eval(TOGGLE_SETTINGS.replace("arguments_active", '"settings"')) == ["settings", 1046]
    assert wait_width(program, 1046) == 1046
    program.screenshot("main", "real-widened-open")
    assert program.eval(TOGGLE_SETTINGS.replace("arguments_active", '""'))[0] == ""
    assert wait_width(program, 1000) == 1000
    program.screenshot("main", "real-widened-closed")
    program.op("window", label="main", action="resize", width=960, height=640)
    assert wait_width(program, 960) == 960
    program.eval("for (var i = 0; i < 5; i++) await new Promise(function (r) { requestAnimationFrame(r); });")
    assert program.eval(TOGGLE_SETTINGS.replace("arguments_active", '"settings"'))[0] == "settings"
    assert wait_width(program, 1046, limit=2) == 960
    program.screenshot("main", "real-not-widened")
    program.eval(TOGGLE_SETTINGS.replace("arguments_active", '""'))
