"""The entry gate in the engine: capabilities, creating, join recognition, admission, card files and received
invitations, played from tables of native answers with the clock at a fixed instant in Asia/Shanghai."""
import base64
import json

from conftest import WEB_TESTS

NOW = 1767225600000
SECRET = "PNFVUYLAsiyP69De20yqaFrQOi1LCoEDXsA_P-gbDfk"
OWNER = "rL4oqVnSKdQYU1cR4m0IwtkoTO97QEhs1cK6XGJ-PVs"
RELAY = "wss://relay.example.invalid"
READY = json.loads((WEB_TESTS / "tables" / "ready.json").read_text())
# The program's answer of room-modes: the default relay address under `auto`.
ALL_MODES = {"offline": {"available": True}, "lan": {"available": True}, "internet": {"available": True},
             "auto": {"available": True, "relayUrl": RELAY}}
NO_LAN = dict(ALL_MODES, lan={"available": False})
YIELD = "await new Promise(function (r) { var c = new MessageChannel(); c.port1.onmessage = function () { r(); };" \
        " c.port2.postMessage(null); });"


def code(prefix, **fields):
    body = json.dumps(fields, separators=(",", ":")).encode()
    return prefix + base64.urlsafe_b64encode(body).decode().rstrip("=")


def v5(**changes):
    fields = {"v": 5, "mode": "auto", "retention": "room", "expiresAt": 0, "relayUrl": RELAY,
              "ownerPublicKey": OWNER, "secret": SECRET}
    fields.update(changes)
    return code("HM5-", **fields)


def modes(answer):
    return {"command": "legacy", "channel": "room-modes", "ok": answer}


def start(page, rules):
    page.open(ready=False, clock=NOW)
    page.shell.answer(rules + READY)
    page.js("await window.__nativeReady;" + YIELD * 5)


def settle(page):
    page.wait("__fakeShell.calls().every(function (c) { return c.state !== 'pending'; })")
    page.js(YIELD * 5)


def press(page, element_id):
    page.js("document.getElementById(arguments[0]).click();", element_id)
    settle(page)


def channels(page, name):
    return page.js("var name = arguments[0];"
                   "return __fakeShell.calls().filter(function (c) { return c.channel === name; })"
                   ".map(function (c) { return c.arg; });", name)


def test_create_button_waits_for_the_capabilities(page):
    start(page, [{"command": "legacy", "channel": "room-modes", "hold": True}])
    assert page.text("generateBtn") == "自动连接暂不可用"
    assert page.js('return document.getElementById("generateBtn").disabled;') is True
    page.js('var c = __fakeShell.calls().filter(function (c) { return c.channel === "room-modes"; })[0];'
            "__fakeShell.resolve(c.seq, {ok: arguments[0]});", ALL_MODES)
    settle(page)
    assert page.text("generateBtn") == "开始对话"
    assert page.js('return document.getElementById("relayInput").value;') == RELAY
    page.screenshot("create-tab")


def test_a_created_code_for_another_relay_is_discarded(page):
    other = v5(relayUrl="wss://other.example.invalid")
    start(page, [modes(ALL_MODES), {"command": "legacy", "channel": "room-generate-code", "ok": {"code": other}},
                 {"command": "legacy", "channel": "room-discard-code", "ok": True}])
    press(page, "generateBtn")
    assert page.text("createError") == "房间信息不匹配，请重新创建 · 可打开连接诊断查看原因"
    assert other in channels(page, "room-discard-code")


def test_room_names_are_counted_in_code_points(page):
    start(page, [modes(ALL_MODES), {"command": "legacy", "channel": "room-generate-code", "ok": {"code": v5()}},
                 {"command": "legacy", "channel": "room-discard-code", "ok": True}])
    page.js('document.getElementById("createRoomNameInput").value = "\\u{1F600}".repeat(41);')
    press(page, "generateBtn")
    assert page.text("createError") == "房间名称最多 40 个字符，不能包含换行"
    assert channels(page, "room-generate-code") == []
    page.js('document.getElementById("createRoomNameInput").value = "\\u{1F600}".repeat(40);')
    press(page, "generateBtn")
    assert len(channels(page, "room-generate-code")) == 1
    assert page.text("createError") == "入房已中断，请重试 · 可打开连接诊断查看原因"


