"""The bridge script in the engine: the start-up sequence and its protection panel played from tables of native
answers, the API object's calls, sessions, bytes, notification openings, window drags and the records import."""
import base64
import hashlib
import json

import pytest

from conftest import WEB_TESTS

API = json.loads((WEB_TESTS / "tables" / "bridge-api.json").read_text())
CLOCK = 1_700_000_000_000

CHECK = {"command": "startup_check_update", "ok": {"available": False}}
UNLOCKED = {"command": "privacy_lock_state", "ok": {"locked": False}}
BASIC = {"command": "legacy", "channel": "protection-state", "ok": {"mode": "basic", "error": ""}}
KEYCHAIN = {"command": "legacy", "channel": "protection-state", "ok": {"mode": "keychain", "error": ""}}
BOOT = {"command": "boot", "ok": {"rooms": []}}
CONTROL = {"command": "control_status", "ok": {}}
OFFER = {"command": "startup_check_update",
         "ok": {"available": True, "version": "0.4.0", "release": {"version": "0.4.0", "notes": "修复了一些问题"}}}
RELEASE = [UNLOCKED, BASIC, BOOT, CONTROL]
# What the entry gate asks at start, answered in every test and left out of the start-up's calls.
GATE_CHANNELS = ["room-modes", "room-card-catalog", "invitation-pending"]
GATE = [{"command": "legacy", "channel": "room-modes", "ok": {}},
        {"command": "legacy", "channel": "room-card-catalog", "ok": {"revision": 3, "cards": []}},
        {"command": "legacy", "channel": "invitation-pending", "ok": None}]
RELEASED = ["startup_check_update", "privacy_lock_state", "protection-state", "privacy_lock_state", "boot",
            "control_status"]

# The bridge script tested alone: the chat interface, whose own start-up calls and listeners would share what
# these tests count (lock questions, list reads, notification openings), does not start.
BRIDGE_ONLY = {"interface": "off"}

# One real task of the page, whatever its clock: answers of the fake shell and promise chains run first.
YIELD = "await new Promise(function (r) { var c = new MessageChannel(); c.port1.onmessage = function () { r(); };" \
        " c.port2.postMessage(null); });"

LOCK_TEXT = ["藏好咯", "使用 Touch ID 或 Mac 登录密码验证后继续聊天。"]

# What the start-up shows and did: the screen's parts found by kind and order, the calls (a channel by its
# name), and whether the page was released.
STATE = """
var screen = document.querySelector("#native-startup");
var released = false;
window.__nativeReady.then(function () { released = true; });
""" + YIELD + """
var calls = __fakeShell.calls().filter(function (c) { return c.command.indexOf("shell:") !== 0 &&
    """ + json.dumps(GATE_CHANNELS) + """.indexOf(c.channel) < 0; })
  .map(function (c) { return c.command === "legacy" ? c.channel : c.command; });
if (!screen) return {released: released, calls: calls, screen: null};
var button = screen.querySelector(":scope > button");
var message = screen.querySelector(":scope > p[role='status']");
return {released: released, calls: calls, screen: {
  title: screen.querySelector(":scope > h1").textContent,
  message: message.hidden ? null : message.textContent,
  detail: screen.querySelector(":scope > small").textContent,
  button: button.hidden ? null : button.textContent}};"""


def start(page, rules, clock=None):
    page.open(ready=False, clock=clock, query=BRIDGE_ONLY)
    page.shell.answer(GATE + rules)
    settle(page)


def settle(page):
    """Waits until no call is in flight (held calls aside) and the page had a moment to act on the answers."""
    for _ in range(3):
        page.wait("__fakeShell.calls().every(function (c) { return c.state !== 'pending'; })")
        page.js(YIELD * 5)


def state(page):
    return page.js(STATE)


def press(page, label):
    """Clicks the start-up screen's main button, which must show `label`."""
    page.wait("""(function () { var b = document.querySelector("#native-startup > button");
                 return b && !b.hidden && !b.disabled && b.textContent === %s; })()""" % json.dumps(label))
    page.js('document.querySelector("#native-startup > button").click();')
    settle(page)


def screen(title, message, detail, button):
    return {"title": title, "message": message, "detail": detail, "button": button}


def test_basic_profile_is_released_in_order(page):
    start(page, [CHECK] + RELEASE)
    got = state(page)
    assert got == {"released": True, "calls": RELEASED, "screen": None}
    # Every other body child is interactive again.
    # The closed feedback sheet is inert by its own design; the start-up left nothing else inert.
    assert page.js("return Array.from(document.body.children).filter(function (e) {"
                   " return e.inert && e.id !== \"backsideSheet\"; }).length;") == 0


@pytest.mark.parametrize("protection", [{"mode": "basic"}, {"mode": "basic", "error": None},
                                        {"mode": "basic", "error": ""}], ids=["absent", "null", "empty"])
