"""The open room's session in the engine: entering, clearing, leaving, the room list and its unread badges,
expiry on the fake clock, notification navigation, resuming and the landing, and the sidebar; played from
native answers of the program's shapes with the clock at a fixed instant in Asia/Shanghai."""
import base64
import contextlib
import json
import time

import pytest

from conftest import WEB_TESTS, Program, programs_built

NOW = 1767225600000
OWNER = "rL4oqVnSKdQYU1cR4m0IwtkoTO97QEhs1cK6XGJ-PVs"
SECRETS = ["PNFVUYLAsiyP69De20yqaFrQOi1LCoEDXsA_P-gbDfk", "QNFVUYLAsiyP69De20yqaFrQOi1LCoEDXsA_P-gbDfk",
           "RNFVUYLAsiyP69De20yqaFrQOi1LCoEDXsA_P-gbDfk"]
RELAY = "wss://relay.example.invalid"
READY = json.loads((WEB_TESTS / "tables" / "ready.json").read_text())
ALL_MODES = {"offline": {"available": True}, "lan": {"available": True}, "internet": {"available": True},
             "auto": {"available": True, "relayUrl": RELAY}}
YIELD = "await new Promise(function (r) { var c = new MessageChannel(); c.port1.onmessage = function () { r(); };" \
        " c.port2.postMessage(null); });"
PEER = "c2VsZi1wZWVyLWlkLTAwMDE"
LOCKED = "Ro Kalmet已锁定，请点击“芝麻开门”"


def v5(secret=0, **changes):
    fields = {"v": 5, "mode": "auto", "retention": "room", "expiresAt": 0, "relayUrl": RELAY,
              "ownerPublicKey": OWNER, "secret": SECRETS[secret]}
    fields.update(changes)
    body = json.dumps(fields, separators=(",", ":")).encode()
    return "HM5-" + base64.urlsafe_b64encode(body).decode().rstrip("=")


def rule(channel, ok=None, **extra):
    made = {"command": "legacy", "channel": channel}
    if "error" not in extra and "hold" not in extra:
        made["ok"] = ok
    made.update(extra)
    return made


def started(room="room-a", **changes):
    """A "room-start" answer as the program gives it: the room's state, profiles, ids and first page."""
    answer = {"status": "connected", "retention": "room", "roomName": "", "roomAvatar": "", "active": True,
              "mode": "auto", "peerId": PEER, "roomTag": room, "securePeers": [], "transportPeers": [],
              "version": 5, "day": "", "relayUrl": RELAY, "expiresAt": 0, "alias": "甲", "avatarImage": "",
              "avatarIndex": 3, "profiles": [], "savedRoomId": room, "textDisplay": "hover",
              "initialHistory": {"messages": [], "before": None, "hasMore": False}, "knownPeerIds": []}
    answer.update(changes)
    return answer


def item(room_id, name="", **changes):
    """A "saved-rooms" item as the program lists it."""
    made = {"id": room_id, "name": name, "alias": "甲", "unread": 0, "retention": "room", "expiresAt": None,
            "mode": "auto", "roomAvatar": "", "roomAvatarMembers": []}
    made.update(changes)
    return made


def locked_item(room_id):
    return {"id": room_id, "name": "本机记录待解锁", "unavailable": True, "retention": "room", "unread": 0}


SESSION_ANSWERS = [rule("room-state", started()), rule("room-profiles", []), rule("get-window-active", True),
                   rule("room-notification-status", {"authorized": True}), rule("room-mark-all-read", True),
                   rule("room-history-page", {"messages": [], "before": None, "hasMore": False})]


def start(page, rules, size=(1280, 800)):
    page.open(ready=False, clock=NOW, size=size)
    page.shell.answer([rule("room-modes", ALL_MODES)] + rules + SESSION_ANSWERS + READY)
    page.js("await window.__nativeReady;" + YIELD * 5)
    settle(page)


def settle(page):
    page.wait("__fakeShell.calls().every(function (c) { return c.state !== 'pending'; })")
    page.js(YIELD * 5)


def channels(page, name):
    return page.js("var name = arguments[0];"
                   "return __fakeShell.calls().filter(function (c) { return c.channel === name; })"
                   ".map(function (c) { return c.arg; });", name)


def names_since(page, seq):
    return page.js("var since = arguments[0];"
                   "return __fakeShell.calls().filter(function (c) { return c.seq > since; })"
                   ".map(function (c) { return c.channel || c.command; });", seq)


