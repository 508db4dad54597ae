"""The connection status and help, the connection dialog, the transparency view and the device checks in the
engine, played from native answers of the program's shapes with the fake clock; the transparency records come
from the program's own recorder (morvel-core transparency-record) over the frames fixture."""
import json
import os
import subprocess
from pathlib import Path

import pytest

from conftest import WEB_TESTS
from test_room_session import NOW, RELAY, YIELD, channels, enter, meet_in_one_room, press, program_until, rule, \
    settle, snap, start, started, toast, two_programs, v5

TOOL = os.environ.get("MORVEL_CORE") or str(Path(__file__).resolve().parents[3] / "build/test/tools/morvel-core")
FRAMES = json.loads((WEB_TESTS / "fixtures" / "transparency-frames.json").read_text())
VIEWS = {v["name"]: v for v in json.loads((WEB_TESTS.parent / "vectors" / "views.json").read_text())}


def records():
    """The fixture's frames as the program logs them: name -> record, one second apart."""
    lines = []
    for index, frame in enumerate(FRAMES):
        request = {"id": "event-%d" % index, "observedAt": NOW - 60000 + index * 1000, "route": frame["route"],
                   "direction": frame["direction"], "stage": frame["stage"], "frame": frame["frame"]}
        for key in ("peer", "receipt"):
            if key in frame:
                request[key] = frame[key]
        lines.append(json.dumps({"command": "transparency-record", "input": request}, ensure_ascii=False))
    run = subprocess.run([TOOL, "--batch"], input="\n".join(lines) + "\n", capture_output=True, text=True,
                         timeout=60, check=True)
    answers = [json.loads(line) for line in run.stdout.splitlines()]
    return {FRAMES[i]["name"]: answers[i]["ok"] for i in range(len(FRAMES))}


needs_tool = pytest.mark.skipif(not os.path.exists(TOOL), reason="no morvel-core at " + TOOL)


def state(mode, **fields):
    """A room state as the program answers it."""
    answer = {"status": "connected", "mode": mode, "roomTag": "Rm7c2QvKx0aZ9pLm3NtY8wEb", "securePeers": [],
              "transportPeers": [], "discovery": {"status": "discovering", "transports": {}, "routes": [],
                                                  "transportPeers": 0, "relayConnected": False},
              "communication": {"status": "available", "paths": {}},
              "offlineDelivery": {"enabled": False, "pending": 0, "mediaPending": 0, "cloud": False}}
    answer.update(fields)
    return answer


def code_of(mode):
    return v5(mode=mode, relayUrl=RELAY if mode in ("auto", "internet") else "")


def open_room(page, mode="auto", rules=(), room_state=None):
    """The page with a room of `mode` open; its room-state answer `room_state`."""
    answer = room_state or state(mode)
    start(page, list(rules) + [rule("room-start", started(mode=mode, relayUrl=RELAY if mode in ("auto", "internet")
                                                         else "")), rule("room-state", answer)])
    assert enter(page, code_of(mode)) == {"ok": True}


def room_state_event(page, payload):
    page.js("__fakeShell.session('room-state', arguments[0]);" + YIELD * 3, payload)
    settle(page)


def shown(page, element_id):
    return page.js("var e = document.getElementById(arguments[0]); return !e.hidden;", element_id)


# --- the status and the reconnect hint ---