def test_protection_state_without_error_text_is_usable(page, protection):
    start(page, [CHECK, UNLOCKED, {"command": "legacy", "channel": "protection-state", "ok": protection}, BOOT, CONTROL])
    assert state(page)["released"] is True


def test_privacy_lock_holds_everything_until_an_unlock_succeeds(page):
    start(page, [CHECK, {"command": "privacy_lock_state", "ok": {"locked": True}, "times": 2},
                 {"command": "unlock_application", "error": "验证未通过", "times": 1},
                 {"command": "unlock_application", "ok": None}] + RELEASE)
    assert state(page) == {"released": False, "calls": ["startup_check_update", "privacy_lock_state"],
                           "screen": screen(*LOCK_TEXT, "", "芝麻开门")}
    press(page, "芝麻开门")
    assert state(page) == {"released": False,
                           "calls": ["startup_check_update", "privacy_lock_state", "unlock_application",
                                     "privacy_lock_state"],
                           "screen": screen(*LOCK_TEXT, "验证未通过", "芝麻开门")}
    unlock = [c for c in page.shell.calls() if c["command"] == "unlock_application"][0]
    assert unlock["args"] == {"theme": "system"}
    press(page, "芝麻开门")
    got = state(page)
    assert got["released"] is True
    assert got["calls"][4:] == ["unlock_application", "privacy_lock_state", "protection-state",
                                "privacy_lock_state", "boot", "control_status"]


def test_a_failed_lock_question_counts_as_locked(page):
    start(page, [CHECK, {"command": "privacy_lock_state", "error": "状态不可读"}] + RELEASE[1:])
    assert state(page) == {"released": False, "calls": ["startup_check_update", "privacy_lock_state"],
                           "screen": screen(*LOCK_TEXT, "", "芝麻开门")}
    page.screenshot("lock-screen")


def test_unreadable_protection_is_asked_again_only_on_retry(page):
    start(page, [CHECK, UNLOCKED,
                 {"command": "legacy", "channel": "protection-state", "ok": {"mode": "basic", "error": "坏了"},
                  "times": 1}] + RELEASE[1:])
    expected = screen("暂时无法读取保护设置", "原记录已保留，请点击重试。", "坏了", "重试")
    assert state(page) == {"released": False, "calls": RELEASED[:3], "screen": expected}
    page.js("await new Promise(function (r) { setTimeout(r, 200); });")
    assert state(page)["calls"] == RELEASED[:3]
    press(page, "重试")
    got = state(page)
    assert got["released"] is True and got["calls"] == RELEASED[:3] + RELEASED[2:]


def test_an_unreadable_protection_failure_shows_its_text(page):
    start(page, [CHECK, UNLOCKED, {"command": "legacy", "channel": "protection-state", "error": "设置读取失败"}])
    assert state(page)["screen"] == screen("暂时无法读取保护设置", "原记录已保留，请点击重试。", "设置读取失败", "重试")


def test_keychain_mode_waits_for_the_click(page):
    start(page, [CHECK, UNLOCKED, KEYCHAIN, BOOT, CONTROL])
    assert state(page) == {
        "released": False, "calls": RELEASED[:3],
        "screen": screen("本机记录已锁定", "点击解锁后，Ro Kalmet才会请求 macOS 钥匙串授权。",
                         "记录保留在这台电脑，解锁前不会读取聊天内容。", "解锁本机记录")}
    press(page, "解锁本机记录")
    got = state(page)
    assert got["released"] is True
    assert got["calls"][3:] == ["privacy_lock_state", "boot", "protection-state", "control_status"]


def test_a_failed_opening_retries_only_on_a_click_and_asks_the_lock_first(page):
    start(page, [CHECK, UNLOCKED, BASIC, {"command": "boot", "error": "读取失败", "times": 1}, BOOT, CONTROL])
    assert state(page) == {"released": False, "calls": RELEASED[:5],
                           "screen": screen("本机记录暂时无法读取", "原记录已保留，请完成系统授权后重试。", "读取失败",
                                            "重试读取")}
    press(page, "重试读取")
    got = state(page)
    assert got["released"] is True and got["calls"] == RELEASED[:5] + ["privacy_lock_state", "boot", "control_status"]


def test_a_staged_update_installs_first_and_is_never_released(page):
    start(page, [{"command": "startup_check_update", "ok": {"available": True, "preparedOnPreviousLaunch": True}},
                 {"command": "install_update", "ok": None}] + RELEASE)
    page.js("await new Promise(function (r) { setTimeout(r, 200); });")
    got = state(page)
    assert got["released"] is False and got["calls"] == ["startup_check_update", "install_update"]
    assert got["screen"]["title"] == "正在整理房间" and got["screen"]["message"] == "安装已下载的新物件，请稍等。"