def test_join_recognition(page):
    start(page, [modes(NO_LAN)])
    press(page, "joinTab")
    press(page, "joinByCode")
    cases = [
        ("", "输入 Code 后自动识别", "模式由创建者决定，加入者不可更改。", True),
        (v5(), "自动连接", "消息保留至本机删除 · 沿用创建者的房间设置", False),
        (v5(mode="lan", relayUrl=""), "同网私聊", "同网私聊暂不可用，请重新打开当前 Mac App。 · 沿用创建者的房间设置", True),
        ("HM1-20251231-" + SECRET, "邀请已过期", "这个 Room Code 已过期；请创建新的 Room", True),
        ("HM7-abc", "无法识别房间模式", "此邀请使用当前版本不支持的协议，请更新应用。", True),
        ("hello", "无法识别房间模式", "Room Code 格式不正确或协议不受支持", True),
    ]
    for text, value, hint, disabled in cases:
        got = page.js("""var input = document.getElementById("codeInput");
            input.value = arguments[0]; input.dispatchEvent(new Event("input"));
            return [document.getElementById("joinModeValue").textContent,
                    document.getElementById("joinModeHint").textContent,
                    document.getElementById("joinBtn").disabled];""", text)
        assert got == [value, hint, disabled], text
    page.js('var input = document.getElementById("codeInput"); input.value = arguments[0];'
            'input.dispatchEvent(new Event("input"));', v5())
    page.screenshot("join-by-code")


def test_a_failed_admission_cancels_and_shows_the_gate(page):
    start(page, [modes(ALL_MODES)])
    press(page, "joinTab")
    press(page, "joinByCode")
    page.js('var input = document.getElementById("codeInput"); input.value = arguments[0];'
            'input.dispatchEvent(new Event("input"));', v5())
    press(page, "joinBtn")
    assert page.text("joinError") == "房卡验证或连接未完成，请检查房卡是否有效、未过期，并重试。"
    assert page.text("joinBtn") == "加入房间"
    assert page.shown("codeGate")
    assert page.js('return document.getElementById("stellarPortal").hidden;') is True


CARD_FILE = """
var input = document.getElementById("roomCardFile");
var list = new DataTransfer();
list.items.add(new File([new Uint8Array(arguments[0])], arguments[1], {type: arguments[2]}));
input.files = list.files;
input.dispatchEvent(new Event("change"));"""


def test_card_files(page):
    start(page, [modes(ALL_MODES), {"command": "legacy", "channel": "room-card-decode", "error": "无法读取房卡"}])
    press(page, "joinTab")
    page.screenshot("join-by-card")
    page.js(CARD_FILE, 9 * 1024 * 1024, "card.png", "image/png")
    settle(page)
    assert page.text("cardScanStatus") == "房卡图片不能超过 8 MB"
    assert channels(page, "room-card-decode") == []
    page.js(CARD_FILE, 16, "card.heic", "")
    page.wait('__fakeShell.calls().some(function (c) { return c.channel === "room-card-decode"; })')
    settle(page)
    sent = channels(page, "room-card-decode")
    assert len(sent) == 1 and sent[0].startswith("data:")
    assert page.text("cardScanStatus") == "房卡验证未完成，请检查是否有效、未过期，并重试"


def test_a_received_invitation_fills_the_code_tab(page):
    start(page, [modes(ALL_MODES)])
    page.js("__fakeShell.native('invitation-open', arguments[0]);", "morvel://join/#" + v5())
    page.wait('document.getElementById("codeInput").value !== ""')
    assert page.js('return document.getElementById("codeInput").value;') == "morvel://join/#" + v5()
    assert page.shown("codeJoinPanel") and page.shown("joinPanel")
    assert page.text("joinModeValue") == "自动连接"


PORTAL_STATE = """return [MorvelStellarPortal.stage, MorvelStellarPortal.active,
    document.getElementById("svp-scan-title").textContent, document.getElementById("app").inert];"""


