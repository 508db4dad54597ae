"""The message vault, receipts, destruction and withdrawal in the engine: the vault checks shared with node,
the page's records driven through the fake shell with the fake clock, and the vault in the real program."""
from test_gate import ALL_MODES, NOW, READY, YIELD, channels, settle, v5

CHECK_NAMES = [
    "texts open as they were sealed",
    "two seals of one text share nothing",
    "the session key cannot be exported",
    "a part does not open under another session key",
    "a file of exactly 12 MiB seals and opens byte for byte",
    "a sticker part keeps its bytes, name, MIME and size",
    "a lazy part's metadata defaults",
    "dropping the cipher zeroes every array and a lazy part loads again",
    "a wiped part is disposed and never loads",
]

LOAD = """
for (var name of ["/interface-1.js", "/__harness__/vault-checks.js"]) {
  await new Promise(function (resolve, reject) {
    var script = document.createElement("script");
    script.src = name;
    script.onload = resolve;
    script.onerror = function () { reject(new Error("cannot load " + name)); };
    document.head.appendChild(script);
  });
}
return VaultChecks.names;"""


def test_the_vault_checks_in_the_engine(page):
    page.declare(missing_ids=["codeGate"])
    page.open("__harness__/table.html", ready=False)
    assert page.js(LOAD) == CHECK_NAMES
    for name in CHECK_NAMES:
        page.open("__harness__/table.html", ready=False)
        page.js(LOAD)
        assert page.js("return await VaultChecks.run(window, arguments[0]);", name) is None, name


# --- the page's records, through the fake shell with the fake clock ---


def room_code(retention):
    return v5(retention=retention, expiresAt=NOW + 6 * 3600000 if retention == "burn" else 0)


def legacy(channel, **rule):
    return dict({"command": "legacy", "channel": channel}, **rule)


ROOM_RULES = [
    legacy("room-modes", ok=ALL_MODES),
    legacy("room-start", ok={"peerId": "me000000", "mode": "auto", "savedRoomId": "saved-1",
                             "knownPeerIds": [],
                             "initialHistory": {"messages": [], "before": None, "hasMore": False}}),
    legacy("room-state", ok={}),
    legacy("room-profiles", ok=[]),
    legacy("get-window-active", ok=True),
    legacy("room-notification-status", ok={}),
    legacy("room-ack-destroy", ok=True),
]


def enter(page, retention="burn", rules=()):
    """The page with a room of `retention` open through the real entry."""
    page.open(ready=False, clock=NOW)
    page.shell.answer(list(rules) + ROOM_RULES + READY)
    page.js("await window.__nativeReady;" + YIELD * 5)
    settle(page)
    assert page.js("return await enterRoom({roomCode: arguments[0], alias: 'me', avatarIndex: 0});",
                   room_code(retention)) is True
    settle(page)


def render(page, view):
    """Seals `view` into a record, draws it and keeps it as window.records[id]; whether it is held."""
    return page.js("""window.records = window.records || {};
        var record = await recordFromView(arguments[0]);
        if (record === null) return false;
        records[record.id] = record;
        return recordRendered(record);""", view)


def own_view(message_id, **receipt):
    recipients = [{"peerId": "abcd1234"}, {"peerId": "p2", "alias": "Lin"}, {"peerId": "p3", "alias": "Mo"}]
    fields = {"messageId": message_id, "total": 3, "delivered": 0, "read": 0, "deliveredPeerIds": [],
              "readPeerIds": [], "recipientProfiles": recipients,
              "failedRecipients": [], "failureReason": "", "queuedMedia": False, "deliveryState": "sending",
              "attemptStartedAt": 1000}
    fields.update(receipt)
    return {"messageId": message_id, "id": message_id, "out": True, "text": "今晚八点见。", "sentAt": NOW,
            "recipientProfiles": fields["recipientProfiles"], "receipt": fields}


QUOTE_OF_M1 = {"messageId": "m1", "from": "abcdef12", "text": "收到"}