def test_the_reconnect_hint_follows_the_window_and_the_sending_receipts(page):
    open_room(page, rules=[rule("network-recover", hold=True), rule("safety-state", {})])
    page.js("window.records = {}; var r = await recordFromView(arguments[0]); records[r.id] = r;"
            " return recordRendered(r);",
            {"messageId": "m1", "id": "m1", "out": True, "text": "今晚八点见。", "sentAt": NOW,
             "receipt": {"messageId": "m1", "total": 1, "delivered": 0, "read": 0, "deliveredPeerIds": [],
                         "readPeerIds": [], "recipientProfiles": [{"peerId": "abcd1234"}], "failedRecipients": [],
                         "failureReason": "", "queuedMedia": False, "deliveryState": "sending",
                         "attemptStartedAt": NOW}})
    button = "var b = records.m1.receiptButton; return [b.textContent, b.getAttribute('aria-busy')];"
    page.js("__fakeShell.setWindow({focused: true, visible: true});")
    assert page.js(button) == ["⋯", None]
    room_state_event(page, state("auto", communication={"status": "unavailable", "paths": {}}))
    assert shown(page, "chatReconnect") and not shown(page, "listReconnect")
    assert page.text("chatReconnect") == "正在重连…"
    assert page.js(button) == ["", "true"]
    page.js("__fakeShell.setWindow({focused: false});")
    settle(page)
    assert not shown(page, "chatReconnect")
    assert page.js(button) == ["⋯", None]
    page.js("__fakeShell.setWindow({focused: true});")
    settle(page)
    assert shown(page, "chatReconnect")
    page.js("document.getElementById('chatReconnect').click();" + YIELD)
    assert page.js("return document.getElementById('chatReconnect').disabled;") is True
    held = page.js("return __fakeShell.calls().filter(function (c) { return c.channel === 'network-recover'; })"
                   ".map(function (c) { return [c.seq, c.state]; });")
    assert len(held) == 1 and held[0][1] == "held"
    page.js("__fakeShell.resolve(arguments[0], {ok: true});", held[0][0])
    settle(page)
    assert page.js("return document.getElementById('chatReconnect').disabled;") is False
    # Presence or a failed control check alone never counts.
    room_state_event(page, state("auto", communication={"status": "available", "paths": {}}))
    assert not shown(page, "chatReconnect")


def test_help_lists_show_only_while_alone(page):
    open_room(page, mode="lan")
    assert shown(page, "connectionHelp")
    assert page.js("return Array.from(document.querySelectorAll('#connectionHelp li')).map(function (l) {"
                   " return l.textContent; });")[0] == "两边需要在 Mac App 中加入同一个完整的 Room Code。"
    room_state_event(page, state("lan", securePeers=["bob-member-000002"], transportPeers=["bob-member-000002"]))
    assert not shown(page, "connectionHelp")
    assert page.text("networkText") == "内网连接 · 消息不经服务器"
    assert page.text("connectionSecure") == "已连接 1 位成员"


def test_a_failed_rediscovery_toasts_and_limits_the_pill(page):
    open_room(page, mode="lan", rules=[rule("room-retry-discovery", error="discovery failed")])
    page.clock.tick(6000)
    assert page.text("networkText") == "仅你在线"
    press(page, "retryDiscoveryBtn")
    assert toast(page) == "连接未成功，请稍后再次尝试"
    assert page.text("networkText") == "连接受限 · 查看原因"
    assert page.text("connectionError") == "连接遇到问题，请重新发现或退出后再次加入。"
    # A discovery state without an error forgets it.
    room_state_event(page, state("lan", discovery={"status": "connecting"}))
    assert page.text("networkText") == "正在建立安全连接"
    # Nothing of the connection outlives the session.
    page.js("clearSession();")
    settle(page)
    page.clock.tick(300)
    assert [page.text("networkText"), page.text("connectionSummary"), page.text("connectionSecure")] == \
        ["未连接", "加入房间后查看连接状态。", "—"]
    assert page.js("return [connection.discovery, connection.networkError];") == [None, False]


def test_the_search_window_on_the_clock(page):
    open_room(page, mode="lan")
    assert page.js("return document.getElementById('networkPill').title;") == "正在发现同 Room 成员…"
    page.clock.tick(4000)
    assert page.text("networkText") == "正在连接"
    page.clock.tick(1500)
    assert page.text("networkText") == "仅你在线"
    assert page.js("return document.getElementById('networkPill').title;") == "仅你 · 未发现同网成员"


@pytest.mark.parametrize("answer, text", [({"ok": True}, "已复制"), ({"error": "no clipboard"}, "复制失败，请重试")])
def test_the_copy_button_returns_after_two_and_a_half_seconds(page, answer, text):
    open_room(page, rules=[dict({"command": "legacy", "channel": "room-diagnostics-copy"}, **answer)])
    press(page, "copyConnectionBtn")
    assert page.text("copyConnectionBtn") == text
    page.clock.tick(2400)
    assert page.text("copyConnectionBtn") == text
    page.clock.tick(200)
    assert page.text("copyConnectionBtn") == "复制诊断信息"