def test_a_failed_staged_install_is_shown_and_start_up_goes_on(page):
    start(page, [{"command": "startup_check_update", "ok": {"available": True, "preparedOnPreviousLaunch": True}},
                 {"command": "install_update", "error": "没有待安装更新"},
                 {"command": "privacy_lock_state", "hold": True, "times": 1}])
    got = state(page)
    assert got["calls"] == ["startup_check_update", "install_update", "privacy_lock_state"]
    assert got["screen"]["detail"] == "没有待安装更新"


def test_a_failed_update_check_goes_on(page):
    start(page, [{"command": "startup_check_update", "error": "超时"}, {"command": "privacy_lock_state", "hold": True, "times": 1}])
    assert state(page)["screen"]["detail"] == "暂时无法检查更新，继续打开Ro Kalmet。"


OFFER_PARTS = """var s = document.querySelector("#native-startup");
    var log = document.getElementById("startupReleaseNotes");
    return {changeLog: !document.getElementById("startupChangeLog").hidden, notes: log.textContent,
            noteElements: log.children.length, hint: !document.getElementById("startupContinueHint").hidden,
            later: !document.getElementById("startupEnterLater").hidden,
            progress: s.querySelector("progress").hasAttribute("value") ? s.querySelector("progress").value : null,
            background: window.__startupBackgroundVersion === undefined ? null : window.__startupBackgroundVersion};"""


def test_an_offer_downloads_in_the_background_and_quick_use_enters(page):
    start(page, [OFFER, {"command": "background_update", "ok": None}] + RELEASE)
    assert state(page) == {"released": False, "calls": ["startup_check_update", "background_update"],
                           "screen": screen("发现新版本", None, "新版本 0.4.0", "快速使用")}
    assert page.js(OFFER_PARTS) == {"changeLog": True, "notes": "修复了一些问题", "noteElements": 0, "hint": True,
                                    "later": False, "progress": None, "background": "0.4.0"}
    press(page, "快速使用")
    got = state(page)
    assert got["released"] is True and got["calls"] == ["startup_check_update", "background_update"] + RELEASED[1:]


def test_transfer_and_progress_events_of_an_offer(page):
    start(page, [OFFER, {"command": "background_update", "ok": None}, {"command": "install_update", "hold": True}])
    page.shell.native("update-transfer-state", {"version": "0.3.99", "stage": "ready"})
    settle(page)
    assert state(page)["screen"] == screen("发现新版本", None, "新版本 0.4.0", "快速使用")
    page.shell.emit("update-progress", {"phase": "downloading", "received": 1572864, "total": 3145728})
    settle(page)
    assert state(page)["screen"]["detail"] == "1.5 / 3.0 MB · 50%" and page.js(OFFER_PARTS)["progress"] == 50
    page.shell.emit("update-progress", {"phase": "downloading", "received": 1048576, "total": None})
    settle(page)
    assert state(page)["screen"]["detail"] == "已收到 1.0 MB" and page.js(OFFER_PARTS)["progress"] is None
    page.shell.native("update-transfer-state", {"version": "0.4.0", "stage": "ready", "error": ""})
    settle(page)
    assert state(page)["screen"] == screen("新版本已准备就绪", None, "已下载并校验完成，点击后更新并重新打开Ro Kalmet。",
                                           "立即打开")
    parts = page.js(OFFER_PARTS)
    assert parts["progress"] == 100 and parts["hint"] is False
    # Once ready, download progress changes nothing; the click installs.
    page.shell.emit("update-progress", {"phase": "downloading", "received": 1, "total": 2})
    press(page, "立即打开")
    assert state(page)["calls"][-1] == "install_update"
    page.shell.emit("update-progress", {"phase": "restarting"})
    settle(page)
    assert state(page)["screen"]["detail"] == "即将重新打开"


def test_a_failed_install_from_the_offer_offers_to_enter_later(page):
    start(page, [OFFER, {"command": "background_update", "error": "磁盘已满"},
                 {"command": "install_update", "error": "签名不符"}] + RELEASE)
    assert state(page)["screen"]["detail"] == "下载暂未开始，进入后可在检查更新中重试。"
    page.shell.native("update-transfer-state", {"version": "0.4.0", "stage": "ready"})
    press(page, "立即打开")
    assert state(page)["screen"] == screen("新版本已准备就绪", None, "签名不符", "立即打开")
    assert page.js(OFFER_PARTS)["later"] is True
    page.js('document.getElementById("startupEnterLater").click();')
    settle(page)
    assert state(page)["released"] is True