def incoming_view(message_id, sender="abcdef12", **more):
    view = {"messageId": message_id, "id": message_id, "from": sender, "text": "收到", "sentAt": NOW,
            "profile": {"alias": ""}, "read": True}
    view.update(more)
    return view


def record_field(page, message_id, expression):
    return page.js("var record = records[arguments[0]]; return " + expression + ";", message_id)


def test_concurrent_lazy_loads_share_one_request_and_a_cleared_session_hides_them(page):
    enter(page, rules=[legacy("room-history-media", hold=True)])
    page.js("""var part = makeLazyPart({messageId: "m1", index: 0, epoch: sessionEpoch}, {name: "a.png"});
        window.lazy = part;
        window.outcomes = [];
        [loadLazyPart(part), loadLazyPart(part)].forEach(function (load) {
          load.then(function (p) { outcomes.push(p === part ? "loaded" : "other"); },
                    function (e) { outcomes.push(e.message); });
        });""")
    settle(page)
    assert len(channels(page, "room-history-media")) == 1
    assert channels(page, "room-history-media")[0]["messageId"] == "m1"
    page.js("""var call = __fakeShell.calls()
          .filter(function (c) { return c.channel === "room-history-media"; })[0];
        __fakeShell.resolve(call.seq, {ok: {data: btoa("png bytes"), name: "a.png", type: "image/png"}});""")
    page.wait("outcomes.length === 2")
    assert page.js("return outcomes;") == ["loaded", "loaded"]
    assert page.js("var f = await openFile(lazy); return new TextDecoder().decode(f.bytes);") == "png bytes"

    # Concealing the page (a new display epoch) ends a pending load the same way.
    page.js("""var part = makeLazyPart({messageId: "m3", index: 2, epoch: sessionEpoch}, {});
        window.concealed = part;
        window.outcomes = [];
        loadLazyPart(part).then(function () { outcomes.push("loaded"); },
                                function (e) { outcomes.push(e.message); });""")
    settle(page)
    page.js("""displayEpoch += 1;
        var call = __fakeShell.calls().filter(function (c) { return c.channel === "room-history-media"; })[1];
        __fakeShell.resolve(call.seq, {ok: {data: btoa("secret"), name: "c.png", type: "image/png"}});""")
    page.wait("outcomes.length === 1")
    assert page.js("return [outcomes[0], 'cipher' in concealed, 'liveKey' in concealed];") == [
        "图片已隐藏", False, False]

    page.js("""var part = makeLazyPart({messageId: "m2", index: 1, epoch: sessionEpoch}, {});
        window.hidden = part;
        window.outcomes = [];
        [loadLazyPart(part), loadLazyPart(part)].forEach(function (load) {
          load.then(function () { outcomes.push("loaded"); }, function (e) { outcomes.push(e.message); });
        });""")
    settle(page)
    assert len(channels(page, "room-history-media")) == 3
    page.js("clearSession();")
    page.js("""var calls = __fakeShell.calls()
          .filter(function (c) { return c.channel === "room-history-media"; });
        __fakeShell.resolve(calls[2].seq, {ok: {data: btoa("secret"), name: "b.png", type: "image/png"}});""")
    page.wait("outcomes.length === 2")
    assert page.js("return outcomes;") == ["图片已隐藏", "图片已隐藏"]
    assert page.js("""return ["liveKey", "iv", "cipher", "metaIv", "metaCipher", "wrapIv", "wrappedKey"]
        .filter(function (f) { return f in hidden; });""") == []
    assert page.js("return sessionKey === null;") is True


