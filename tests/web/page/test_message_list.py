"""The message list in the engine: rows drawn from the vault's records, private reading (hover groups, scroll
reveal, automatic display, concealing), history pages and trimming, the read acknowledgement, the unread
notice, incoming messages, the text display preference, outside text and the viewer, driven through the
fake shell with the fake clock; and two real programs chatting with a concealed and a revealed row."""
import base64
import time

from test_gate import NOW, READY, YIELD, channels, settle
from test_room_session import PROGRAM_LIMIT, meet_in_one_room, two_programs
from test_vault import enter, legacy, own_view

ALICE = "alice0001"
BOB = "bobby0002"
MINUTE = 60000
# A 2 × 1 PNG made for these tests.
PNG = base64.b64encode(bytes.fromhex(
    "89504e470d0a1a0a0000000d4948445200000002000000010806000000f4227f8a0000000e49444154789c633068f8ff1f"
    "8401153b055d68b9a5090000000049454e44ae426082")).decode()


def incoming(message_id, sender=ALICE, order=None, **more):
    view = {"messageId": message_id, "from": sender, "text": "消息 " + message_id, "sentAt": NOW,
            "profile": {"alias": "成员" + sender[:3]}}
    if order is not None:
        view["arrivalOrder"] = order
    view.update(more)
    return view


def restore(page, views, **options):
    page.js("await restoreHistoryPage({messages: arguments[0], before: null, hasMore: false}, arguments[1]);",
            views, options)
    settle(page)


def rows(page):
    return page.js("""return Array.from(document.querySelectorAll("#chat .messageRow")).map(function (row) {
        return [row.dataset.messageId, row.classList.contains("revealed")]; });""")


def revealed(page):
    return [message_id for message_id, shown in rows(page) if shown]


def pointer(page, kind, message_id, related=None, y=None):
    """Dispatches pointer event `kind` of a mouse on the row of `message_id` (None: the list itself)."""
    page.js("""var target = arguments[1] === null ? document.getElementById("chat")
                 : document.querySelector('[data-message-id="' + arguments[1] + '"]');
        var related = arguments[2] === null ? null : arguments[2] === "chat" ? document.getElementById("chat")
                 : document.querySelector('[data-message-id="' + arguments[2] + '"]');
        var box = target.getBoundingClientRect();
        var y = arguments[3] === null ? box.top + box.height / 2 : arguments[3];
        target.dispatchEvent(new PointerEvent(arguments[0], {pointerType: "mouse", clientX: box.left + 40,
          clientY: y, relatedTarget: related, bubbles: arguments[0] === "pointermove"}));""",
            kind, message_id, related, y)


def scroll_to(page, top):
    """Scrolls the list and waits for the engine's own scroll event."""
    page.js("""var scroller = document.getElementById("chat").parentElement;
        var seen = new Promise(function (r) { scroller.addEventListener("scroll", r, {once: true}); });
        scroller.scrollTop = arguments[0];
        await seen;""", top)
    page.js(YIELD * 3)


def many(count, first_order=100, sender=ALICE, minute_step=0):
    return [incoming("m%03d" % i, sender=sender, order=first_order + i, sentAt=NOW + i * minute_step * MINUTE)
            for i in range(count)]


def test_a_history_page_and_a_local_send_of_one_id_leave_one_row(page):
    enter(page)
    view = own_view("m1")
    assert page.js("""var history = Object.assign({}, arguments[0], {arrivalOrder: 7});
        var sent = Object.assign({}, arguments[0]);
        var results = await Promise.all([
          restoreHistoryPage({messages: [history], before: null, hasMore: false}, {}),
          renderMessage(sent, {status: "等待送达"})]);
        return [document.querySelectorAll('#chat [data-message-id="m1"]').length, heldRecords.size,
                results[1] === heldRecords.get("m1")];""", view) == [1, 1, True]