def last_seq(page):
    return page.js("var c = __fakeShell.calls(); return c.length ? c[c.length - 1].seq : 0;")


def enter(page, code, alias="甲"):
    """enterRoom's outcome: {ok: value} or {error: text}."""
    outcome = page.js("try { return {ok: await enterRoom({roomCode: arguments[0], alias: arguments[1],"
                      " avatarIndex: 3})}; } catch (e) { return {error: e.message}; }", code, alias)
    settle(page)
    return outcome


def open_room(page):
    """The page with room-a open (its code v5())."""
    start(page, [rule("room-start", started())])
    assert enter(page, v5()) == {"ok": True}


def begin_entry(page, code):
    page.js("window.__entry = enterRoom({roomCode: arguments[0], alias: '甲', avatarIndex: 3}).then("
            "function (v) { return {ok: v === undefined ? null : v}; }, function (e) { return {error: e.message}; });",
            code)
    page.wait("__fakeShell.calls().some(function (c) { return c.channel === 'room-start' && c.state === 'held'; })")


def release_start(page, answer):
    page.js("var held = __fakeShell.calls().filter(function (c) { return c.channel === 'room-start' &&"
            " c.state === 'held'; })[0]; __fakeShell.resolve(held.seq, {ok: arguments[0]});", answer)
    outcome = page.js("return await window.__entry;")
    settle(page)
    return outcome


def row_texts(page):
    return page.js("""return Array.from(document.querySelectorAll("#savedRoomsSidebar .roomRow")).map(function (r) {
        return [r.dataset.roomId, r.querySelector(".roomItemName").textContent,
                r.querySelector(".roomItemMeta").textContent]; });""")


def snap(page, name):
    """A screenshot once the engine painted what the test just changed (it paints on its own real clock)."""
    time.sleep(0.4)
    page.screenshot(name)


def press(page, element_id):
    page.js("document.getElementById(arguments[0]).click();", element_id)
    settle(page)


def confirm(page, accept):
    page.wait('document.getElementById("actionConfirm").classList.contains("show")')
    title = page.text("actionTitle")
    press(page, "actionAccept" if accept else "actionCancel")
    return title


def toast(page):
    return page.js('var t = document.getElementById("toast"); return t.hidden ? "" : t.textContent;')


def system_lines(page):
    return page.js('return Array.from(document.querySelectorAll("#chat .systemLine")).map(function (l) {'
                   ' return l.textContent; });')


def test_a_plain_entry_calls_the_program_in_order(page):
    start(page, [rule("room-start", started())])
    seq = last_seq(page)
    assert enter(page, v5(), alias="  甲  ") == {"ok": True}
    asked = [n for n in names_since(page, seq) if n in (
        "privacy_lock_state", "room-start", "room-history-page", "room-state", "room-profiles", "get-window-active",
        "room-notification-status")]
    assert asked == ["privacy_lock_state", "room-start", "room-state", "room-profiles", "get-window-active",
                     "room-notification-status"]
    sent = channels(page, "room-start")[-1]
    assert (sent["roomCode"], sent["alias"], sent["avatarIndex"], sent["mode"]) == (v5(), "甲", 3, "auto")
    assert not page.shown("codeGate")
    assert page.js("return [roomSession.ready, roomSession.entering, activeRoomCode() === arguments[0]];", v5()) == \
        [True, False, True]
    assert row_texts(page) == [["room-a", "私密房间", "正在聊天"]]
    assert page.text("midnightPill") == "不自动失效"
    snap(page, "open-room")


def test_a_second_entry_while_one_runs_is_refused(page):
    start(page, [rule("room-start", hold=True)])
    begin_entry(page, v5())
    assert enter(page, v5(1)) == {"error": "正在加入房间，请稍候"}
    assert len(channels(page, "room-start")) == 1
    assert release_start(page, started()) == {"ok": True}
    assert page.js("return roomSession.ready && activeRoomCode() === arguments[0];", v5())


def test_entry_failures(page):
    cases = [
        (started(mode="lan"), "房间模式不匹配"),
        (started(peerId=""), "无法建立匿名身份"),
    ]
    start(page, [rule("room-start", answer, times=1) for answer, _ in cases])
    for answer, text in cases:
        seq = last_seq(page)
        assert enter(page, v5()) == {"error": text}
        assert "room-stop" in names_since(page, seq), text
        assert page.js("return [roomSession.ready, roomSession.entering, activeRoomCode()];") == [False, False, ""]
        assert page.shown("codeGate")