def test_portal_stages_on_the_clock(page):
    start(page, [modes(ALL_MODES)])
    assert page.js("return MorvelStellarPortal.start();") is True
    assert page.js(PORTAL_STATE) == ["preparing", True, "感知正在发生。", True]
    page.js("await __fakeClock.tick(1850);")
    assert page.js(PORTAL_STATE)[:3] == ["magnet", True, "正在建立连接。"]
    page.screenshot("portal-magnet")
    page.js("await __fakeClock.tick(1810);")
    assert page.js(PORTAL_STATE)[0] == "awaiting"
    assert page.js('return document.querySelector(".svp-status").textContent;') == "房卡已贴合，正在等待权限验证…"
    page.js("window.__opened = null; MorvelStellarPortal.accept().then(function (v) { window.__opened = v; });")
    assert page.js(PORTAL_STATE)[:3] == ["contact", True, "连接已建立。"]
    page.js("await __fakeClock.tick(680);")
    assert page.js(PORTAL_STATE)[0] == "portal"
    page.js("await __fakeClock.tick(4400);" + YIELD)
    assert page.js(PORTAL_STATE) == ["inside", False, "连接已建立。", False]
    assert page.js("return window.__opened;") is True


STARS = """MorvelStellarPortal.start();
var picture = document.querySelector("#stellarPortal canvas").toDataURL();
MorvelStellarPortal.cancel();
return picture;"""


def test_portal_stars_repeat_and_cancel_restores(page):
    start(page, [modes(ALL_MODES)])
    assert page.js(STARS) == page.js(STARS)
    page.js("MorvelStellarPortal.start(); window.__opened = null;"
            "MorvelStellarPortal.accept().then(function (v) { window.__opened = v; });"
            "MorvelStellarPortal.cancel();" + YIELD)
    assert page.js("return window.__opened;") is False
    assert page.js(PORTAL_STATE) == ["idle", False, "感知正在发生。", False]
    assert page.js('return document.getElementById("stellarPortal").hidden;') is True


def test_portal_under_reduced_motion(make_page):
    page = make_page(reduced_motion=True)
    start(page, [modes(ALL_MODES)])
    assert page.js("return MorvelStellarPortal.start();") is False
    assert page.js("return await MorvelStellarPortal.accept();") is True


def invite_rules(cards, create, links=("morvel://join/#HM5-x",)):
    return [modes(ALL_MODES),
            {"command": "legacy", "channel": "room-card-catalog",
             "ok": {"revision": 3, "cards": [{"styleId": s, "name": s, "version": 3, "sha256": "0" * 64,
                                              "bytes": 100} for s in cards]}},
            ] + [{"command": "legacy", "channel": "invitation-create", "ok": {"link": link}, "times": 1}
                 for link in links[:-1]] + [
            {"command": "legacy", "channel": "invitation-create", "ok": {"link": links[-1]}}] + create


def open_invite(page, code):
    page.js("showInvite(arguments[0]);", code)
    settle(page)
    return page.js("""var made = __fakeShell.calls().filter(function (c) { return c.channel === "room-card-create"; });
        return made.length ? made[made.length - 1].arg.styleId : null;""")


CARD = {"command": "legacy", "channel": "room-card-create", "ok": {"dataURL": "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP43+DwHwAHAAK/K9fH4gAAAABJRU5ErkJggg=="}}


def test_invitation_dialog_styles(page):
    start(page, invite_rules(["style-a", "style-b"], [CARD]))
    page.js("await morvelRoomCards.warmup();"
            "window.__concealed = 0; window.concealMessages = function () { __concealed += 1; };")
    first = open_invite(page, "HM5-one")
    assert page.js("return __concealed;") == 1  # revealed messages are covered while it shows
    assert open_invite(page, "HM5-one") == first
    page.js("{ invite.link = ''; }")
    page.js("morvelRoomCards.create = (function (create) { return function (link, id) {"
            " return create(link + '#' + Math.random(), id); }; })(morvelRoomCards.create);")
    assert open_invite(page, "HM5-two") not in (first, None)
    assert page.text("copyRoomCardBtn") == "复制房卡图片"
    page.screenshot("invitation-dialog")
    press(page, "closeInviteBtn")
    assert page.js('return document.getElementById("inviteRoomCard").getAttribute("src");') == \
        "assets/room-cards/figma-01.png"
    assert page.text("inviteLink") == ""