def test_a_read_message_counts_down_and_is_destroyed_at_thirty_seconds(page):
    enter(page)
    assert render(page, own_view("m1")) is True
    page.shell.session("room-destroy-offer", {"messageId": "m1", "expiresAt": NOW + 3600000})
    page.wait("records.m1.countdown !== null")
    assert record_field(page, "m1", "records.m1.countdown.textContent") == "30s 后销毁"
    assert record_field(page, "m1", "records.m1.statusElement.textContent") == "全部已读"
    assert record_field(page, "m1", "records.m1.receiptButton.textContent") == "✓✓"
    page.clock.tick(10000)
    assert record_field(page, "m1", "records.m1.countdown.textContent") == "20s 后销毁"
    # The wall clock moved back an hour: the monotonic deadline still ends it at 30 s.
    page.clock.setWall(NOW + 10000 - 3600000)
    page.clock.tick(10000)
    page.clock.tick(9700)
    assert record_field(page, "m1", "records.m1.countdown.textContent") == "1s 后销毁"
    assert page.js("return messageHeld('m1');") is True
    assert channels(page, "room-ack-destroy") == []
    page.clock.tick(300)
    assert page.js("return messageHeld('m1');") is False
    settle(page)
    assert [c["messageId"] for c in channels(page, "room-ack-destroy")] == ["m1"]
    assert record_field(page, "m1", "records.m1.textPart.disposed") is True
    # An id once destroyed never comes back.
    assert render(page, own_view("m1")) is False


def test_offers_for_messages_not_held(page):
    enter(page)
    page.shell.session("room-destroy-offer", {"messageId": "due", "expiresAt": NOW - 1})
    page.shell.session("room-destroy-offer", {"messageId": "soon", "expiresAt": NOW + 5000})
    page.shell.session("room-destroy-offer", {"messageId": "later", "expiresAt": NOW + 20000})
    settle(page)
    assert render(page, incoming_view("due")) is False
    page.clock.tick(6000)
    assert render(page, incoming_view("soon")) is False
    # A buffered offer is applied when its record is drawn, with the deadline it had.
    assert render(page, incoming_view("later")) is True
    assert record_field(page, "later", "records.later.countdown.textContent") == "14s 后销毁"
    assert record_field(page, "later", "records.later.statusElement.textContent") == "已读"
    page.clock.tick(7000)
    page.clock.tick(7000)
    assert page.js("return messageHeld('later');") is False


def test_a_restored_page_destroys_what_is_due_in_list_order_and_counts_down_the_rest(page):
    enter(page)
    # Drawn in page order; the list orders them by arrival ("early" was drawn last but stands first).
    views = [incoming_view("plain0", arrivalOrder=10), incoming_view("due1", arrivalOrder=11, expiresAt=NOW - 1),
             incoming_view("soon2", arrivalOrder=12, expiresAt=NOW + 5000), incoming_view("plain3", arrivalOrder=13),
             incoming_view("due4", arrivalOrder=14, expiresAt=NOW - 1),
             incoming_view("late5", arrivalOrder=15, expiresAt=NOW + 3600000),
             incoming_view("early", arrivalOrder=9, expiresAt=NOW + 5000)]
    page.js("await restoreHistoryPage({messages: arguments[0], before: null, hasMore: false}, {initial: true});",
            views)
    settle(page)
    held = "return Array.from(heldRecords.keys());"
    assert page.js(held) == ["early", "plain0", "soon2", "plain3", "late5"]
    assert [c["messageId"] for c in channels(page, "room-ack-destroy")] == ["due1", "due4"]
    countdowns = """return Array.from(heldRecords.values()).map(function (r) {
        return r.countdown === null ? null : r.countdown.textContent; });"""
    assert page.js(countdowns) == ["5s 后销毁", None, "5s 后销毁", None, "30s 后销毁"]
    page.clock.tick(5000)
    settle(page)
    assert page.js(held) == ["plain0", "plain3", "late5"]
    assert [c["messageId"] for c in channels(page, "room-ack-destroy")] == ["due1", "due4", "early", "soon2"]
    assert page.js(countdowns) == [None, None, "25s 后销毁"]
    page.clock.tick(10000)
    page.clock.tick(10000)
    page.clock.tick(5000)
    settle(page)
    assert page.js(held) == ["plain0", "plain3"]
    assert [c["messageId"] for c in channels(page, "room-ack-destroy")][-1] == "late5"