def test_the_online_event_rediscovers_and_recovers(page):
    open_room(page, rules=[rule("room-retry-discovery", error="x"), rule("network-recover", error="y")])
    page.js("window.dispatchEvent(new Event('online'));")
    settle(page)
    assert len(channels(page, "room-retry-discovery")) == 1
    assert len(channels(page, "network-recover")) == 1
    assert toast(page) == ""


def test_nearby_joining_only_where_nearby_members_may_be(page):
    open_room(page, mode="offline", rules=[rule("room-retry-discovery", state("offline", discovery={
        "status": "discovering", "discoveryOpen": True, "discoveryUntil": NOW + 60000}))])
    page.js("await openNearbyJoining();")
    settle(page)
    assert toast(page) == "附近加入已开放 60 秒，请让对方现在加入"
    assert page.text("nearbyJoinBtn") == "附近加入已开放"
    assert page.text("networkText") == "正在连接"
    assert page.js("return document.getElementById('networkPill').title;") == "正在寻找附近成员 · 60s"


def test_the_diagnostics_opener_failure(page):
    open_room(page, rules=[rule("diagnostics-open", error="no window")])
    press(page, "openDiagnosticBtn")
    assert toast(page) == "暂时无法打开诊断窗口"


def test_room_status_rows_carry_the_bridge_views(page):
    """The table's rows that name a view vector hold the discovery the bridge's room-status-view answers."""
    table = json.loads((WEB_TESTS / "tables" / "room-status.json").read_text())
    named = [case for case in table["cases"] if "viewVector" in case]
    assert len(named) >= 3
    for case in named:
        assert case["args"][0]["discovery"] == VIEWS[case["viewVector"]]["answer"]["ok"]["discovery"], case["name"]


@pytest.mark.parametrize("mode", ["auto", "internet", "offline", "lan"])
def test_the_network_view_in_each_mode(page, mode):
    fields = {"auto": dict(discovery={"status": "connecting", "relayConnected": True, "routes": [],
                                      "transports": {"internet": {"status": "connected", "transportPeers": []},
                                                     "lan": {"status": "discovering"}}}),
              "internet": dict(discovery={"status": "recovering", "outageMs": 61000, "failedAttempts": 4,
                                          "endpoint": RELAY, "lastError": {"code": "ECONNRESET"}}),
              "offline": dict(discovery={"status": "discovering", "discoveryOpen": True, "nativeReady": True,
                                         "discoveryUntil": NOW + 42000}),
              "lan": dict(discovery={"status": "discovering", "interfaceCount": 2, "announcementsSent": 3,
                                     "lastError": {"code": "EPERM"}})}[mode]
    open_room(page, mode=mode, room_state=state(mode, **fields))
    page.js("morvelSidePanel.open('room'); document.querySelector('.connectionReminders').open = true;")
    settle(page)
    press(page, "networkPill")
    assert page.js("return document.getElementById('connectionOverlay').classList.contains('show');") is True
    assert page.js("return document.activeElement.id;") == "closeConnectionBtn"
    assert page.text("connectionTitle") == "连接详情"
    assert page.text("connectionRoomTag") == "Rm7c-2QvK-x0aZ"
    expected = {"auto": ["公网已连接 · 等待同房间成员", "本机已连上公网服务，但当前房间没有其他在线设备。请双方核对上方房间标识、模式和版本。"],
                "internet": ["服务暂不可用 · 未送达消息已保留，恢复后自动补发",
                             "公网连接未成功或已中断，正在尝试恢复。请检查互联网连接及 Room Code 中的服务地址是否可用。（ECONNRESET）"],
                "offline": ["正在寻找附近成员 · 42s", ""],
                "lan": ["正在发现同 Room 成员…", "系统或网络策略拒绝了局域网访问，请检查本地网络权限与 VPN 设置。（EPERM）"]}[mode]
    assert [page.text("connectionSummary"), page.text("connectionError")] == expected
    assert shown(page, "autoPathRows") == (mode == "auto")
    if mode == "auto":
        assert page.text("relayPathState") == "已连接服务，发现 0 位成员"
        assert page.text("offlinePathState") == "此设备未启用"
    snap(page, "network-" + mode)
    page.keys("\ue00c")  # Escape
    settle(page)
    assert page.js("return document.getElementById('connectionOverlay').classList.contains('show');") is False
    assert page.js("return document.getElementById('connectionOverlay').contains(document.activeElement);") is False