def test_a_locked_page_enters_nothing(page):
    start(page, [])
    for lock in [{"command": "privacy_lock_state", "ok": {"locked": True}},
                 {"command": "privacy_lock_state", "error": "钥匙串不可用"}]:
        page.shell.answerFirst([dict(lock, times=1)])
        assert enter(page, v5()) == {"error": LOCKED}
    assert channels(page, "room-start") == []


def test_a_cleared_session_drops_the_late_answer(page):
    start(page, [rule("room-start", hold=True)])
    begin_entry(page, v5())
    page.js("clearSession();")
    assert release_start(page, started()) == {"ok": None}
    assert page.js("return [roomSession.ready, activeRoomCode(), document.getElementById('roomTopbar').hidden];") == \
        [False, "", True]
    assert toast(page) == ""
    assert row_texts(page) == []


def test_an_answer_for_an_expired_room(page):
    code = v5(retention="burn", expiresAt=NOW + 3600000)
    start(page, [rule("room-start", hold=True)])
    begin_entry(page, code)
    page.js("__fakeClock.setWall(arguments[0]);", NOW + 3600000)
    assert release_start(page, started(retention="burn")) == {"error": "Room Code 已过期"}
    assert system_lines(page) == ["Room 已到期 · 房间、密钥和内容已失效"]
    assert page.shown("codeGate") and page.js('return document.getElementById("joinTab").ariaSelected;') == "true"


def test_leaving_and_entering_again(page):
    start(page, [rule("room-start", started()), rule("room-leave", error="", times=1), rule("room-leave", True),
                 rule("saved-rooms", [item("room-a", "周末")])])
    assert enter(page, v5()) == {"ok": True}
    # A failure keeps the room.
    press(page, "leaveBtn")
    assert confirm(page, True) == "离开这个房间？"
    settle(page)
    assert toast(page) == "离开失败，请重试"
    assert page.js("return roomSession.ready;") is True
    # Accepted.
    press(page, "leaveBtn")
    assert page.text("actionDescription") == \
        "房间将从列表移除并停止后台接收，已有本机保存消息保留。草稿将清除，可通过原邀请重新加入。"
    confirm(page, True)
    settle(page)
    assert len(channels(page, "room-leave")) == 2
    assert page.js('return JSON.parse(localStorage.getItem("morvel.departedRooms"));') == ["room-a"]
    assert system_lines(page) == ["你已离开房间，其他成员不受影响"]
    assert toast(page) == "已离开房间；可通过邀请重新加入"
    assert page.shown("codeGate") and row_texts(page) == []
    snap(page, "left")
    # Entering it again through its invitation takes it off the set: its row is back.
    assert enter(page, v5()) == {"ok": True}
    assert page.js('return JSON.parse(localStorage.getItem("morvel.departedRooms"));') == []
    assert row_texts(page) == [["room-a", "周末", "正在聊天"]]


def test_declining_a_switch_keeps_the_draft_and_the_room(page):
    open_room(page)
    page.js('document.getElementById("messageInput").value = "还没发出去";')
    press(page, "newRoomBtn")
    assert confirm(page, False) == "切换房间？"
    assert page.js('return [document.getElementById("messageInput").value, roomSession.ready];') == ["还没发出去", True]
    assert not page.shown("codeGate")
    # With a blank draft the gate opens at once, on its create tab, the room in the background.
    page.js('document.getElementById("messageInput").value = "  ";')
    press(page, "newRoomBtn")
    assert page.shown("codeGate") and page.js("return roomSession.ready;") is False
    assert system_lines(page) == ["选择左侧房间继续聊天 · 其他房间在后台接收"]


def held_calls(page, channel):
    return page.js("var name = arguments[0]; return __fakeShell.calls().filter(function (c) {"
                   " return c.channel === name && c.state === 'held'; }).map(function (c) { return c.seq; });",
                   channel)