def test_rows_order_by_arrival_then_tie_and_groups_follow_the_sender(page):
    enter(page)
    restore(page, [incoming("c", order=30), incoming("a", order=10, sender=BOB)])
    page.js("await renderMessage(arguments[0], {});", incoming("b", order=20))
    page.js("await renderMessage(arguments[0], {});", incoming("d", order=30))
    assert [r[0] for r in rows(page)] == ["a", "b", "c", "d"]
    assert page.js("""return Array.from(document.querySelectorAll("#chat .messageRow")).map(function (row) {
        return row.classList.contains("grouped"); });""") == [False, False, True, True]
    # A message without a native order follows the largest order seen.
    page.js("await renderMessage(arguments[0], {});", incoming("e", sender=BOB))
    assert [r[0] for r in rows(page)][-1] == "e"
    assert page.js("return Array.from(heldRecords.keys());") == ["a", "b", "c", "d", "e"]


def test_hovering_a_run_reveals_it_the_gap_keeps_it_another_sender_conceals_it(page):
    enter(page)
    page.set_size(1000, 1000)
    restore(page, many(5) + [incoming("other", sender=BOB, order=200)], initial=True)
    assert revealed(page) == []
    pointer(page, "pointerenter", "m002")
    assert revealed(page) == ["m000", "m001", "m002", "m003", "m004"]
    assert page.js("return document.querySelector('[data-message-id=\"m002\"] .senderName').textContent;") \
        == "成员ali"
    # Into the gap between two rows of the run: it stays revealed.
    gap = page.js("""var a = document.querySelector('[data-message-id="m002"]').getBoundingClientRect();
        var b = document.querySelector('[data-message-id="m003"]').getBoundingClientRect();
        return (a.bottom + b.top) / 2;""")
    pointer(page, "pointerleave", "m002", related="chat", y=gap)
    pointer(page, "pointermove", None, y=gap)
    assert revealed(page) == ["m000", "m001", "m002", "m003", "m004"]
    # Onto another sender's row: the run is concealed, that row revealed.
    pointer(page, "pointerleave", "m004", related="other")
    pointer(page, "pointerenter", "other")
    assert revealed(page) == ["other"]
    assert page.js("return document.querySelector('[data-message-id=\"m002\"] .senderName').textContent;") \
        == "Anonymous"
    # A touch pointer never reveals.
    page.js("""document.querySelector('[data-message-id="m001"]').dispatchEvent(
        new PointerEvent("pointerenter", {pointerType: "touch"}));""")
    assert revealed(page) == ["other"]


def test_hover_right_after_a_scroll_waits_for_the_pointer_to_move(page):
    enter(page)
    restore(page, many(40))
    scroll_to(page, 400)
    target = page.js("return messageList.inserted[messageList.inserted.indexOf(firstVisibleRecord()) + 1].id;")
    pointer(page, "pointerenter", target)
    assert revealed(page) == []
    page.clock.tick(200)
    pointer(page, "pointerenter", target)
    assert target in revealed(page)


def test_a_scroll_reveal_conceals_a_second_after_scrolling_stops(page):
    enter(page)
    restore(page, many(40), initial=True)
    page.js("document.getElementById('chat').parentElement.dispatchEvent(new PointerEvent('pointerenter'));")
    scroll_to(page, 600)
    shown = revealed(page)
    visible = page.js("""var view = document.getElementById("chat").parentElement.getBoundingClientRect();
        return Array.from(document.querySelectorAll("#chat .messageRow")).filter(function (row) {
          var box = row.getBoundingClientRect(); return box.bottom > view.top && box.top < view.bottom;
        }).map(function (row) { return row.dataset.messageId; });""")
    assert shown == visible and len(shown) > 2
    page.clock.tick(999)
    assert revealed(page) == shown
    page.clock.tick(1)
    assert revealed(page) == []