# --- the transparency view and the device checks ---


def test_the_inspector_is_refused_without_a_room(page):
    start(page, [])
    assert page.js("return openInspector('trust', null);") is False
    assert page.js("return openInspector('network', null);") is False


@needs_tool
def test_the_transparency_view_repaints_only_when_asked(page):
    events = records()
    internet = [e for e in events.values() if e["mode"] == "internet"]
    first = {"events": internet[:4], "serverBytes": 456}
    open_room(page, mode="internet", rules=[rule("room-transparency", first)])
    assert page.js("return openInspector('trust', document.getElementById('serverInfoBtn'));") is True
    settle(page)
    page.wait("document.querySelectorAll('#trustEvents .transportCard').length === 4")
    cards = page.js("return Array.from(document.querySelectorAll('#trustEvents .transportCard')).map(function (c) {"
                    " return [c.getAttribute('data-event-id'), c.open]; });")
    # Newest first; the first card of the first paint is open.
    assert cards == [["event-3", True], ["event-2", False], ["event-1", False], ["event-0", False]]
    assert page.text("trustRoute") == "聊天内容先在你的电脑里加密，再发往云端。"
    assert page.text("serverEntryHint") == "查看实际密文"
    receipts = page.js("return Array.from(document.querySelectorAll('#trustEvents .transportReceipt')).map("
                       "function (p) { return p.textContent; });")
    assert receipts[2] == "服务端接收回报已核对"
    bodies = page.js("return Array.from(document.querySelectorAll('#trustBodies .transportBody')).map("
                     "function (b) { return b.querySelector('.transportBodyTitle').textContent; });")
    assert bodies == ["最近发往云端的正文", "最近从云端收到的正文"]
    # The user opens a card; a new snapshot while the view is open only marks the refresh button.
    page.js("var c = document.querySelector('#trustEvents .transportCard[data-event-id=\"event-1\"]');"
            " c.open = true; c.dispatchEvent(new Event('toggle'));")
    page.js("__fakeShell.session('room-transparency', arguments[0]);" + YIELD * 3,
            {"events": internet, "serverBytes": 999})
    settle(page)
    assert page.text("refreshTrustBtn") == "有更新 · 刷新"
    assert page.js("return document.querySelectorAll('#trustEvents .transportCard').length;") == 4
    page.shell.answerFirst([rule("room-transparency", {"events": internet, "serverBytes": 999})])
    press(page, "refreshTrustBtn")
    assert page.text("refreshTrustBtn") == "刷新记录"
    assert page.js("return document.querySelectorAll('#trustEvents .transportCard').length;") == len(internet)
    assert page.js("return document.querySelector('#trustEvents .transportCard[data-event-id=\"event-1\"]').open;")
    snap(page, "transparency-cards")
    # The filters and their empty texts.
    page.js("var f = document.getElementById('trustFilter'); f.value = 'cipher';"
            " f.dispatchEvent(new Event('change'));")
    cipher_cards = page.js("return document.querySelectorAll('#trustEvents .transportCard').length;")
    assert 0 < cipher_cards < len(internet)
    page.shell.answerFirst([rule("room-transparency", {"events": [events["relay join"]], "serverBytes": 10})])
    press(page, "refreshTrustBtn")
    assert page.text("trustEvents") == "最近记录中没有聊天密文，连接和查询请求可在“全部记录”查看。"
    page.shell.answerFirst([rule("room-transparency", {"events": [events["relay send"]], "serverBytes": 10})])
    page.js("var f = document.getElementById('trustFilter'); f.value = 'control';"
            " f.dispatchEvent(new Event('change'));")
    press(page, "refreshTrustBtn")
    assert page.text("trustEvents") == "最近记录中没有连接或查询请求。"
    page.shell.answerFirst([rule("room-transparency", {"events": [events["lan packet"]], "serverBytes": 0})])
    press(page, "refreshTrustBtn")
    assert page.text("trustEvents") == "当前聊天未经过Ro Kalmet服务端。"
    page.shell.answerFirst([rule("room-transparency", {"events": [], "serverBytes": 0})])
    press(page, "refreshTrustBtn")
    assert page.text("trustEvents") == "还没有传输记录。发生公网通信后会显示实际数据。"