def test_release_notes_are_text(page):
    notes = "<img src=x onerror=alert(1)>"
    start(page, [{"command": "startup_check_update", "ok": {"available": True, "release": {"version": "0.4.0",
                                                                                          "notes": notes}}},
                 {"command": "background_update", "ok": None}])
    parts = page.js(OFFER_PARTS)
    assert parts["notes"] == notes and parts["noteElements"] == 0


def test_channels_asked_during_start_up_wait_for_the_release(page):
    start(page, [CHECK, {"command": "privacy_lock_state", "hold": True, "times": 1},
                 {"command": "legacy", "channel": "saved-rooms", "ok": [{"id": "r1"}]}])
    page.js("window.__rooms = null; haldmereNative.getSavedRooms().then(function (r) { window.__rooms = r; });")
    settle(page)
    assert "saved-rooms" not in state(page)["calls"]
    held = [c for c in page.shell.calls() if c["command"] == "privacy_lock_state"][0]
    page.shell.answer(RELEASE)
    page.shell.resolve(held["seq"], {"ok": {"locked": False}})
    page.wait("window.__rooms !== null")
    calls = state(page)["calls"]
    assert calls[-2:] == ["control_status", "saved-rooms"] and page.js("return window.__rooms;") == [{"id": "r1"}]


# --- the protection panel, on the test's clock ---

PANEL = """var panel = document.getElementById("startupProtection");
    if (!panel) return null;
    var buttons = panel.querySelectorAll("button");
    return {shown: !panel.hidden, confirm: !panel.querySelector(".startupProtectionConfirm").hidden,
            status: panel.querySelector("[role='status']").textContent,
            cancel: buttons[2].textContent, cancelDisabled: buttons[2].disabled};"""


def open_keychain(page, boot):
    start(page, [CHECK, UNLOCKED, KEYCHAIN, boot, CONTROL], clock=CLOCK)
    press(page, "解锁本机记录")


def test_the_panel_shows_for_keychain_and_retitles_after_its_delay(page):
    open_keychain(page, {"command": "boot", "hold": True})
    assert page.js(PANEL)["shown"] is True
    assert state(page)["screen"]["title"] == "Ro Kalmet"
    page.clock.tick(1199)
    assert state(page)["screen"]["title"] == "Ro Kalmet"
    page.clock.tick(1)
    assert state(page)["screen"]["title"] == "解锁本机记录"
    assert state(page)["screen"]["message"] == "请完成 macOS 钥匙串授权"


def switch(page):
    page.js("""var b = document.querySelectorAll("#startupProtection button");
               b[0].click(); b[1].click();""")
    settle(page)


def test_a_switch_waits_for_the_opening(page):
    open_keychain(page, {"command": "boot", "hold": True})
    page.shell.answer([{"command": "legacy", "channel": "protection-select", "ok": {"mode": "basic"}}])
    switch(page)
    assert page.js(PANEL)["status"] == "请先完成系统弹窗中的这一次授权，随后将保留原密钥并切换。"
    assert "protection-select" not in state(page)["calls"]
    boot = [c for c in page.shell.calls() if c["command"] == "boot"][0]
    page.shell.resolve(boot["seq"], {"ok": {"rooms": []}})
    settle(page)
    select = [c for c in page.shell.calls() if c["channel"] == "protection-select"]
    assert [c["arg"] for c in select] == ["basic"]
    got = state(page)
    assert got["released"] is True and got["calls"][-1] == "control_status"


def test_an_opening_error_fails_the_switch_and_finish_waits_for_the_cancel(page):
    open_keychain(page, {"command": "boot", "hold": True})
    switch(page)
    boot = [c for c in page.shell.calls() if c["command"] == "boot"][0]
    page.shell.resolve(boot["seq"], {"error": "钥匙串拒绝"})
    settle(page)
    assert page.js(PANEL) == {"shown": True, "confirm": True, "status": "钥匙串拒绝", "cancel": "继续使用原保护方式",
                              "cancelDisabled": False}
    assert "protection-select" not in state(page)["calls"]
    assert state(page)["screen"]["title"] != "本机记录暂时无法读取"
    page.js('document.querySelectorAll("#startupProtection button")[2].click();')
    settle(page)
    assert state(page)["screen"]["title"] == "本机记录暂时无法读取"


def test_a_failed_switch_holds_the_release_until_the_cancel(page):
    open_keychain(page, {"command": "boot", "hold": True})
    page.shell.answer([{"command": "legacy", "channel": "protection-select", "error": "切换失败"}])
    switch(page)
    boot = [c for c in page.shell.calls() if c["command"] == "boot"][0]
    page.shell.resolve(boot["seq"], {"ok": {"rooms": []}})
    settle(page)
    assert page.js(PANEL)["status"] == "切换失败" and page.js(PANEL)["cancel"] == "继续使用原保护方式"
    assert state(page)["released"] is False
    page.js('document.querySelectorAll("#startupProtection button")[2].click();')
    settle(page)
    assert state(page)["released"] is True