def test_destroying_closes_what_shows_the_message_and_releases_its_quotes(page):
    enter(page)
    assert render(page, incoming_view("m1")) is True
    assert render(page, incoming_view("m2", quote=QUOTE_OF_M1)) is True
    page.js("""var thumb = document.createElement("img");
        thumb.src = URL.createObjectURL(new Blob(["x"], {type: "image/png"}));
        thumb.alt = "引用的图片";
        records.m2.quoteThumbnails.push(thumb);
        window.thumb = thumb;
        var menu = document.getElementById("messageMenu");
        menu.dataset.messageId = "m1"; menu.hidden = false;""")
    page.shell.session("room-message-expired", {"messageId": "m1"})
    # An id expired before it arrived is never shown.
    page.shell.session("room-message-expired", {"messageId": "m3"})
    settle(page)
    assert page.js("return [messageHeld('m1'), thumb.alt, thumb.hasAttribute('src'),"
                   " document.getElementById('messageMenu').hidden, messageHeld('m2')];") == [
        False, "原图已不可用", False, True, True]
    assert render(page, incoming_view("m3")) is False
    assert [c["messageId"] for c in channels(page, "room-ack-destroy")] == ["m1"]


def test_buffers_hold_at_most_512_ids(page):
    enter(page)
    got = page.js("""var receipt = function (id, read) {
          return {messageId: id, total: 3, read: read, delivered: read, readPeerIds: [],
                  deliveredPeerIds: []};
        };
        for (var i = 0; i < 513; i++) applyReceipt(receipt("r" + i, 0));
        applyReceipt(receipt("r0", 2));
        for (var j = 0; j < 513; j++) applyDestroyOffer({messageId: "o" + j, expiresAt: Date.now() + 20000});
        applyDestroyOffer({messageId: "o0", expiresAt: Date.now() + 5000});
        return [bufferedReceipts.size, bufferedReceipts.has("r512"), bufferedReceipts.get("r0").read,
                bufferedOffers.size, bufferedOffers.has("o512"), bufferedOffers.get("o0").remaining];""")
    assert got == [512, False, 2, 512, False, 5000]
    page.js("clearSession();")
    assert page.js("return [bufferedReceipts.size, bufferedOffers.size, expiredIds.size];") == [0, 0, 0]


def test_sending_receipts_follow_the_confirmed_trouble(page):
    enter(page)
    assert render(page, own_view("m1")) is True
    assert render(page, own_view("m2", delivered=1, deliveredPeerIds=["p2"])) is True
    state = "[records.m1.receiptButton.textContent, records.m1.receiptButton.classList.contains('isQuiet')," \
            " records.m1.receiptButton.getAttribute('aria-busy'), records.m2.receiptButton.textContent]"
    assert page.js("return " + state + ";") == ["⋯", True, None, "1/3人已收到"]
    page.js("window.connectionTroubleConfirmed = function () { return true; }; repaintSendingReceipts();")
    assert page.js("return " + state + ";") == ["", False, "true", "1/3人已收到"]


def test_a_room_kept_until_deleted_ignores_offers(page):
    enter(page, retention="room")
    assert render(page, incoming_view("m1")) is True
    page.shell.session("room-destroy-offer", {"messageId": "m1", "expiresAt": NOW + 1000})
    settle(page)
    for _ in range(4):
        page.clock.tick(8000)
    assert page.js("return messageHeld('m1') && records.m1.countdown === null;") is True
    assert channels(page, "room-ack-destroy") == []


def test_receipts_arriving_before_their_record_and_when_it_is_held(page):
    enter(page)
    page.shell.session("room-receipt", dict(own_view("m1")["receipt"], read=1, delivered=2,
                                            readPeerIds=["p3"], deliveredPeerIds=["p2", "p3"]))
    settle(page)
    assert render(page, own_view("m1")) is True
    assert record_field(page, "m1", "[records.m1.read, records.m1.delivered,"
                                    " records.m1.statusElement.textContent,"
                                    " records.m1.receiptButton.textContent]") == [
        1, 2, "2/3人已收到 · 1人已读", "2/3人已收到"]
    # A smaller read and another total change nothing; a later receipt repaints in place.
    button = page.js("window.button = records.m1.receiptButton; return true;")
    assert button
    page.shell.session("room-receipt", dict(own_view("m1")["receipt"], read=0, delivered=3))
    page.shell.session("room-receipt", dict(own_view("m1")["receipt"], total=4, read=4, delivered=4))
    settle(page)
    assert record_field(page, "m1", "[records.m1.read, records.m1.delivered]") == [1, 2]
    page.shell.session("room-receipt", dict(own_view("m1")["receipt"], read=1, delivered=3))
    settle(page)
    assert record_field(page, "m1", "[records.m1.statusElement.textContent,"
                                    " records.m1.receiptButton === button, button.textContent,"
                                    " button.getAttribute('aria-label')]") == [
        "全部收到 · 1 人已读", True, "✓", "全部收到 · 1 人已读 · 点击查看详情"]