def test_the_newer_list_read_wins(page):
    page.open(ready=False, clock=NOW, size=(1280, 800))
    page.shell.answer([rule("room-modes", ALL_MODES), rule("saved-rooms", hold=True)] + READY)
    page.js("await window.__nativeReady;" + YIELD * 5)
    page.js("window.__first = refreshSavedRooms(); window.__second = refreshSavedRooms();")
    page.wait("__fakeShell.calls().filter(function (c) { return c.channel === 'saved-rooms'; }).length === 3")
    landing, first, second = held_calls(page, "saved-rooms")
    page.shell.resolve(second, {"ok": [item("new", "新的")]})
    page.shell.resolve(first, {"ok": [item("old", "旧的")]})
    page.shell.resolve(landing, {"ok": [item("older", "更旧")]})
    assert page.js("return [await window.__first, await window.__second];") == [True, True]
    settle(page)
    assert row_texts(page) == [["new", "新的", "点击进入"]]


def test_the_list_keeps_its_rows(page):
    start(page, [rule("saved-rooms", [item("a", "一"), item("b", "二"), locked_item("c"), locked_item("d")],
                      times=2),
                 rule("saved-rooms", error="存储忙", times=1)])
    assert row_texts(page) == [["a", "一", "点击进入"], ["b", "二", "点击进入"]]
    assert page.js('return document.querySelector(".roomListNotice").textContent;') == \
        "2 个旧房间无法读取，原记录已保留并移出常用列表，不影响创建、加入和聊天。"
    assert page.js('return document.querySelector(".roomListHeading").textContent;') == "房间列表 · 2"
    # Unchanged: the same row elements.
    page.js('window.__row = document.querySelector("#savedRoomsSidebar .roomRow");')
    assert page.js("return await refreshSavedRooms();") is True
    assert page.js('return window.__row === document.querySelector("#savedRoomsSidebar .roomRow");') is True
    # A failing read keeps the rows and says so.
    assert page.js("return await refreshSavedRooms();") is False
    assert toast(page) == "暂时无法读取本机房间，原记录已保留"
    assert row_texts(page) == [["a", "一", "点击进入"], ["b", "二", "点击进入"]]
    snap(page, "room-list")


def test_a_locked_room_opens_the_record_lock_dialog(page):
    start(page, [rule("saved-rooms", [locked_item("c")]),
                 rule("saved-room-unlock-retry", {}, times=1),
                 rule("saved-room-unlock-retry", {"roomCode": v5(), "alias": "甲"}),
                 rule("room-start", started("c"))])
    page.js("__fakeShell.native('saved-room-open', {id: 'c'});")
    page.wait('document.getElementById("recordLockOverlay").classList.contains("show")')
    assert page.text("recordLockStatus") == "这个房间的本机记录尚未解锁。请完成系统钥匙串授权，再点击重试。"
    snap(page, "record-lock")
    press(page, "recordLockRetry")
    assert page.text("recordLockStatus") == "本机记录尚未解锁，请重试。"
    press(page, "recordLockRetry")
    page.wait("roomSession.ready")
    assert channels(page, "saved-room-unlock-retry") == ["c", "c"]
    assert not page.js('return document.getElementById("recordLockOverlay").classList.contains("show");')
    assert channels(page, "room-start")[-1]["roomCode"] == v5()


def test_the_protection_button_leaves_the_record_lock(page):
    start(page, [rule("saved-rooms", [locked_item("c")])])
    page.js("window.__picked = []; window.openProtectionPicker = function (m) { __picked.push(m);"
            " return Promise.resolve(); };")
    page.js("__fakeShell.native('saved-room-open', {id: 'c'});")
    page.wait('document.getElementById("recordLockOverlay").classList.contains("show")')
    press(page, "recordLockProtection")
    assert page.js("return __picked;") == ["basic"]
    assert not page.js('return document.getElementById("recordLockOverlay").classList.contains("show");')


def test_deleting_the_open_room(page):
    start(page, [rule("room-start", started()), rule("saved-room-delete", True),
                 rule("saved-rooms", [item("room-a", "周末")])])
    assert enter(page, v5()) == {"ok": True}
    page.js('document.querySelector("#savedRoomsSidebar .roomDelete").click();')
    assert page.js('return document.querySelector("#savedRoomsSidebar .roomDelete").getAttribute("aria-label");') \
        == "删除本机房间 周末"
    # The program lists the room no more once it is deleted.
    page.shell.answerFirst([rule("saved-rooms", [])])
    assert confirm(page, True) == "删除本机房间？"
    settle(page)
    assert channels(page, "saved-room-delete") == ["room-a"]
    assert page.js("return [roomSession.ready, activeRoomCode()];") == [False, ""]
    assert toast(page) == "已删除本机房间和消息"
    assert page.shown("codeGate")
    assert page.js('return document.querySelector("#savedRoomsSidebar").textContent;') == "创建或加入的房间会显示在这里。"