# --- the API object ---

def test_every_function_sends_its_command_channel_and_argument(page):
    page.open(query=BRIDGE_ONLY)
    page.shell.answer([{"command": "legacy", "channel": "room-start", "ok": {"ok": True}},
                       {"command": "legacy", "ok": None}, {"command": "window_pointer_pressed", "ok": False},
                       {"command": "background_update", "ok": None}, {"command": "lock_application", "ok": True},
                       {"command": "unlock_application", "ok": None}])
    session = page.js("""await haldmereNative.startRoom({roomCode: "HM5-x", mode: "lan"});
        return __fakeShell.calls().filter(function (c) { return c.channel === "room-start"; })[0].arg.sessionId;""")
    rows = json.loads(json.dumps(API["rows"]).replace(json.dumps(API["session"]), json.dumps(session)))
    wrong = []
    for row in rows:
        before = len(page.shell.calls())
        page.js("await haldmereNative." + row["call"] + ";")
        made = [c for c in page.shell.calls()[before:] if not c["command"].startswith("shell:")]
        if row["command"] == "legacy":
            got = [(c["command"], c["channel"], c["arg"]) for c in made]
            expected = [("legacy", row["channel"], row["arg"])]
        else:
            got = [(c["command"], c["args"]) for c in made]
            expected = [(row["command"], row["args"])]
        if got != expected:
            wrong.append("%s: %s" % (row["call"], got))
    assert wrong == []
    assert page.js("""var n = haldmereNative;
        var replaced; try { n.getSavedRooms = null; replaced = n.getSavedRooms === null; } catch (e) { replaced = false; }
        return [Object.isFrozen(n), replaced, "expandForSidePanel" in n, typeof n.onMessage(function () {})];""") \
        == [True, False, True, "function"]


def test_listed_listeners_refuse_what_is_not_a_function(page):
    page.open(query=BRIDGE_ONLY)
    names = ["onOpenSavedRoom", "onSavedRoomsChanged", "onUnreadState", "onNotificationMessage", "onRoomState",
             "onMessage", "onNotificationStatus"]
    assert page.js("""return arguments[0].map(function (name) {
        try { haldmereNative[name]("x"); return name + " accepted"; }
        catch (e) { return e instanceof TypeError && e.message === "Expected callback"; } });""", names) == [True] * 7


def test_events_reach_their_listeners(page):
    page.open(query=BRIDGE_ONLY)
    heard = page.js("""var heard = [];
        haldmereNative.onSafetyState(function (e) { heard.push(["safety", e]); });
        haldmereNative.onSavedRoomsChanged(function () { heard.push(["rooms", arguments.length]); });
        haldmereNative.onNotificationMessage(function (id) { heard.push(["notification", id]); });
        var remove = haldmereNative.onUpdateState(function (e) { heard.push(["update", e]); });
        __fakeShell.emit("policy-changed", {usable: false});
        __fakeShell.native("saved-rooms-changed", {x: 1});
        __fakeShell.native("notification-message", 7);
        __fakeShell.native("notification-message", "m1");
        __fakeShell.native("update-state", {available: true});
        await new Promise(function (r) { setTimeout(r, 50); });
        remove();
        __fakeShell.native("update-state", {available: false});
        await new Promise(function (r) { setTimeout(r, 50); });
        return heard;""")
    assert heard == [["safety", {"textOnly": False, "images": True, "stickers": True, "contentChecking": False,
                                 "control": {"usable": False}}],
                     ["rooms", 0], ["notification", "m1"], ["update", {"available": True}]]


def test_a_lock_event_asks_the_lock_again_and_a_failure_counts_as_locked(page):
    # The start-up asks the lock twice, the event a third time; the fourth question fails.
    start(page, [CHECK, dict(UNLOCKED, times=3), BASIC, BOOT, CONTROL,
                 {"command": "privacy_lock_state", "error": "不可读"}])
    assert page.js("""var heard = [];
        haldmereNative.onPrivacyLockState(function (s) { heard.push(s); });
        __fakeShell.native("privacy-lock-state", {locked: false});
        await new Promise(function (r) { setTimeout(r, 80); });
        heard.push(await haldmereNative.getPrivacyLockState());
        return heard;""") == [{"locked": False}, {"locked": True}]


# --- sessions ---