def test_invitation_dialog_failures(page):
    start(page, invite_rules(["style-a"], [
        {"command": "legacy", "channel": "room-card-create", "ok": {}, "times": 1},
        {"command": "legacy", "channel": "room-card-create", "error": "画布不可用", "times": 1}, CARD,
        {"command": "legacy", "channel": "room-card-copy", "ok": "yes"}],
        links=["morvel://join/#HM5-1", "morvel://join/#HM5-2", "morvel://join/#HM5-3"]))
    open_invite(page, "HM5-one")
    assert page.text("inviteError") == "房卡制作未完成：房卡生成失败，请使用邀请链接"
    open_invite(page, "HM5-two")
    assert page.text("copyRoomCardBtn") == "房卡尚未生成"
    assert page.text("inviteError") == "房卡制作未完成：画布不可用"
    assert page.shown("retryRoomCardBtn")
    open_invite(page, "HM5-three")
    press(page, "copyRoomCardBtn")
    assert page.text("toast") == "房卡未能写入剪贴板，请重试或保存 PNG 房卡"


def test_an_admission_runs_the_portal_to_the_end(page):
    start(page, [modes(ALL_MODES)])
    # The session is faked whole: the entry resolves and its room counts as usable.
    page.js("window.entered = []; window.enterRoom = function (options) { entered.push(options.code);"
            " return Promise.resolve(); }; window.enteredRoomUsable = function () { return true; };")
    press(page, "joinTab")
    press(page, "joinByCode")
    page.js('var input = document.getElementById("codeInput"); input.value = arguments[0];'
            'input.dispatchEvent(new Event("input"));', "morvel://join/#" + v5())
    press(page, "joinBtn")
    assert page.js("return [entered, MorvelStellarPortal.stage];") == [[v5()], "preparing"]
    assert page.js('return document.getElementById("codeInput").value;') == ""
    page.js("await __fakeClock.tick(1850); await __fakeClock.tick(1810); await __fakeClock.tick(680);"
            "await __fakeClock.tick(4400);" + YIELD * 3)
    settle(page)
    assert page.js("return [MorvelStellarPortal.stage, MorvelStellarPortal.active];") == ["inside", False]
    assert page.text("joinError") == "" and page.text("joinBtn") == "加入房间"


def test_join_method_tabs_follow_the_arrow_home_and_end_keys(page):
    from selenium.webdriver.common.keys import Keys
    start(page, [modes(ALL_MODES)])
    press(page, "joinTab")
    page.js('document.getElementById("joinByCard").focus();')
    cases = [  # key, the method then selected (its tab focused)
        (Keys.ARROW_RIGHT, "code"), (Keys.ARROW_RIGHT, "card"), (Keys.ARROW_LEFT, "code"),
        (Keys.ARROW_DOWN, "card"), (Keys.ARROW_UP, "code"), (Keys.HOME, "card"), (Keys.HOME, "card"),
        (Keys.END, "code"), (Keys.END, "code"), ("x", "code"),
    ]
    for key, method in cases:
        page.keys(key)
        state = page.js("""var card = document.getElementById("joinByCard");
            return [card.getAttribute("aria-selected") === "true" ? "card" : "code",
                    document.activeElement.id, document.getElementById("cardScanner").hidden,
                    document.getElementById("codeJoinPanel").hidden];""")
        tab = "joinByCard" if method == "card" else "joinByCode"
        assert state == [method, tab, method != "card", method != "code"], (key, state)


PASTE = """var kind = arguments[0];
var data = new DataTransfer();
if (kind === "image") data.items.add(new File([new Uint8Array([137, 80, 78, 71])], "card.png", {type: "image/png"}));
if (kind === "text") data.setData("text/plain", "hello");
if (kind === "uri") data.setData("text/uri-list", "file:///tmp/card.png");
var event = new ClipboardEvent("paste", {clipboardData: data, bubbles: true, cancelable: true});
document.getElementById("joinPanel").dispatchEvent(event);
return event.defaultPrevented;"""