def test_automatic_display_reveals_only_rows_visible_enough_and_a_blur_conceals_all(page):
    enter(page)
    restore(page, many(40), initial=True)
    page.js("applyTextDisplay('automatic');")
    page.clock.tick(32)
    expected = page.js("""var scroller = document.getElementById("chat").parentElement;
        var top = scroller.getBoundingClientRect().top, bottom = top + scroller.clientHeight;
        return Array.from(document.querySelectorAll("#chat .messageRow")).filter(function (row) {
          var box = row.getBoundingClientRect();
          var inside = Math.min(box.bottom, bottom) - Math.max(box.top, top);
          return inside >= Math.min(box.height / 2, 80);
        }).map(function (row) { return row.dataset.messageId; });""")
    assert 0 < len(expected) < 40
    assert revealed(page) == expected
    assert page.js("return document.getElementById('readingHint').textContent;") == "进入房间即标记全部消息已读。"
    page.js("window.dispatchEvent(new Event('blur'));")
    assert revealed(page) == []


def test_keyboard_and_click_reveal_and_the_surface_labels(page):
    enter(page)
    restore(page, [incoming("k1", order=1)])
    label = "return document.querySelector('[data-message-id=\"k1\"] .bubble').getAttribute('aria-label');"
    assert page.js(label) == "消息已隐藏，鼠标移入或按 Enter 查看；进入房间即标记已读"
    assert page.js("return document.querySelector('[data-message-id=\"k1\"] .messagePayload').inert;") is True
    page.js("""document.querySelector('[data-message-id="k1"] .bubble').dispatchEvent(
        new KeyboardEvent("keydown", {key: "Enter", bubbles: true}));""")
    assert revealed(page) == ["k1"] and page.js(label) == "消息内容"
    page.js("""document.querySelector('[data-message-id="k1"] .bubble').dispatchEvent(
        new KeyboardEvent("keydown", {key: "Escape", bubbles: true}));""")
    assert revealed(page) == []
    page.js("document.querySelector('[data-message-id=\"k1\"] .bubble').click();")
    assert revealed(page) == ["k1"]


def test_paging_keeps_the_anchor_in_place(page):
    enter(page, rules=[legacy("room-history-page", hold=True)])
    restore(page, many(30, first_order=100), initial=True)
    page.js("roomSession.historyBefore = 100; roomSession.historyHasMore = true;")
    scroll_to(page, 60)
    calls = channels(page, "room-history-page")
    assert calls[-1]["before"] == 100 and calls[-1]["limit"] == 24
    anchor = page.js("""var top = document.getElementById("chat").parentElement.getBoundingClientRect().top;
        var row = Array.from(document.querySelectorAll("#chat .messageRow")).find(function (r) {
          return r.getBoundingClientRect().bottom > top; });
        return [row.dataset.messageId, row.getBoundingClientRect().top];""")
    older = [incoming("o%03d" % i, order=76 + i) for i in range(24)]
    page.js("""var call = __fakeShell.calls().filter(function (c) { return c.channel === "room-history-page"; }).pop();
        __fakeShell.resolve(call.seq, {ok: {messages: arguments[0], before: 76, hasMore: false}});""", older)
    page.wait("document.querySelectorAll('#chat .messageRow').length === 54")
    settle(page)
    after = page.js("return document.querySelector('[data-message-id=\"' + arguments[0] + '\"]')"
                    ".getBoundingClientRect().top;", anchor[0])
    assert abs(after - anchor[1]) <= 1
    assert [r[0] for r in rows(page)][:2] == ["o000", "o001"]
    assert page.js("return [roomSession.historyBefore, roomSession.historyHasMore];") == [76, False]


def test_an_older_page_that_fails_toasts(page):
    enter(page, rules=[legacy("room-history-page", error="boom")])
    restore(page, many(30), initial=True)
    page.js("roomSession.historyBefore = 100; roomSession.historyHasMore = true;")
    scroll_to(page, 20)
    settle(page)
    assert page.text("toast") == "更早的记录暂时无法读取，请稍后重试"
    assert len(rows(page)) == 30