def unread(page, revision, rooms):
    page.js("__fakeShell.native('unread-state', {revision: arguments[0], total: 0, rooms: arguments[1]});",
            revision, rooms)
    settle(page)


UNREAD_VIEW = """var row = document.querySelector('#savedRoomsSidebar .roomRow[data-room-id="a"]');
var badge = row.querySelector(".roomUnread");
return [badge.hidden ? "" : badge.textContent, row.querySelector(".roomItem").getAttribute("aria-label"),
        document.getElementById("sidebarToggle").getAttribute("aria-label"),
        document.getElementById("sidebarToggle").title];"""


def test_unread_badges(page):
    start(page, [rule("saved-rooms", [item("a", "周末", unread=2), item("b", "工作")])])
    # Until the first state arrives the items' own counts show... and the program's first state is revision 0.
    unread(page, 5, [{"id": "a", "unread": 100}])
    assert page.js(UNREAD_VIEW) == ["99+", "周末，100 条未读消息", "收起侧边栏，所有房间共 100 条未读",
                                    "收起侧边栏，所有房间共 100 条未读 ⌘B"]
    snap(page, "unread")
    unread(page, 4, [{"id": "a", "unread": 1}])
    assert page.js(UNREAD_VIEW)[0] == "99+"
    unread(page, 6, [])
    assert page.js(UNREAD_VIEW) == ["", "周末", "收起侧边栏", "收起侧边栏 ⌘B"]


def test_a_burn_room_ends_at_its_deadline(page):
    code = v5(retention="burn", expiresAt=NOW + 60000)
    start(page, [rule("room-start", started(retention="burn"))])
    assert enter(page, code) == {"ok": True}
    assert page.text("midnightPill") == "00:01 后失效"
    for _ in range(59):
        page.js("await __fakeClock.tick(1000);")
    assert page.js("return roomSession.ready;") is True
    page.js("await __fakeClock.tick(1000);")
    settle(page)
    assert system_lines(page) == ["Room 已到期 · 房间、密钥和内容已失效"]
    assert toast(page) == "会话已到期清空"
    assert page.shown("codeGate") and page.js('return document.getElementById("joinTab").ariaSelected;') == "true"
    assert page.text("midnightPill") == "未加入房间"
    snap(page, "expired")


def test_room_expired_ends_the_room_at_once(page):
    open_room(page)
    page.js("__fakeShell.session('room-expired', null);")
    page.wait("!roomSession.ready")
    settle(page)
    assert system_lines(page) == ["Room 已到期 · 房间、密钥和内容已失效"]
    assert toast(page) == "会话已到期清空"


def test_a_notification_for_the_open_room_locates_its_message(page):
    open_room(page)
    page.js("__fakeShell.native('saved-room-open', {id: 'room-a', messageId: 'm-17'});")
    page.wait("__fakeShell.calls().some(function (c) { return c.channel === 'room-history-page'; })")
    settle(page)
    assert [a["around"] for a in channels(page, "room-history-page")] == ["m-17"]
    assert toast(page) == "这条消息已过期或不在本机记录中"


def test_resume_opens_the_last_room_first(page):
    start(page, [rule("saved-rooms", [item("a", "一"), item("b", "二")]), rule("saved-room-last", "b"),
                 rule("saved-room-code", {"roomCode": v5(1), "alias": "乙"}, match=None),
                 rule("room-start", started("b"))])
    assert page.js("return roomSession.landingRoute;") == "rooms"
    assert "选择一个房间" in page.text("chat")
    snap(page, "landing")
    press(page, "showRoomsBtn")
    page.wait("roomSession.ready")
    settle(page)
    assert channels(page, "saved-room-code") == ["b"]
    assert [a["roomCode"] for a in channels(page, "room-start")] == [v5(1)]
    assert row_texts(page) == [["a", "一", "点击进入"], ["b", "二", "正在聊天"]]