SESSION_CASES = """
var n = haldmereNative, out = {};
var outcome = function (p) { return p.then(function (v) { return ["ok", v]; }, function (e) { return ["error", e.message]; }); };
var before = __fakeShell.calls().length;
out.badMode = await outcome(n.startRoom({mode: "bluetooth"}));
out.badModeCalls = __fakeShell.calls().length - before;
var heard = [];
n.onMessage(function (m) { heard.push(m); });
__fakeShell.session("room-message", {id: "none"}, "nobody");
var pending = outcome(n.startRoom({roomCode: "A", mode: "auto"}));
await new Promise(function (r) { setTimeout(r, 20); });
var first = __fakeShell.calls().filter(function (c) { return c.channel === "room-start"; }).pop().arg.sessionId;
await n.stopRoom();
var held = __fakeShell.calls().filter(function (c) { return c.channel === "room-start"; }).pop();
__fakeShell.resolve(held.seq, {ok: {joined: true}});
out.stopped = await pending;
out.stopSent = __fakeShell.calls().filter(function (c) { return c.channel === "room-stop"; }).pop().arg;
out.stopSentIsFirst = out.stopSent.sessionId === first;
__fakeShell.session("room-message", {id: "old"}, first);
out.started = await outcome(n.startRoom({roomCode: "B"}));
var second = __fakeShell.calls().filter(function (c) { return c.channel === "room-start"; }).pop().arg;
out.uuid = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/.test(second.sessionId);
out.fresh = second.sessionId !== first;
out.startKeys = Object.keys(second);
__fakeShell.session("room-message", {id: "current"}, second.sessionId);
__fakeShell.session("room-message", {id: "other"}, first);
await new Promise(function (r) { setTimeout(r, 50); });
out.heard = heard;
out.refused = await outcome(n.startRoom({roomCode: "C"}));
out.refusedEmpty = await outcome(n.startRoom({roomCode: "D"}));
out.send = await outcome(n.sendMessage({text: "x", attachments: []}));
return out;"""


def test_session_rules(page):
    page.open(query=BRIDGE_ONLY)
    page.shell.answer([
        {"command": "legacy", "channel": "room-start", "match": {"roomCode": "A"}, "hold": True},
        {"command": "legacy", "channel": "room-start", "match": {"roomCode": "B"}, "ok": {"joined": True}},
        {"command": "legacy", "channel": "room-start", "match": {"roomCode": "C"},
         "error": "Error invoking remote method 'legacy': Error: 房间不存在"},
        {"command": "legacy", "channel": "room-start", "match": {"roomCode": "D"}, "error": ""},
        {"command": "legacy", "channel": "room-send", "error": "Error invoking remote method 'legacy': "},
        {"command": "legacy", "ok": None}])
    out = page.js(SESSION_CASES)
    assert out["badMode"] == ["error", "不支持的连接模式"] and out["badModeCalls"] == 0
    assert out["stopped"] == ["error", "会话已结束"] and out["stopSentIsFirst"] is True
    assert out["started"] == ["ok", {"joined": True}] and out["uuid"] and out["fresh"]
    assert out["startKeys"] == ["roomCode", "sessionId"]  # absent fields of the configuration stay absent
    assert out["heard"] == [{"id": "current"}]
    assert out["refused"] == ["error", "房间不存在"] and out["refusedEmpty"] == ["error", "无法加入房间"]
    assert out["send"] == ["error", "发送失败"]
    # A refused start leaves no session: scoped calls carry no token, session events are dropped.
    assert page.js("""await haldmereNative.getRoomState();
        return __fakeShell.calls().filter(function (c) { return c.channel === "room-state"; }).pop().arg;""") \
        == {"sessionId": None}


def test_leave_clears_the_session_on_its_answer_only_when_unchanged(page):
    page.open(query=BRIDGE_ONLY)
    page.shell.answer([{"command": "legacy", "channel": "room-leave", "hold": True},
                       {"command": "legacy", "ok": {"ok": True}}])
    out = page.js("""var n = haldmereNative;
        await n.startRoom({roomCode: "A"});
        var leaving = n.leaveRoom();
        await n.getRoomState();
        var during = __fakeShell.calls().filter(function (c) { return c.channel === "room-state"; }).pop().arg.sessionId;
        var leave = __fakeShell.calls().filter(function (c) { return c.channel === "room-leave"; }).pop();
        __fakeShell.resolve(leave.seq, {ok: true});
        await leaving;
        await n.getRoomState();
        var after = __fakeShell.calls().filter(function (c) { return c.channel === "room-state"; }).pop().arg.sessionId;
        await n.startRoom({roomCode: "B"});
        var third = n.leaveRoom();
        await n.startRoom({roomCode: "C"});
        var newest = __fakeShell.calls().filter(function (c) { return c.channel === "room-start"; }).pop().arg.sessionId;
        leave = __fakeShell.calls().filter(function (c) { return c.channel === "room-leave"; }).pop();
        __fakeShell.resolve(leave.seq, {ok: true});
        await third;
        await n.getRoomState();
        var kept = __fakeShell.calls().filter(function (c) { return c.channel === "room-state"; }).pop().arg.sessionId;
        return [typeof during, after, kept === newest];""")
    assert out == ["string", None, True]


# --- bytes ---