def test_a_kept_room_trims_to_160_and_pages_the_oldest_back(page):
    enter(page, retention="room")
    views = many(161, first_order=1000)
    restore(page, views, initial=True)
    assert page.js("return heldRecords.size;") == 161
    page.clock.tick(1000)
    settle(page)
    assert page.js("return heldRecords.size;") == 160
    assert rows(page)[0][0] == "m001"
    assert page.js("return [roomSession.historyBefore, roomSession.historyHasMore];") == [1001, True]
    page.shell.answerFirst([legacy("room-history-page", ok={"messages": [incoming("m000", order=1000)],
                                                            "before": None, "hasMore": False})])
    scroll_to(page, 0)
    page.wait("document.querySelector('[data-message-id=\"m000\"]') !== null")
    assert channels(page, "room-history-page")[-1]["before"] == 1001


def test_a_burning_room_is_not_trimmed(page):
    enter(page)
    restore(page, many(161, first_order=1000), initial=True)
    page.clock.tick(1000)
    assert page.js("return heldRecords.size;") == 161


def test_forced_acknowledgements_queue_one_and_unforced_ones_wait_a_second(page):
    enter(page, rules=[legacy("room-mark-all-read", hold=True)])
    # The entry's own acknowledgements end first.
    for _ in range(5):
        page.js("""__fakeShell.calls().filter(function (c) {
              return c.channel === "room-mark-all-read" && c.state === "held";
            }).forEach(function (c) { __fakeShell.resolve(c.seq, {ok: {readIds: []}}); });""")
        settle(page)
    assert page.js("return messageList.ack.running === null;") is True
    before = len(channels(page, "room-mark-all-read"))
    page.js("acknowledgeRoomRead(true); acknowledgeRoomRead(true); acknowledgeRoomRead(true);")
    settle(page)
    assert len(channels(page, "room-mark-all-read")) == before + 1
    page.js("""var call = __fakeShell.calls().filter(function (c) { return c.channel === "room-mark-all-read"; }).pop();
        __fakeShell.resolve(call.seq, {ok: {readIds: []}});""")
    settle(page)
    assert len(channels(page, "room-mark-all-read")) == before + 2
    page.js("""var call = __fakeShell.calls().filter(function (c) { return c.channel === "room-mark-all-read"; }).pop();
        __fakeShell.resolve(call.seq, {ok: {readIds: []}});""")
    settle(page)
    # Unforced calls within a second of the last attempt (the tick makes one every 250 ms) are dropped.
    page.js("acknowledgeRoomRead(false);")
    page.clock.tick(750)
    settle(page)
    assert len(channels(page, "room-mark-all-read")) == before + 2
    page.clock.tick(500)
    settle(page)
    assert len(channels(page, "room-mark-all-read")) == before + 3


def test_acknowledged_ids_become_read_and_the_unread_notice_fades(page):
    enter(page)
    for message_id in ("u1", "u2", "u3"):
        page.shell.session("room-message", incoming(message_id))
    page.wait("document.querySelectorAll('#chat .messageRow').length === 3")
    settle(page)
    assert page.shown("unreadJumpBtn")
    assert page.text("unreadJumpBtn") == "3 条未读消息 ↓"
    assert page.js("return document.querySelector('[data-message-id=\"u1\"] .readStatus').textContent;") == "等待阅读"
    page.clock.tick(4999)
    assert page.js("return document.getElementById('unreadJumpBtn').classList.contains('dismissing');") is False
    page.clock.tick(1)
    assert page.js("return document.getElementById('unreadJumpBtn').classList.contains('dismissing');") is True
    page.clock.tick(219)
    assert page.shown("unreadJumpBtn")
    page.clock.tick(1)
    assert not page.shown("unreadJumpBtn")
    # The read acknowledgement accepts two of them.
    page.shell.answerFirst([legacy("room-mark-all-read", ok={"readIds": ["u1", "u2"]})])
    page.js("await acknowledgeRoomRead(true);")
    settle(page)
    assert page.js("return document.querySelector('[data-message-id=\"u1\"] .readStatus').textContent;") == "已读"
    assert page.js("return unreadRecords().map(function (r) { return r.id; });") == ["u3"]