def test_a_withdrawal_received_twice_adds_one_line_and_empties_quotes(page):
    enter(page)
    assert render(page, incoming_view("m1")) is True
    assert render(page, incoming_view("m2", quote=QUOTE_OF_M1)) is True
    page.js("records.m2.quoteElement = document.createElement('div');"
            "records.m2.quoteElement.textContent = '收到';")
    for _ in range(2):
        page.shell.session("room-message-withdrawn",
                           {"messageId": "m1", "from": "abcdef12", "out": False, "profile": None})
    settle(page)
    lines = page.js("return Array.from(document.querySelectorAll('#chat .systemLine'))"
                    ".map(function (l) { return l.textContent; });")
    assert [line for line in lines if line.endswith("撤回了一条消息")] == ["Anonymous abcd 撤回了一条消息"]
    assert page.js("return messageHeld('m1');") is False
    assert record_field(page, "m2", "[records.m2.quoteElement.textContent, records.m2.quotePart,"
                                    " records.m1.textPart.disposed]") == ["原消息已撤回", None, True]
    assert render(page, incoming_view("m1")) is False


def test_retrying_a_failed_message(page):
    enter(page, rules=[legacy("room-retry-send", hold=True, times=1),
                       legacy("room-retry-send", error="")])
    failed = own_view("m1", deliveryState="failed", failureReason="communication-unavailable", delivered=1,
                      read=0, deliveredPeerIds=["p2"], failedRecipients=["abcd1234", "p3"])
    assert render(page, failed) is True
    assert record_field(page, "m1", "[records.m1.receiptButton.textContent,"
                                    " records.m1.receiptButton.getAttribute('aria-label'),"
                                    " records.m1.statusElement.classList.contains('sendFailed')]") == [
        "!", "发送失败，点击重发", True]
    page.js("records.m1.receiptButton.click(); records.m1.receiptButton.click();")
    settle(page)
    assert len(channels(page, "room-retry-send")) == 1
    assert record_field(page, "m1", "records.m1.receiptButton.disabled") is True
    # A second retry of the same message does not start while the first runs.
    assert page.js("return await retryRecord(records.m1);") is False
    retry = dict(own_view("m1")["receipt"], attemptStartedAt=2000, delivered=2, deliveredPeerIds=["p2", "p3"])
    page.js("""var call = __fakeShell.calls()
          .filter(function (c) { return c.channel === "room-retry-send"; })[0];
        __fakeShell.resolve(call.seq, {ok: {messageId: "m1", receipt: arguments[0]}});""", retry)
    settle(page)
    assert record_field(page, "m1", "[records.m1.receiptButton.disabled, records.m1.deliveryState,"
                                    " records.m1.delivered, records.m1.receiptButton.textContent]") == [
        False, "sending", 2, "2/3人已收到"]
    page.js("records.m1.deliveryState = 'failed'; paintReceipt(records.m1);"
            " records.m1.receiptButton.click();")
    settle(page)
    assert page.text("toast") == "重发未能开始，请稍后重试"
    assert record_field(page, "m1", "records.m1.receiptButton.disabled") is False