@needs_tool
def test_three_cipher_texts_in_the_body_box(page):
    events = records()
    open_room(page, mode="internet",
              rules=[rule("room-transparency", {"events": [events["mailbox list of three"]], "serverBytes": 0})])
    assert page.js("return openInspector('trust', document.getElementById('serverInfoBtn'));") is True
    settle(page)
    page.wait("document.querySelectorAll('#trustBodies .transportCipher').length === 2")
    assert page.js("return document.querySelectorAll('#trustBodies .transportBody')[1]"
                   ".querySelector('.transportNote').textContent;") == "本条有 3 份密文，展开字段查看。"
    assert page.js("return document.querySelectorAll('#trustBodies .transportBody')[0].textContent;") \
        .endswith("暂无聊天密文记录")


# What MorvelTransportFields makes of every fixture record (and of the value texts): the same in the engine as
# under node, whose tables (transport_fields.test.mjs) hold what it must be.
EXPLAIN = """
var T = MorvelTransportFields, events = arguments[0], all = Object.keys(events).map(function (k) { return events[k]; });
var out = {};
Object.keys(events).forEach(function (name) {
  var e = events[name];
  out[name] = {describe: T.describe(e), fields: T.fields(e), ciphers: T.ciphers(e), receipt: T.receiptStatus(e, all)};
});
out.values = [["observedAt", 1767225600000], ["wireBytes", 1234567], ["mode", "lan"], ["truncated", true],
  ["expiresAt", 0], ["ids", []], ["receipt", {a: 1}], ["ok", false], ["byteScope",
  "application-frame-excludes-network-overhead"]].map(function (p) { return T.valueText(p[0], p[1]); });
return JSON.parse(JSON.stringify(out));"""


def node_explains(events):
    script = ("import { loadScripts } from %s; const context = loadScripts(['transport-fields.js']);"
              " const run = new Function('MorvelTransportFields', 'arguments', %s);"
              " console.log(JSON.stringify(run(context.MorvelTransportFields, [JSON.parse(process.argv[1])])));"
              % (json.dumps(str(WEB_TESTS / "unit" / "load.mjs")),
                 json.dumps(EXPLAIN)))
    run = subprocess.run(["/usr/bin/node", "--input-type=module", "-e", script, json.dumps(events)],
                         capture_output=True, text=True, timeout=60, check=True,
                         env=dict(os.environ, TZ="Asia/Shanghai"))
    return json.loads(run.stdout)


@needs_tool
def test_the_field_explanations_in_the_engine_match_node(page):
    events = records()
    page.open("__harness__/table.html", ready=False)
    page.js("""await new Promise(function (resolve, reject) {
        var script = document.createElement("script"); script.src = "/transport-fields.js";
        script.onload = resolve; script.onerror = reject; document.head.appendChild(script); });""")
    engine = page.js(EXPLAIN, events)
    assert engine == node_explains(events)
    assert engine["mailbox list of three"]["describe"]["kind"] == "传输密文"
    assert engine["values"][0] == "2026/01/01 08:00:00（1767225600000）"


IDENTITY = VIEWS["identity with the device seed, one member verified"]["answer"]["ok"]