def test_incoming_messages_that_are_ignored_leave_zeroed_bytes(page):
    page.open(ready=False, clock=NOW)
    page.shell.answer(READY)
    page.js("await window.__nativeReady;" + YIELD * 3)
    settle(page)
    probe = """var event = {messageId: arguments[0], from: "alice0001", text: "秘密",
          attachments: [{name: "a.png", type: "image/png", data: new Uint8Array([1, 2, 3])}]};
        await receiveMessage(event);
        return [event.text, Array.from(event.attachments[0].data),
                document.querySelectorAll('#chat .messageRow').length];"""
    assert page.js(probe, "x1") == ["", [0, 0, 0], 0]
    enter(page)
    restore(page, [incoming("held", order=1)])
    assert page.js(probe, "held") == ["", [0, 0, 0], 1]
    # A received one is sealed, shown with its sender's fallback and its bytes zeroed as well.
    assert page.js(probe, "fresh") == ["", [0, 0, 0], 2]
    assert page.js("return heldRecords.get('fresh').files.length;") == 1


def test_a_stored_deadline_counts_down_in_the_row(page):
    enter(page)
    restore(page, [incoming("d1", order=1, read=True, expiresAt=NOW + 20000)])
    assert page.js("return document.querySelector('[data-message-id=\"d1\"] .destroyCountdown').textContent;") \
        == "20s 后销毁"
    page.clock.tick(5000)
    assert page.js("return document.querySelector('[data-message-id=\"d1\"] .destroyCountdown').textContent;") \
        == "15s 后销毁"
    # The batch's plaintext was emptied after it was drawn.
    assert page.js("""var views = [{messageId: "d2", from: "alice0001", text: "明文", arrivalOrder: 2}];
        await restoreHistoryPage({messages: views}, {}); return views[0].text;""") == ""


def test_a_failing_text_display_save_keeps_the_previous_value(page):
    enter(page, rules=[legacy("text-display-set", error="nope")])
    page.js("""var select = document.getElementById("textDisplaySelect");
        select.value = "automatic"; select.dispatchEvent(new Event("change"));""")
    settle(page)
    assert page.text("toast") == "无法保存展示设置，请重试"
    assert page.js("return [currentTextDisplay(), document.getElementById('textDisplaySelect').value,"
                   " document.getElementById('textDisplaySelect').disabled];") == ["hover", "hover", False]
    assert channels(page, "text-display-set")[0]["value"] == "automatic"


MARKUP = "<img src=x onerror=alert(1)>"


def test_outside_text_shows_as_text_with_mentions_marked(page):
    enter(page)
    restore(page, [incoming("q0", order=1, text="原文"),
                   incoming("x1", order=2, text=MARKUP + " @所有人",
                            mentions=[{"peerId": "__all_members__", "start": len(MARKUP) + 1, "length": 4},
                                      {"peerId": "short", "start": 0, "length": 4}],
                            quote={"messageId": "q0", "from": ALICE, "text": MARKUP + "\n  quoted"},
                            profile={"alias": MARKUP})])
    page.js("document.querySelector('[data-message-id=\"x1\"] .bubble').click();")
    # The quote's author is read again from the sealed quote once the row shows.
    page.wait("document.querySelector('[data-message-id=\"x1\"] .messageQuote').textContent.indexOf('成员') === 0")
    state = page.js("""var row = document.querySelector('[data-message-id="x1"]');
        var mention = row.querySelector(".mention");
        return [row.querySelector(".messageText").textContent, row.querySelector(".senderName").textContent,
                row.querySelector(".messageQuote").textContent, row.querySelectorAll("img").length,
                mention.textContent, mention.title, mention.classList.contains("isMe"),
                row.querySelectorAll(".mention").length];""")
    assert state == [MARKUP + " @所有人", MARKUP, "成员ali：" + MARKUP + " quoted", 0, "@所有人", "提到了所有人",
                     True, 1]