def pattern(size):
    return bytes((i * 31 + 7) & 255 for i in range(size))


@pytest.mark.parametrize("size", [0, 8191, 8192, 8193, 5 * 1024 * 1024])
def test_attachment_bytes_arrive_as_base64(page, size):
    page.open(query=BRIDGE_ONLY)
    page.shell.answer([{"command": "legacy", "ok": None}])
    digest = page.js("""var n = arguments[0], bytes = new Uint8Array(n);
        for (var i = 0; i < n; i++) bytes[i] = (i * 31 + 7) & 255;
        await haldmereNative.sendMessage({text: "", attachments: [{name: "a.png", data: bytes}, {name: "t", data: "QQ=="}]});
        var sent = __fakeShell.calls().filter(function (c) { return c.channel === "room-send"; }).pop().arg.payload;
        var hash = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(sent.attachments[0].data));
        return [Array.from(new Uint8Array(hash), function (b) { return (b + 256).toString(16).slice(1); }).join(""),
                sent.attachments[0].data.length, sent.attachments[1].data, bytes.length];""", size)
    expected = base64.b64encode(pattern(size))
    assert digest == [hashlib.sha256(expected).hexdigest(), len(expected), "QQ==", size]


def test_media_answers_decode_to_bytes(page):
    page.open(query=BRIDGE_ONLY)
    data = pattern(3000)
    page.shell.answer([{"command": "legacy", "channel": "room-history-media",
                        "ok": {"data": base64.b64encode(data).decode(), "mime": "image/png"}},
                       {"command": "legacy", "channel": "emoji-image", "ok": {"data": "QUJD"}}])
    got = page.js("""var media = await haldmereNative.getHistoryMedia("m1", 0);
        var emoji = await haldmereNative.emojiImage("e1");
        return [media.data instanceof Uint8Array, Array.from(media.data), media.mime, Array.from(emoji.data)];""")
    assert got == [True, list(data), "image/png", [65, 66, 67]]


# --- notification openings ---

def test_one_activation_is_delivered_once(page):
    page.open(query=BRIDGE_ONLY)
    page.shell.answer([{"command": "legacy", "channel": "notification-pending", "ok": None}])
    assert page.js("""var heard = [];
        haldmereNative.onOpenSavedRoom(function (id, messageId) { heard.push([id, messageId]); });
        __fakeShell.native("saved-room-open", {id: "r1", messageId: "m1", activationId: "a1"});
        __fakeShell.native("saved-room-open", {id: "r1", messageId: "m1", activationId: "a1"});
        __fakeShell.native("saved-room-open", {id: 5, messageId: "m2", activationId: "a2"});
        __fakeShell.native("saved-room-open", {id: "r2", messageId: 9, activationId: "a3"});
        await new Promise(function (r) { setTimeout(r, 80); });
        return heard;""") == [["r1", "m1"], ["r2", None]]


def test_a_pending_answer_after_a_live_event_is_not_delivered(page):
    page.open(query=BRIDGE_ONLY)
    page.shell.answer([{"command": "legacy", "channel": "notification-pending", "hold": True}])
    assert page.js("""var heard = [];
        haldmereNative.onOpenSavedRoom(function (id) { heard.push(id); });
        await new Promise(function (r) { setTimeout(r, 30); });
        __fakeShell.native("saved-room-open", {id: "live", messageId: "m1", activationId: "a1"});
        await new Promise(function (r) { setTimeout(r, 30); });
        var pending = __fakeShell.calls().filter(function (c) { return c.channel === "notification-pending"; })[0];
        __fakeShell.resolve(pending.seq, {ok: {id: "late", messageId: "m2", activationId: "a2"}});
        await new Promise(function (r) { setTimeout(r, 50); });
        return heard;""") == ["live"]


def test_a_pending_answer_alone_is_delivered_and_removal_stops_delivery(page):
    page.open(query=BRIDGE_ONLY)
    page.shell.answer([{"command": "legacy", "channel": "notification-pending",
                        "ok": {"id": "r9", "messageId": "m9", "activationId": "a9"}}])
    assert page.js("""var heard = [];
        haldmereNative.onOpenSavedRoom(function (id, messageId) { heard.push([id, messageId]); });
        await new Promise(function (r) { setTimeout(r, 60); });
        var remove = haldmereNative.onOpenSavedRoom(function (id) { heard.push(["second", id]); });
        remove();
        __fakeShell.native("saved-room-open", {id: "r3", messageId: "m3", activationId: "b3"});
        await new Promise(function (r) { setTimeout(r, 60); });
        return heard;""") == [["r9", "m9"], ["r3", "m3"]]