def test_resume_with_every_room_locked(page):
    start(page, [rule("saved-rooms", [locked_item("c"), locked_item("d")])])
    press(page, "showRoomsBtn")
    page.wait("roomSession.landingRoute === 'locked'")
    assert system_lines(page) == ["请先解锁本机记录，再继续聊天。"]
    assert channels(page, "room-start") == []


def test_no_rooms_lands_on_the_create_tab(page):
    start(page, [])
    assert page.shown("codeGate")
    assert page.js('return document.getElementById("createTab").ariaSelected;') == "true"


def test_the_sidebar_choice_is_kept(page):
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.keys import Keys
    start(page, [])
    assert page.js('return document.getElementById("app").dataset.sidebar;') == "open"
    ActionChains(page.driver).key_down(Keys.CONTROL).send_keys("b").key_up(Keys.CONTROL).perform()
    assert page.js('return [document.getElementById("app").dataset.sidebar, localStorage.getItem("morvel-sidebar")];') \
        == ["closed", "closed"]
    page.driver.refresh()
    page.shell.answer([rule("room-modes", ALL_MODES)] + READY)
    page.js("await window.__nativeReady;" + YIELD * 5)
    assert page.js('return document.getElementById("app").dataset.sidebar;') == "closed"


def test_a_narrow_window_covers_the_main_area_while_the_sidebar_is_open(page):
    start(page, [rule("saved-rooms", [item("a", "一")])], size=(800, 700))
    assert page.js('return document.getElementById("app").dataset.sidebar;') == "open"
    assert page.js('return [document.getElementById("mainArea").inert,'
                   ' document.getElementById("sidebarScrim").hidden];') == [True, False]
    snap(page, "narrow-sidebar")
    page.keys("\ue00c")  # Escape
    assert page.js('return [document.getElementById("app").dataset.sidebar,'
                   ' document.getElementById("mainArea").inert, localStorage.getItem("morvel-sidebar")];') == \
        ["closed", False, None]


def test_opening_the_sidebar_in_a_narrow_window_closes_the_side_panel_and_covers_messages(page):
    start(page, [rule("saved-rooms", [item("a", "一")])], size=(800, 700))
    page.keys("\ue00c")  # Escape: the sidebar closes
    page.shell.panelWindow({"width": 800, "monitorWidth": 2000})
    page.js("window.__concealed = 0; window.concealMessages = function () { __concealed += 1; };"
            "morvelSidePanel.open('settings');")
    page.wait('morvelSidePanel.active === "settings"')
    press(page, "sidebarToggle")
    assert page.js("return [document.getElementById('app').dataset.sidebar, morvelSidePanel.active,"
                   " __concealed > 0, document.getElementById('mainArea').inert];") == ["open", "", True, True]


def test_the_side_panels_own_widening_does_not_apply_the_width_rule(page):
    start(page, [])
    page.js("document.getElementById('app').setAttribute('data-side-panel-native-motion', '');")
    page.set_size(800, 700)
    page.js(YIELD * 3)
    assert page.js('return document.getElementById("app").dataset.sidebar;') == "open"
    page.js("document.getElementById('app').removeAttribute('data-side-panel-native-motion');")
    page.set_size(810, 700)
    page.wait('document.getElementById("app").dataset.sidebar === "closed"')


def test_a_resize_follows_the_width_only_without_a_stored_choice(page):
    start(page, [])
    sidebar = 'return document.getElementById("app").dataset.sidebar;'
    page.set_size(800, 700)
    page.wait('document.getElementById("app").dataset.sidebar === "closed"')
    page.set_size(1280, 800)
    page.wait('document.getElementById("app").dataset.sidebar === "open"')
    press(page, "sidebarToggle")
    assert page.js(sidebar) == "closed"
    page.set_size(1300, 800)
    page.js(YIELD * 3)
    assert page.js(sidebar) == "closed"


def test_unloading_stops_the_room_and_forgets_it(page):
    open_room(page)
    seq = last_seq(page)
    page.js('window.dispatchEvent(new PageTransitionEvent("pagehide"));')
    settle(page)
    assert "room-stop" in names_since(page, seq)
    assert page.js("return [activeRoomCode(), roomSession.ready];") == ["", False]


# --- the real program: two profiles against one publisher double, meeting through their gates ---