def test_time_labels_follow_the_five_minute_rule(page):
    enter(page)
    restore(page, [incoming("t0", order=1, sentAt=NOW), incoming("t1", order=2, sentAt=NOW + 4 * MINUTE),
                   incoming("t2", order=3, sentAt=NOW + 6 * MINUTE)])
    labels = page.js("""return Array.from(document.querySelectorAll("#chat > *")).map(function (node) {
        return node.classList.contains("timeSeparator") ? "label" : node.dataset.messageId; });""")
    assert labels == ["label", "t0", "t1", "label", "t2"]


def test_the_empty_room_invites_and_the_first_message_replaces_it(page):
    enter(page)
    assert page.js("return document.querySelector('#chat .emptyRoom h2').textContent;") == "房间已就绪"
    assert page.js("return document.querySelector('#chat .emptyRoom p').textContent;") \
        == "邀请对方加入后，就可以开始聊天。"
    assert page.js("return document.querySelector('#chat .emptyRoom button').textContent;") == "邀请成员"
    restore(page, [incoming("first", order=1)])
    assert page.js("return document.querySelector('#chat .emptyRoom');") is None


def test_images_are_boxed_before_loading_and_the_viewer_zooms_between_half_and_four(page):
    enter(page)
    image = {"name": "a.png", "type": "image/png", "data": PNG, "width": 1000, "height": 100}
    restore(page, [incoming("i1", order=1, text="", attachments=[image, dict(image, width=2, height=1)])],
            initial=True)
    box = page.js("var img = document.querySelector('[data-message-id=\"i1\"] .messageImage');"
                  " return [img.width, img.height, img.alt, img.getAttribute('aria-label')];")
    assert box == [320, 32, "图片", "放大查看图片"]
    assert page.js("return document.querySelector('[data-message-id=\"i1\"] .bubble')"
                   ".classList.contains('media-only');") is True
    page.js("document.querySelector('[data-message-id=\"i1\"] .bubble').click();")
    page.js("document.querySelector('[data-message-id=\"i1\"] .messageImage').click();")
    assert page.shown("imageViewer")
    assert page.js("return document.getElementById('imageViewer').dataset.messageId;") == "i1"
    page.wait("document.getElementById('imageViewerCaption').textContent === '1 / 2'")
    page.js("document.getElementById('nextImage').click(); document.getElementById('nextImage').click();")
    page.wait("document.getElementById('imageViewerCaption').textContent.endsWith('1 / 2')")
    for _ in range(4):
        page.js("document.getElementById('imageZoomOut').click();")
    assert page.text("imageZoomReset") == "50%"
    for _ in range(16):
        page.js("document.getElementById('imageZoomIn').click();")
    assert page.text("imageZoomReset") == "400%"
    page.js("document.getElementById('imageZoomReset').click();")
    assert page.text("imageZoomReset") == "100%"
    page.js("""document.getElementById('imageViewer').dispatchEvent(
        new KeyboardEvent("keydown", {key: "Escape", bubbles: true}));""")
    assert not page.shown("imageViewer")


def test_a_quote_of_a_message_not_held_toasts(page):
    enter(page)
    restore(page, [incoming("r1", order=1, quote={"messageId": "gone", "from": ALICE, "text": "很早以前"})])
    page.js("document.querySelector('[data-message-id=\"r1\"] .bubble').click();")
    page.js("document.querySelector('[data-message-id=\"r1\"] .messageQuote').click();")
    assert page.text("toast") == "原消息已不在当前记录中"


# --- the real program ---