def test_an_opening_during_start_up_is_delivered_after_the_release(page):
    start(page, [CHECK, {"command": "privacy_lock_state", "hold": True, "times": 1},
                 {"command": "legacy", "channel": "notification-pending", "ok": None}])
    page.js("""window.__opened = [];
        haldmereNative.onOpenSavedRoom(function (id) { window.__opened.push(id); });
        __fakeShell.native("saved-room-open", {id: "r1", messageId: "m1", activationId: "a1"});
        await new Promise(function (r) { setTimeout(r, 60); });""")
    assert page.js("return window.__opened;") == []
    held = [c for c in page.shell.calls() if c["command"] == "privacy_lock_state"][0]
    page.shell.answer(RELEASE)
    page.shell.resolve(held["seq"], {"ok": {"locked": False}})
    page.wait("window.__opened.length === 1")
    assert page.js("return window.__opened;") == ["r1"]


# --- window drags ---

# (what, how to find the target in the page, button, drags)
DRAGS = [
    ("a span of the drag region", """var s = document.createElement("span");
        document.getElementById("windowDragRegion").appendChild(s); return s;""", 0, True),
    ("the room top bar", 'return document.getElementById("roomTopbar");', 0, True),
    ("a button in the top bar", 'return document.getElementById("roomNameBtn");', 0, False),
    ("the room menu", 'return document.querySelector(".roomMoreMenu");', 0, False),
    ("the start-up screen", 'return document.querySelector("#native-startup");', 0, True),
    ("its change log", 'return document.getElementById("startupChangeLog");', 0, False),
    ("an input in the top bar", 'return document.getElementById("roomNicknameInput");', 0, False),
    ("the right button", 'return document.getElementById("roomTopbar");', 2, False),
    ("the chat", 'return document.getElementById("chat");', 0, False),
]


def test_drag_table(page):
    # During start-up: drags go out at once.
    start(page, [CHECK, {"command": "privacy_lock_state", "hold": True, "times": 1},
                 {"command": "legacy", "channel": "window-drag-start", "error": "不能拖动"}])
    got = []
    for what, find, button, _ in DRAGS:
        got.append(page.js("""var target = (function () {""" + find + """})();
            var before = __fakeShell.calls().filter(function (c) { return c.channel === "window-drag-start"; }).length;
            var press = new MouseEvent("mousedown", {button: arguments[0], bubbles: true, cancelable: true});
            target.dispatchEvent(press);
            await new Promise(function (r) { setTimeout(r, 20); });
            var after = __fakeShell.calls().filter(function (c) { return c.channel === "window-drag-start"; }).length;
            return [after - before === 1, press.defaultPrevented];""", button))
    assert got == [[drags, drags] for _, _, _, drags in DRAGS]


# --- the import of older records ---

def test_legacy_import_reports_and_enables_again(page):
    page.open(query=BRIDGE_ONLY)
    page.shell.answer([{"command": "legacy", "channel": "legacy-import", "times": 1,
                        "ok": {"imported": ["a", "b"], "skipped": 1, "errors": ["x"]}},
                       {"command": "legacy", "channel": "legacy-import", "error": "旧记录不可读"}])
    page.js('document.getElementById("legacyImport").click();')
    page.wait("document.getElementById('legacyImportResult').textContent.indexOf('已导入') === 0")
    assert page.text("legacyImportResult") == "已导入 2 个房间，跳过 1 个；1 个需要检查。原记录已保留。"
    assert page.js('return document.getElementById("legacyImport").disabled;') is False
    page.js('document.getElementById("legacyImport").click();')
    page.wait("document.getElementById('legacyImportResult').textContent === '旧记录不可读'")
    assert page.js('return document.getElementById("legacyImport").disabled;') is False


def test_legacy_import_waits_for_the_release(page):
    start(page, [CHECK, {"command": "privacy_lock_state", "hold": True, "times": 1}])
    page.js('document.getElementById("legacyImport").click();')
    settle(page)
    assert page.text("legacyImportResult") == "正在只读导入旧记录…"
    assert page.js('return document.getElementById("legacyImport").disabled;') is True
    assert "legacy-import" not in state(page)["calls"]


# --- the real program ---

# The double offers a newer release, so the start-up first shows the offer; choosing to use the program now
# releases the page while the download goes on.
ENTER_PAST_THE_OFFER = """
var deadline = Date.now() + 8000;
while (Date.now() < deadline) {
  var root = document.getElementById('native-startup');
  if (!root) break;
  var offered = !document.getElementById('startupChangeLog').hidden;
  var button = root.querySelector('.startupButton');
  if (offered && button && !button.hidden) { button.click(); break; }
  await new Promise(function (resolve) { setTimeout(resolve, 50); });
}
await window.__nativeReady;
return document.getElementById('native-startup') === null;
"""


def test_the_real_program_is_released(program):
    assert program.eval(ENTER_PAST_THE_OFFER) is True
    program.screenshot("main", "released")