def test_the_receipt_dialog_and_its_closing_with_the_record(page):
    enter(page)
    view = own_view("m1", delivered=2, read=1, readPeerIds=["p3"], deliveredPeerIds=["p2", "p3"])
    assert render(page, view) is True
    page.js("document.getElementById('chat').append(records.m1.statusElement, records.m1.receiptButton);"
            "records.m1.receiptButton.click();")
    assert page.js("return document.getElementById('receiptOverlay').classList.contains('show');") is True
    assert [page.text("unreadTab"), page.text("readTab")] == ["未读 2", "已读 1"]
    rows = page.js("return Array.from(document.querySelectorAll('#receiptMembers li')).map(function (li) {"
                   " return Array.from(li.children).slice(1)"
                   ".map(function (s) { return s.textContent; }); });")
    assert rows == [["Anonymous abcd", "等待送达"], ["Lin", "已收到 · 还未读"]]
    page.screenshot("receipt-dialog")
    page.click("readTab")
    rows = page.js("return Array.from(document.querySelectorAll('#receiptMembers li')).map(function (li) {"
                   " return li.textContent; });")
    assert rows == ["MMo已读"]
    page.shell.session("room-message-expired", {"messageId": "m1"})
    settle(page)
    assert page.js("return document.getElementById('receiptOverlay').classList.contains('show');") is False
    assert page.js("return messageHeld('m1');") is False
    assert [c["messageId"] for c in channels(page, "room-ack-destroy")] == ["m1"]


def test_a_record_keeps_its_contents_sealed(page):
    enter(page)
    view = incoming_view("m1", text="看这张", quote={"messageId": "m0", "from": "abcdef12", "text": "早"},
                         mentions=[{"peerId": "me000000", "start": 0, "length": 1}],
                         attachments=[{"lazy": True, "name": "a.png", "mime": "image/png", "size": 9},
                                      {"data": "AAEC", "name": "b.gif", "type": "image/gif"}],
                         sticker={"lazy": True, "name": "s.webp", "mime": "image/webp", "width": 8,
                                  "height": 6})
    assert render(page, view) is True
    got = page.js("""var r = records.m1;
        var inline = await openFile(r.files[1]);
        var bytes = Array.from(inline.bytes); inline.bytes.fill(0);
        return [await openText(r.textPart), JSON.parse(await openText(r.quotePart)).text,
                JSON.parse(await openText(r.mentionsPart))[0].peerId, r.quoteRef, typeof r.text,
                r.files[0].historyMedia.index, r.files[0].cipher === undefined, r.files[0].mediaMeta.type,
                bytes, inline.name, r.stickerPart.historyMedia.index, r.stickerPart.sticker.width,
                r.total, r.read, r.readAccepted, r.remaining];""")
    assert got == ["看这张", "早", "me000000", "m0", "undefined", 0, True, "image/png", [0, 1, 2], "b.gif", -1, 8,
                   1, 1, False, 30]
    assert render(page, own_view("m2")) is True
    assert record_field(page, "m2", "[records.m2.total, records.m2.readAccepted,"
                                    " records.m2.receiptButton.title, records.m2.statusElement.title,"
                                    " records.m2.receiptButton.classList.contains('isQuiet')]") == [
        3, True, "等待送达 · 点击查看详情", "收到表示已送达对方设备；已读表示对方已进入房间。", True]
    # Clearing the session wipes every part and drops the key.
    page.js("window.kept = records.m1; clearSession();")
    assert page.js("return [kept.textPart.disposed, kept.files[1].cipher === undefined, messageHeld('m1'),"
                   " sessionKey === null];") == [True, True, False, True]


def test_the_real_program_seals_and_opens_in_its_page(program):
    got = program.eval("""
        var key = await createSessionKey();
        var part = await sealTextPart(key, "今晚八点见。");
        var other = await createSessionKey();
        var copy = {iv: part.iv, cipher: part.cipher, wrapIv: part.wrapIv, wrappedKey: part.wrappedKey};
        var refused = false;
        try { await openTextPart(other, copy); } catch (e) { refused = true; }
        return [window.isSecureContext, key.extractable, await openTextPart(key, copy), refused,
                part.cipher.length, part.wrappedKey.length];""")
    assert got == [True, False, "今晚八点见。", True, len("今晚八点见。".encode()) + 16, 48]