def test_a_paste_carrying_a_card_scans_the_clipboard(page):
    start(page, [modes(ALL_MODES), {"command": "legacy", "channel": "room-card-decode", "error": "无法读取房卡"}])
    press(page, "joinTab")
    # On the code tab nothing is taken: a pasted code belongs to the code field.
    press(page, "joinByCode")
    assert page.js(PASTE, "image") is False
    press(page, "joinByCard")
    cases = [("text", False, 0), ("image", True, 1), ("uri", True, 2)]  # kind, taken, scans so far
    for kind, taken, scans in cases:
        assert page.js(PASTE, kind) is taken, kind
        settle(page)
        sent = channels(page, "room-card-decode")
        assert len(sent) == scans, (kind, sent)
        # The card is read from the clipboard natively: the page hands over no bytes of its own.
        assert all(arg is None for arg in sent), sent
    assert page.text("cardScanStatus") == "房卡验证未完成，请检查是否有效、未过期，并重试"


COPY_WITH = """var mode = arguments[0];
window.__commands = [];
Object.defineProperty(navigator, "clipboard", {configurable: true, value: {writeText: function (text) {
  if (mode === "clipboard") { __commands.push(["clipboard", text]); return Promise.resolve(); }
  return Promise.reject(new Error("denied"));
}}});
document.execCommand = function (name) {
  var area = document.activeElement;
  __commands.push([name, area.tagName, area.value, area.readOnly, area.getBoundingClientRect().right <= 0]);
  if (mode === "throws") throw new Error("not allowed");
  return mode === "command";
};
window.openNearbyJoining = function () { __commands.push(["nearby"]); return Promise.resolve(); };"""


def test_copying_the_room_code_falls_back_to_the_copy_command(page):
    start(page, [modes(ALL_MODES)])
    room = v5()
    # A room as the session would hold it: its code, and the room menu's copy button enabled.
    page.js("window.activeRoomCode = function () { return %s; };"
            "document.getElementById('copyRoomBtn').disabled = false;" % json.dumps(room))
    cases = [  # how the copy goes, the toast, the commands seen
        ("clipboard", "Code 已复制", [["clipboard", room], ["nearby"]]),
        ("command", "Code 已复制", [["copy", "TEXTAREA", room, True, True], ["nearby"]]),
        ("refused", "复制失败，请选中 Room Code 手动复制", [["copy", "TEXTAREA", room, True, True], ["nearby"]]),
        ("throws", "复制失败，请选中 Room Code 手动复制", [["copy", "TEXTAREA", room, True, True], ["nearby"]]),
    ]
    for mode, toast, commands in cases:
        page.js(COPY_WITH, mode)
        press(page, "copyRoomBtn")
        page.wait("__commands.length === %d" % len(commands))
        assert page.text("toast") == toast, mode
        assert page.js("return __commands;") == commands, mode
        # The hidden text area never stays behind.
        assert page.js('return document.querySelectorAll(".clipboardFallback").length;') == 0, mode


PORTAL_DRAWING = """var ratio = arguments[0];
Object.defineProperty(window, "devicePixelRatio", {configurable: true, get: function () { return ratio; }});
var counts = {rects: 0, arcs: 0};
var proto = CanvasRenderingContext2D.prototype;
var fillRect = proto.fillRect, arc = proto.arc;
proto.fillRect = function () { counts.rects++; return fillRect.apply(this, arguments); };
proto.arc = function () { counts.arcs++; return arc.apply(this, arguments); };
try { MorvelStellarPortal.start(); } finally { proto.fillRect = fillRect; proto.arc = arc; }
var canvas = document.querySelector("#stellarPortal canvas");
var width = canvas.clientWidth || innerWidth;
var answer = [counts.arcs, counts.rects, canvas.width === Math.round(width * Math.min(ratio, 1.7)), width];
MorvelStellarPortal.cancel();
return answer;"""


def test_portal_dust_by_width_and_the_pixel_ratio_cap(page):
    cases = [  # viewport, device pixel ratio, dust particles
        ((960, 640), 1, 1700), ((960, 640), 2, 1700), ((960, 640), 1.25, 1700), ((540, 640), 2, 1200),
    ]
    for size, ratio, dust in cases:
        page.open(ready=False, clock=NOW, size=size)
        page.shell.answer([modes(ALL_MODES)] + READY)
        page.js("await window.__nativeReady;" + YIELD * 5)
        stars, rects, capped, width = page.js(PORTAL_DRAWING, ratio)
        assert (stars, rects, capped) == (90, dust, True), (size, ratio, width)