def test_device_identities_confirm_and_reload(page):
    open_room(page, rules=[rule("room-identity", IDENTITY), rule("room-identity-confirm", error="changed")])
    assert page.js("return openInspector('network', null);") is True
    press(page, "identityRefreshBtn")
    cards = page.js("return Array.from(document.querySelectorAll('#identityList .identityCard')).map(function (c) {"
                    " var b = c.querySelector('button'); return [c.querySelector('.identityName').textContent,"
                    " c.querySelector('.identityCode').textContent, b ? [b.textContent, b.disabled] : null]; });")
    by_name = {card[0]: card for card in cards}
    assert by_name["B"][2] == ["已核对设备", True]
    assert by_name["C"][1] == "对方未提供可核对的设备身份"
    assert by_name["C"][2] == ["本机身份不可用", True]
    assert cards[0][0] == "匿名成员"
    page.js("var card = document.querySelector('#connectionOverlay .dialogCard'); card.scrollTop = card.scrollHeight;")
    snap(page, "identities")
    unverified = dict(IDENTITY, peers=[dict(IDENTITY["peers"][1], verified=False)])
    page.shell.answerFirst([rule("room-identity", unverified)])
    press(page, "identityRefreshBtn")
    assert page.js("return document.querySelector('#identityList button').textContent;") == "我已与对方核对一致"
    before = len(channels(page, "room-identity"))
    press(page, "identityRefreshBtn")
    page.js("document.querySelector('#identityList button').click();")
    settle(page)
    assert channels(page, "room-identity-confirm")[0]["peerId"] == IDENTITY["peers"][1]["peerId"]
    assert channels(page, "room-identity-confirm")[0]["fingerprint"] == IDENTITY["peers"][1]["identity"]["fingerprint"]
    assert len(channels(page, "room-identity")) == before + 2
    assert toast(page) == "设备身份已变化，请重新核对"


def test_device_identity_failures_and_nobody(page):
    open_room(page, rules=[rule("room-identity", error="x")])
    press(page, "identityRefreshBtn")
    assert toast(page) == "暂时无法读取设备身份"
    page.shell.answerFirst([rule("room-identity", dict(IDENTITY, peers=[]))])
    press(page, "identityRefreshBtn")
    assert page.text("identityList") == "等待其他成员加入后核对。"


def test_the_local_round_trip(page):
    open_room(page, mode="lan", rules=[rule("room-verify-local", {"peerCount": 2, "roundTripMs": 35})])
    press(page, "verifyLocalBtn")
    assert page.text("verifyLocalResult") == \
        "已验证 2 位成员通过本地连接完成往返（35 ms）。互联网是否断开需由你确认，本程序没有据此推断。"
    page.shell.answerFirst([rule("room-verify-local", error="没有成员回应")])
    press(page, "verifyLocalBtn")
    assert page.text("verifyLocalResult") == "没有成员回应"


def test_the_tabs_by_keyboard_and_the_docked_transparency_view(page):
    open_room(page, mode="internet", rules=[rule("room-transparency", {"events": [], "serverBytes": 0})])
    assert page.js("return openInspector('network', null);") is True
    settle(page)
    page.js("document.getElementById('panelNetworkBtn').focus();")
    page.keys("\ue012")  # ArrowLeft: the transparency view, docked in the side panel
    settle(page)
    assert page.js("return [morvelSidePanel.active,"
                   " document.getElementById('connectionOverlay').classList.contains('show')];") == ["trust", False]
    assert page.text("serverEntryHint") == "尚无传输记录"
    # Opening it again closes it.
    press(page, "serverInfoBtn")
    assert page.js("return morvelSidePanel.active;") == ""


# --- the real program: two programs in one internet room against the publisher double ---

CONNECTION_STATE = """return {pill: document.getElementById("networkPill").title,
    text: document.getElementById("networkText").textContent,
    events: inspector.snapshot.events.filter(function (e) { return e.mode === "internet"; }).map(function (e) {
      return [e.direction, e.envelope && (e.envelope.type || e.envelope.action) || ""]; })};"""


def test_two_programs_in_an_internet_room_show_the_relay(request, display, bus):
    with two_programs(request, display, bus) as (a, b):
        meet_in_one_room(a, b)
        for program in (a, b):
            state = program_until(program, lambda s: s["pill"] == "加密中转 · 2 人", "two online", CONNECTION_STATE)
            assert state["text"] == "服务器中转 · 端到端加密"
        # The transparency view lists the relay frames this device sent and received.
        a.eval("""openInspector("trust", document.getElementById("serverInfoBtn")); return true;""")
        program_until(a, lambda s: ["outgoing", "join"] in s["events"] and
                      any(e[0] == "incoming" for e in s["events"]), "relay frames", CONNECTION_STATE)
        assert a.eval("return document.querySelectorAll('#trustEvents .transportCard').length;") > 0
        a.screenshot("main", "relay-frames")