PROGRAM_LIMIT = 240.0  # seconds; two sanitized programs start and meet on a loaded 2-core machine
PROGRAM_STATE = """return {
    startup: document.getElementById("native-startup") !== null,
    offer: (function () { var b = document.querySelector("#native-startup .startupButton");
                          return b !== null && !b.hidden && !b.disabled; })(),
    modes: gate.capabilities !== null, ready: roomSession.ready, entering: roomSession.entering, admitting: gate.admitting,
    createError: document.getElementById("createError").textContent,
    joinError: document.getElementById("joinError").textContent,
    tag: roomSession.room === null ? "" : roomSession.room.roomTag,
    rows: Array.from(document.querySelectorAll("#savedRoomsSidebar .roomRow")).map(function (r) {
      return [r.dataset.roomId, r.querySelector(".roomItemMeta").textContent]; }),
    sidebar: document.getElementById("app").dataset.sidebar};"""


def program_until(program, done, what, script=PROGRAM_STATE):
    """The state `script` reads once `done` holds for it (at most PROGRAM_LIMIT seconds)."""
    deadline = time.monotonic() + PROGRAM_LIMIT
    while True:
        state = program.eval(script)
        if done(state):
            return state
        assert time.monotonic() < deadline, "%s: %s" % (what, state)
        time.sleep(0.25)


def meet_in_one_room(a, b, room_name=""):
    """A creates an internet room through its gate and B joins it by its code; A's state once created."""
    a.eval("""document.getElementById("modeInternetBtn").click();
        document.getElementById("createAliasInput").value = "甲";
        document.getElementById("createRoomNameInput").value = arguments_name;
        document.getElementById("generateBtn").click(); return true;""".replace("arguments_name", json.dumps(room_name)))
    created = program_until(a, lambda s: s["ready"] and not s["entering"] or
                            s["createError"] not in ("", "正在进入房间…"), "A creates")
    assert created["ready"], created
    code = a.eval("return activeRoomCode();")
    assert code.startswith("HM5-")
    a.eval('document.getElementById("closeInviteBtn").click(); return true;')
    b.eval("""document.getElementById("joinTab").click();
        document.getElementById("joinByCode").click();
        document.getElementById("joinAliasInput").value = "乙";
        var input = document.getElementById("codeInput");
        input.value = arguments_code; input.dispatchEvent(new Event("input"));
        document.getElementById("joinBtn").click(); return true;""".replace("arguments_code", json.dumps(code)))
    joined = program_until(b, lambda s: s["ready"] and not s["admitting"] or
                           s["joinError"] not in ("", "正在验证邀请并连接房间…"), "B joins")
    assert joined["ready"] and joined["joinError"] == "", joined
    assert joined["tag"] == created["tag"] != ""
    return created


@contextlib.contextmanager
def two_programs(request, display, bus):
    """Two programs past their start-up screens, the second on the first one's publisher double."""
    missing = programs_built()
    if missing:
        pytest.skip("not built: %s" % ", ".join(missing))
    a = Program(display, bus, request.node.name + "-a")
    try:
        b = Program(display, bus, request.node.name + "-b", services=a.services)
        try:
            past_startup(a)
            past_startup(b)
            yield a, b
        finally:
            b.stop()
    finally:
        a.stop()


def past_startup(program):
    """Takes the program through its start-up screen (the double offers an update: use it first, or enter
    without it once it is downloaded) to its gate."""
    program.op("window", label="main", action="resize", width=1280, height=800)
    deadline = time.monotonic() + PROGRAM_LIMIT
    while True:
        state = program.eval(PROGRAM_STATE)
        if not state["startup"] and state["modes"]:
            return state
        if state["offer"]:
            # Once the release is downloaded the button installs it; a development build is no bundle, so the
            # install fails and the screen offers to enter without it.
            program.eval('var later = document.getElementById("startupEnterLater");'
                         'if (later !== null && !later.hidden) later.click();'
                         'else document.querySelector("#native-startup .startupButton").click(); return true;')
        assert time.monotonic() < deadline, "start-up: %s" % state
        time.sleep(0.25)


def test_two_programs_meet_in_one_room_through_their_gates(request, display, bus):
    with two_programs(request, display, bus) as (a, b):
        created = meet_in_one_room(a, b, room_name="周末")
        # One room: the same tag on both sides, and both lists show it as the open room.
        for program in (a, b):
            state = program_until(program, lambda s: s["rows"] == [[created["tag"], "正在聊天"]], "the list")
            assert state["sidebar"] == "open"
        a.screenshot("main", "a")
        b.screenshot("main", "b")