SEND = """return await haldmereNative.sendMessage({text: "周末见", attachments: [], replyTo: null, mentions: []})
    .then(function () { return "sent"; }, function (e) { return String(e && e.message); });"""
ROW_STATE = """var row = document.querySelector("#chat .messageRow");
    return row === null ? null : {concealed: row.classList.contains("concealed"),
      name: row.querySelector(".senderName").textContent, text: row.querySelector(".messageText").textContent};"""


POINTER_OVER_ROW = """var over = document.querySelector("#chat .messageRow");
    if (over !== null) {
      var box = over.getBoundingClientRect();
      var init = {pointerType: "mouse", clientX: box.left + 40, clientY: box.top + box.height / 2};
      over.dispatchEvent(new PointerEvent("pointerenter", init));
      over.dispatchEvent(new PointerEvent("pointermove", init));
    }
    """


def program_wait(program, script, done, what):
    deadline = time.monotonic() + PROGRAM_LIMIT
    while True:
        state = program.eval(script)
        if done(state):
            return state
        assert time.monotonic() < deadline, "%s: %s" % (what, state)
        time.sleep(0.25)


def test_two_programs_chat_and_the_received_row_is_concealed_until_the_pointer_moves(request, display, bus):
    with two_programs(request, display, bus) as (a, b):
        meet_in_one_room(a, b)
        program_wait(a, SEND, lambda s: s == "sent", "A sends")
        row = program_wait(b, ROW_STATE, lambda s: s is not None and s["text"] == "周末见", "B receives")
        assert row["concealed"] and row["name"] == "Anonymous"
        b.screenshot("main", "concealed")
        # No window manager runs under the test's display to make B's window the active one.
        b.focus()
        b.eval("roomSession.windowActive = true; return true;")
        # The pointer moves over whichever row is drawn now: a later room update may draw the list again.
        shown = program_wait(b, POINTER_OVER_ROW + ROW_STATE, lambda s: s is not None and not s["concealed"],
                             "B reveals")
        assert shown["name"] != "Anonymous"
        b.screenshot("main", "revealed")


def test_at_most_two_images_decrypt_at_once_and_a_failure_offers_a_retry(page):
    enter(page, rules=[legacy("room-history-media", hold=True)])
    page.set_size(1000, 1000)
    lazy = [{"name": "p%d.png" % i, "type": "image/png", "lazy": True, "width": 40, "height": 30} for i in range(3)]
    restore(page, [incoming("g1", order=1, text="", attachments=lazy)], initial=True)
    assert channels(page, "room-history-media") == []
    # A click reveals only a readable page: the window must hold the focus (no window manager hands it back).
    page.browser.focus()
    page.wait("document.hasFocus()", what="the page's focus")
    page.js("document.querySelector('[data-message-id=\"g1\"] .bubble').click();")
    page.wait("__fakeShell.calls().filter(function (c) { return c.channel === 'room-history-media'; }).length === 2")
    settle(page)
    assert [c["index"] for c in channels(page, "room-history-media")] == [0, 1]
    page.js("""var calls = __fakeShell.calls().filter(function (c) { return c.channel === "room-history-media"; });
        __fakeShell.resolve(calls[0].seq, {error: "gone"});""")
    page.wait("__fakeShell.calls().filter(function (c) { return c.channel === 'room-history-media'; }).length === 3")
    assert channels(page, "room-history-media")[2]["index"] == 2
    page.wait("document.querySelector('[data-message-id=\"g1\"] .messageImage').alt === '图片暂时无法读取，点击重试'")


def test_a_system_line_keeps_the_list_at_its_bottom_only_when_it_was_there(page):
    enter(page)
    restore(page, many(40), initial=True)
    page.js("appendSystemLine('第一行');")
    assert page.js("return atBottom(1);") is True
    scroll_to(page, 300)
    page.js("appendSystemLine('第二行');")
    assert page.js("return document.getElementById('chat').parentElement.scrollTop;") == 300
