"""The emoji, meme and sticker panels in the engine: the built-in grid and its place, online search pages and
stale answers, previews and animations on the fake clock, sending a meme and a sticker, editing the library
and saving a received sticker, driven through the fake shell; and two real programs where one finds memes
through the publisher double's emoji service and sends a meme and a sticker to the other."""
from test_composer import A_MEMBERS, BOB, room
from test_gate import NOW, YIELD, channels, settle
from test_message_list import PNG, incoming, restore
from test_vault import legacy

HEADS = ["😀", "👋", "🐶", "🍎", "⚽", "🚗", "💡", "❤️"]
SIZES = [115, 63, 111, 117, 87, 100, 218, 237]
STICKER = {"v": 1, "name": "收到", "mime": "image/png", "width": 2, "height": 1, "data": PNG}
ENTRY = {"id": "5" * 64, "sticker": STICKER, "tags": "好的", "favorite": False, "createdAt": 1, "lastUsed": 0}


def meme(number, ext="png", keywords=("开心", "表情")):
    return {"id": "%064x" % number, "url": "https://emoji.example.invalid/m%d.%s" % (number, ext),
            "keywords": list(keywords), "thumbnail_url": "https://emoji.example.invalid/t%d.webp" % number}


def found(items, has_more=False, total=None, cached=False):
    answer = {"items": items, "has_more": has_more, "cached": cached}
    if total is not None:
        answer["total"] = total
    return answer


def panel_room(page, rules=()):
    """A room with one other member and a page that holds the focus, so the composer may take it."""
    room(page, rules=list(rules))
    page.shell.setWindow({"focused": True, "visible": True})
    page.js("roomSession.windowActive = true; refreshComposer();" + YIELD * 2)


def open_panel(page):
    page.js("document.getElementById('emojiBtn').click();" + YIELD * 2)
    assert page.js("return emojiPanelOpen();") is True


def mode(page, name):
    page.js("document.querySelector('#emojiPanel [data-mode=\"' + arguments[0] + '\"]').click();" + YIELD * 3, name)


def search(page, query):
    page.js("""document.getElementById('onlineEmojiQuery').value = arguments[0];
        document.getElementById('onlineEmojiForm').requestSubmit();""" + YIELD * 3, query)


def press_more(page):
    page.js("document.getElementById('onlineEmojiMore').click();" + YIELD * 3)


def cards(page):
    return page.js("""return Array.from(document.querySelectorAll('#onlineEmojiGrid .emojiCard')).map(function (c) {
        return c.querySelector('.emojiCaption').textContent; });""")


def tick(page, ms):
    page.js("await __fakeClock.tick(arguments[0]);" + YIELD * 3, ms)


def held(page, name):
    return page.js("""var name = arguments[0];
        return __fakeShell.calls().filter(function (c) { return c.channel === name && c.state === 'held'; }).length;""",
                   name)


def test_the_panel_stands_above_its_button_with_eight_tabs_and_an_emoji_replaces_the_selection(page):
    panel_room(page)
    page.js("""var input = document.getElementById('messageInput');
        input.value = '今晚见面'; input.dispatchEvent(new Event('input'));""")
    open_panel(page)
    assert page.js("""var r = document.getElementById('emojiPanel').getBoundingClientRect();
        var want = emojiPanelRect(document.getElementById('emojiBtn').getBoundingClientRect(), innerWidth, innerHeight);
        return [Math.round(r.left) === Math.round(want.left), Math.round(r.top) === Math.round(want.top),
                Math.round(r.width) === Math.round(want.width), Math.round(r.height) === Math.round(want.height)];""") \
        == [True] * 4
    tabs = page.js("""return Array.from(document.querySelectorAll('#emojiTabs .emojiTab')).map(function (tab) {
        tab.click(); return [tab.textContent, document.querySelectorAll('#emojiGrid .emojiCell').length,
                             document.querySelector('#emojiGrid .emojiCell').textContent]; });""")
    assert [t[0] for t in tabs] == HEADS
    assert [t[1] for t in tabs] == SIZES
    assert [t[2] for t in tabs] == HEADS  # the head comes first in its own grid
    everything = page.js("return EMOJI_GRID.reduce(function (all, c) { return all.concat(c.emoji); }, []);")
    assert len(set(everything)) == sum(SIZES)
    page.screenshot("emoji-grid")
    page.js("""document.querySelectorAll('#emojiTabs .emojiTab')[0].click();
        var input = document.getElementById('messageInput'); input.setSelectionRange(2, 4);
        document.querySelector('#emojiGrid .emojiCell').click();""" + YIELD)
    assert page.js("""var input = document.getElementById('messageInput');
        return [input.value, input.selectionStart, document.activeElement === input];""") == ["今晚😀", 4, True]
    tick(page, 500)
    assert [c["text"] for c in channels(page, "room-check-draft")][-1] == "今晚😀"
    page.js("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));")
    assert page.js("return [emojiPanelOpen(), document.activeElement.id];") == [False, "messageInput"]
    open_panel(page)
    press = "document.querySelector(arguments[0]).dispatchEvent(new MouseEvent('mousedown', {bubbles: true}));"
    page.js(press, "#emojiGrid .emojiCell")
    assert page.js("return emojiPanelOpen();") is True
    page.js(press, "#chat")
    assert page.js("return emojiPanelOpen();") is False


def test_a_failed_next_page_is_asked_again_and_totals_show_as_text(page):
    panel_room(page, rules=[
        legacy("emoji-search", match={"page": 1}, ok=found([meme(1), meme(2), meme(3)], True, "<b>3</b>")),
        legacy("emoji-search", match={"page": 2}, times=1, error=""),
        legacy("emoji-search", match={"page": 2}, ok=found([meme(4)], False, 4)),
        legacy("emoji-preview", hold=True)])
    open_panel(page)
    mode(page, "search")
    assert page.text("onlineEmojiStatus") == "输入关键词搜索；点击图片发送，星标添加收藏。搜索词会发送到表情服务。"
    assert page.js("return document.activeElement.id;") == "onlineEmojiQuery"
    search(page, "  开心 ")
    settle_some(page)
    assert [c["query"] for c in channels(page, "emoji-search")] == ["开心"]
    assert page.text("onlineEmojiStatus") == "找到 <b>3</b> 张表情"
    assert page.js("return document.querySelector('#onlineEmojiStatus b');") is None
    assert len(cards(page)) == 3 and page.shown("onlineEmojiMore")
    press_more(page)
    settle_some(page)
    assert page.text("onlineEmojiStatus") == "加载失败，请重试"
    assert len(cards(page)) == 3
    press_more(page)
    settle_some(page)
    assert [c["page"] for c in channels(page, "emoji-search")] == [1, 2, 2]
    assert len(cards(page)) == 4 and page.text("onlineEmojiStatus") == "找到 4 张表情"
    assert not page.shown("onlineEmojiMore")


def settle_some(page):
    """Lets every answered call reach the page (held previews stay held)."""
    page.wait("__fakeShell.calls().every(function (c) { return c.state !== 'pending'; })")
    page.js(YIELD * 5)


def test_an_answer_arriving_after_a_mode_switch_is_not_shown(page):
    panel_room(page, rules=[legacy("emoji-search", hold=True), legacy("emoji-favorites", ok=[]),
                            legacy("stickers-list", ok=[])])
    open_panel(page)
    mode(page, "search")
    search(page, "开心")
    mode(page, "favorites")
    settle_some(page)
    page.js("""var call = __fakeShell.calls().filter(function (c) { return c.channel === 'emoji-search'; })[0];
        __fakeShell.resolve(call.seq, {ok: arguments[0]});""", found([meme(1), meme(2)]))
    settle_some(page)
    assert cards(page) == []
    assert page.text("onlineEmojiStatus") == "收藏的在线表情"
    assert page.js("return stickerPanelOpen();") is True
    assert page.text("stickerStatus") == "还没有表情包，点击“导入”添加你喜欢的图片。"


def test_hovering_a_gif_149_ms_fetches_nothing_and_150_ms_one_image(page):
    panel_room(page, rules=[legacy("emoji-search", ok=found([meme(1, "gif"), meme(2, "png")])),
                            legacy("emoji-preview", hold=True),
                            legacy("emoji-image", ok={"name": "m1.gif", "type": "image/gif", "data": PNG})])
    open_panel(page)
    mode(page, "search")
    search(page, "动图")
    settle_some(page)
    hover = """var send = document.querySelectorAll('#onlineEmojiGrid .emojiSend')[arguments[1]];
        send.dispatchEvent(new PointerEvent(arguments[0]));"""
    page.js(hover, "pointerenter", 1)  # a still picture never plays
    page.js(hover, "pointerenter", 0)
    tick(page, 149)
    assert channels(page, "emoji-image") == []
    page.js(hover, "pointerleave", 0)
    tick(page, 1000)
    assert channels(page, "emoji-image") == []
    page.js(hover, "pointerenter", 0)
    tick(page, 150)
    settle_some(page)
    assert [c["id"] for c in channels(page, "emoji-image")] == ["%064x" % 1]
    assert page.js("""var send = document.querySelector('#onlineEmojiGrid .emojiSend');
        var layer = send.querySelector('.emojiAnimation');
        return [send.classList.contains('playing'), layer !== null && layer.src.indexOf('data:image/gif;base64,') === 0];""") \
        == [True, True]
    page.js(hover, "pointerleave", 0)
    page.js(hover, "pointerenter", 0)
    tick(page, 150)
    settle_some(page)
    assert len(channels(page, "emoji-image")) == 1  # fetched once


def test_never_more_than_four_previews_run_and_they_take_the_cards_in_order(page):
    items = [meme(n) for n in range(1, 11)]
    panel_room(page, rules=[legacy("emoji-search", ok=found(items, False, 10)), legacy("emoji-preview", hold=True)])
    open_panel(page)
    mode(page, "search")
    search(page, "很多")
    settle_some(page)
    assert held(page, "emoji-preview") == 4
    assert [c["id"] for c in channels(page, "emoji-preview")] == [i["id"] for i in items[:4]]
    url = "data:image/webp;base64," + PNG
    page.js("""var call = __fakeShell.calls().filter(function (c) { return c.channel === 'emoji-preview'; })[1];
        __fakeShell.resolve(call.seq, {ok: arguments[0]});""", url)
    settle_some(page)
    assert held(page, "emoji-preview") == 4
    assert [c["id"] for c in channels(page, "emoji-preview")] == [i["id"] for i in items[:5]]
    assert page.js("""var thumb = document.querySelectorAll('#onlineEmojiGrid .emojiThumb')[1];
        return [thumb.classList.contains('hasPreview'), thumb.src === arguments[0]];""", url) == [True, True]


def test_stars_add_a_search_result_and_take_a_favourite_away(page):
    panel_room(page, rules=[legacy("emoji-search", ok=found([meme(1)], False, 1)),
                            legacy("emoji-favorites", ok=[meme(2), meme(3)]), legacy("stickers-list", ok=[]),
                            legacy("emoji-favorite", ok=True), legacy("emoji-preview", hold=True)])
    open_panel(page)
    mode(page, "search")
    search(page, "开心")
    settle_some(page)
    star = """var star = document.querySelector('#onlineEmojiGrid .emojiStar');
        return [star.textContent, star.title, star.disabled];"""
    assert page.js(star) == ["☆", "添加收藏", False]
    page.js("document.querySelector('#onlineEmojiGrid .emojiStar').click();")
    settle_some(page)
    assert page.js(star) == ["★", "取消收藏", True]
    mode(page, "favorites")
    settle_some(page)
    assert page.js(star) == ["★", "取消收藏", False] and len(cards(page)) == 2
    page.js("document.querySelector('#onlineEmojiGrid .emojiStar').click();")
    settle_some(page)
    assert [(c["item"]["id"], c["favorite"]) for c in channels(page, "emoji-favorite")] == [
        ("%064x" % 1, True), ("%064x" % 2, False)]
    assert len(cards(page)) == 1


def test_a_meme_whose_preview_failed_still_sends_the_image_bytes(page):
    panel_room(page, rules=[
        legacy("emoji-search", ok=found([meme(7, keywords=("无语",))], False, 1)),
        legacy("emoji-preview", error="Error invoking remote method 'legacy': Error: 暂无缩略图，请点击重试"),
        legacy("emoji-image", ok={"name": "m7.png", "type": "image/png", "data": PNG}),
        legacy("room-send", ok={"messageId": "e1", "arrivalOrder": 51, "sentAt": NOW, "recipients": [BOB],
                                "attachments": [], "mentions": [], "receipt": {"total": 1}})])
    open_panel(page)
    mode(page, "search")
    search(page, "无语")
    settle_some(page)
    assert page.js("""var send = document.querySelector('#onlineEmojiGrid .emojiSend');
        var thumb = send.querySelector('.emojiThumb');
        return [send.getAttribute('aria-label'), send.title, thumb.alt, thumb.title];""") == [
        "发送 无语", "无语", "点击加载", "暂无缩略图，请点击重试"]
    page.screenshot("online-search")
    page.js("document.querySelector('#onlineEmojiGrid .emojiSend').click();")
    assert page.text("onlineEmojiStatus") == "正在下载并加密发送…"
    settle(page)
    page.wait("heldRecords.has('e1')")
    sent = [call["payload"] for call in channels(page, "room-send")]
    assert sent == [{"text": "", "attachments": [{"name": "m7.png", "type": "image/png", "data": PNG}],
                     "replyTo": None, "mentions": []}]
    page.wait("document.getElementById('toast').textContent === '表情已加入发送队列'")
    assert page.js("return [emojiPanelOpen(), heldRecords.get('e1').files.length, heldRecords.get('e1').out];") == [
        False, 1, True]


def test_a_sticker_send_with_a_failed_recipient_toasts_and_marks_the_message(page):
    answer = {"messageId": "st1", "id": "st1", "arrivalOrder": 52, "sentAt": NOW, "out": True, "recipients": [BOB],
              "failedRecipients": [BOB], "recipientProfiles": [{"peerId": BOB, "alias": "Bob"}],
              "receipt": {"total": 1, "failedRecipients": [BOB]}, "sticker": dict(STICKER)}
    panel_room(page, rules=[legacy("emoji-favorites", ok=[]), legacy("stickers-list", ok=[ENTRY]),
                            legacy("room-send-sticker", ok=answer)])
    open_panel(page)
    mode(page, "favorites")
    settle_some(page)
    assert page.js("""var tile = document.querySelector('#stickerGrid .stickerTile');
        return [tile.getAttribute('aria-label'), tile.querySelector('.stickerLabel').textContent,
                tile.querySelector('img').src.indexOf('data:image/png;base64,') === 0];""") == ["收到", "收到", True]
    assert page.text("stickerStatus") == "1 张表情 · 搜索仅在本机进行"
    page.screenshot("sticker-panel")
    page.js("document.querySelector('#stickerGrid .stickerTile').click();")
    assert page.text("stickerStatus") == "正在加密发送…"
    settle(page)
    page.wait("heldRecords.has('st1')")
    assert [c["id"] for c in channels(page, "room-send-sticker")] == [ENTRY["id"]]
    page.wait("document.getElementById('toast').textContent === '有成员未送达，请查看消息状态'")
    assert page.js("""var record = heldRecords.get('st1');
        return [record.statusElement.textContent, record.stickerPart !== null, emojiPanelOpen(), stickerPanelOpen()];""") \
        == ["未送达 1 人", True, False, False]


def test_editing_and_removing_a_sticker_asks_first(page):
    favorite = dict(ENTRY, favorite=True, sticker=dict(STICKER, name="好的"))
    panel_room(page, rules=[legacy("emoji-favorites", ok=[]), legacy("stickers-list", ok=[ENTRY]),
                            legacy("stickers-update", ok=favorite), legacy("stickers-delete", ok=True)])
    page.js("roomSession.room.name = '周末';")
    open_panel(page)
    mode(page, "favorites")
    settle_some(page)
    page.js("""document.querySelector('#stickerGrid .stickerTile').dispatchEvent(
        new MouseEvent('contextmenu', {bubbles: true, cancelable: true}));""")
    assert page.js("""return [document.getElementById('stickerDetail').hidden, document.getElementById('stickerName').value,
        document.getElementById('stickerTags').value, document.getElementById('stickerFavorite').textContent,
        document.getElementById('stickerSend').textContent];""") == [False, "收到", "好的", "☆ 收藏", "发送到「周末」"]
    page.js("document.getElementById('stickerFavorite').click();")
    settle_some(page)
    assert channels(page, "stickers-update")[-1]["favorite"] is True
    assert page.text("stickerFavorite") == "★ 已收藏"
    page.js("document.getElementById('stickerDelete').click();" + YIELD * 3)
    assert page.js("""return [document.getElementById('actionConfirm').classList.contains('show'),
        document.getElementById('actionTitle').textContent, document.getElementById('actionDescription').textContent,
        document.getElementById('actionAccept').textContent];""") == [
        True, "移除这张表情？", "仅从本机表情库移除，已发送的消息仍按房间规则保留。", "移除"]
    assert channels(page, "stickers-delete") == []
    page.js("document.getElementById('actionAccept').click();")
    settle_some(page)
    assert [c["id"] for c in channels(page, "stickers-delete")] == [ENTRY["id"]]
    assert page.js("return [document.getElementById('stickerDetail').hidden, stickerPanelOpen()];") == [True, True]
    assert len(channels(page, "stickers-list")) >= 3  # opened, after the edit, after the removal


def test_an_import_runs_alone_returns_to_all_and_reports_what_it_added(page):
    panel_room(page, rules=[legacy("emoji-favorites", ok=[]), legacy("stickers-import", hold=True),
                            legacy("stickers-list", match={"tab": "favorites"}, ok=[]),
                            legacy("stickers-list", ok=[ENTRY])])
    open_panel(page)
    mode(page, "favorites")
    page.js("document.getElementById('stickerFavorites').click();")
    settle_some(page)
    assert page.text("stickerStatus") == "还没有收藏，选中一张表情后点击收藏。"
    page.js("document.getElementById('stickerImport').click(); document.getElementById('stickerImport').click();")
    assert len(channels(page, "stickers-import")) == 1
    assert page.js("return document.getElementById('stickerImport').disabled;") is True

    def answer_import(outcome):
        page.js("""var calls = __fakeShell.calls().filter(function (c) { return c.channel === 'stickers-import'; });
            __fakeShell.resolve(calls[calls.length - 1].seq, {ok: arguments[0]});""", outcome)
        settle_some(page)

    answer_import({"added": 1, "errors": ["a.bmp：图片类型无效", "b.png：图片内容无效"]})
    assert page.text("stickerStatus") == "已导入 1 张。a.bmp：图片类型无效；b.png：图片内容无效"
    assert page.js("""return [stickers.tab, document.getElementById('stickerAll').classList.contains('active'),
        document.querySelectorAll('#stickerGrid .stickerTile').length];""") == ["all", True, 1]
    page.js("document.getElementById('stickerImport').click();")
    answer_import({"added": 2, "errors": []})
    assert page.text("stickerStatus") == "已导入 2 张，可选中后编辑名称和标签。"


def test_quoting_from_the_sticker_menu_fills_the_reply(page):
    panel_room(page)
    restore(page, [incoming("k3", sender=BOB, order=1, text="", attachments=[
        {"name": "p.png", "type": "image/png", "data": PNG, "width": 2, "height": 1}])])
    page.js("revealExplicitly(heldRecords.get('k3'));" + YIELD * 3)
    settle(page)
    page.js("""var record = heldRecords.get('k3');
        openStickerMenu(record, record.files[0], {clientX: 20, clientY: 30});""")
    assert page.js("""var menu = document.querySelector('.stickerMenu');
        return [menu.hidden, menu.style.left, menu.style.top, menu.dataset.messageId];""") == [False, "20px", "30px", "k3"]
    page.js("document.querySelector('.stickerMenu [data-action=quote]').click();")
    page.wait("!document.getElementById('replyPreview').hidden")
    assert page.text("replyPreviewText").endswith("[图片 / GIF]")
    assert page.js("return document.querySelector('.stickerMenu').hidden;") is True


def test_saving_a_received_sticker_hands_its_bytes_over_and_zeroes_them(page):
    panel_room(page, rules=[legacy("stickers-save", ok=ENTRY)])
    restore(page, [incoming("k1", sender=BOB, order=1, text="", sticker=dict(STICKER))])
    page.js("revealExplicitly(heldRecords.get('k1'));" + YIELD * 3)
    assert page.js("return heldRecords.get('k1').revealed;") is True
    settle(page)
    # Counted from here: the row's own drawing opened the part before.
    page.js("""window.opened = [];
        var realOpen = openFile;
        openFile = async function (part) { var got = await realOpen(part); opened.push(got.bytes); return got; };""")
    page.js("""var record = heldRecords.get('k1');
        openStickerMenu(record, record.stickerPart, {clientX: 5000, clientY: 5000});""")
    assert page.js("""var menu = document.querySelector('.stickerMenu');
        return [menu.hidden, menu.getAttribute('aria-label'), menu.style.left, menu.style.top,
                Array.from(menu.querySelectorAll('button')).map(function (b) { return b.textContent; })];""") == [
        False, "表情包操作", "%dpx" % (page.js("return innerWidth;") - 180), "%dpx" % (page.js("return innerHeight;") - 54),
        ["☆ 添加到收藏", "引用"]]
    page.js("document.querySelector('.stickerMenu [data-action=save]').click();")
    settle(page)
    page.wait("document.getElementById('toast').textContent === '已添加到表情包收藏'")
    assert [c["sticker"] for c in channels(page, "stickers-save")] == [
        {"v": 1, "name": "收到", "width": 2, "height": 1, "mime": "image/png", "data": PNG}]
    assert page.js("""return [opened.length, opened.every(function (b) { return b.length > 0 && b.every(function (x) {
        return x === 0; }); }), document.querySelector('.stickerMenu').hidden];""") == [1, True, True]


def test_a_failed_save_toasts_its_message(page):
    panel_room(page, rules=[legacy("stickers-save", error="Error invoking remote method 'legacy': 最多保存200张表情，请先移除一些")])
    restore(page, [incoming("k2", sender=BOB, order=1, text="", sticker=dict(STICKER))])
    page.js("revealExplicitly(heldRecords.get('k2'));" + YIELD * 3)
    page.js("document.querySelector('[data-message-id=\"k2\"] .saveSticker').click();")
    settle(page)
    page.wait("document.getElementById('toast').textContent === '最多保存200张表情，请先移除一些'")


# --- the real program ---

# B learns of A as the composer's test has its A learn of B (the page told it has the focus).
B_READY = A_MEMBERS
B_OPENS = """if (!emojiPanelOpen()) document.getElementById('emojiBtn').click();
    if (!emojiPanelOpen()) return false;
    document.querySelector('#emojiPanel [data-mode="search"]').click();
    document.getElementById('onlineEmojiQuery').value = '表情';
    document.getElementById('onlineEmojiForm').requestSubmit();
    return true;"""
B_CARDS = """return {cards: document.querySelectorAll('#onlineEmojiGrid .emojiCard').length,
    status: document.getElementById('onlineEmojiStatus').textContent,
    more: !document.getElementById('onlineEmojiMore').hidden,
    previews: document.querySelectorAll('#onlineEmojiGrid .hasPreview').length};"""
B_SENDS_MEME = """document.querySelector('#onlineEmojiGrid .emojiSend').click(); return true;"""
B_STICKER = """var bytes = Uint8Array.from(atob(arguments_png), function (c) { return c.charCodeAt(0); });
    var data = NativeBridge.bytesToBase64(bytes);
    await haldmereNative.saveSticker({v: 1, name: "收到", width: 2, height: 1, mime: "image/png", data: data});
    if (!emojiPanelOpen()) document.getElementById('emojiBtn').click();
    document.querySelector('#emojiPanel [data-mode="favorites"]').click();
    return true;"""
B_TILES = """return document.querySelectorAll('#stickerGrid .stickerTile').length;"""
A_RECEIVED = """var got = Array.from(heldRecords.values()).filter(function (r) { return !r.out; });
    return {images: got.filter(function (r) { return r.files.length > 0; }).length,
            stickers: got.filter(function (r) { return r.stickerPart !== null; }).length,
            rows: document.querySelectorAll('#chat .messageRow:not(.outgoing) .messageImage').length};"""


def test_a_meme_and_a_sticker_sent_from_the_panels_reach_the_other_program(request, display, bus):
    from test_message_list import program_wait
    from test_room_session import meet_in_one_room, two_programs
    with two_programs(request, display, bus) as (a, b):
        meet_in_one_room(a, b)
        program_wait(b, B_READY, lambda n: n >= 1, "B learns of A")
        program_wait(b, B_OPENS, lambda opened: opened, "B opens the search")
        first = program_wait(b, B_CARDS, lambda s: s["cards"] == 20 and s["more"], "B finds a first page")
        assert first["status"].startswith("找到 ")
        b.eval("document.getElementById('onlineEmojiMore').click(); return true;")
        program_wait(b, B_CARDS, lambda s: s["cards"] == 26 and not s["more"], "B finds the second page")
        program_wait(b, B_CARDS, lambda s: s["previews"] >= 4, "B's previews")
        b.screenshot("main", "meme-search")
        b.eval(B_SENDS_MEME)
        program_wait(a, A_RECEIVED, lambda s: s["images"] >= 1 and s["rows"] >= 1, "A receives the meme")
        program_wait(b, B_READY, lambda n: n >= 1, "B is active again")
        b.eval(B_STICKER.replace("arguments_png", '"%s"' % PNG))
        program_wait(b, B_TILES, lambda n: n == 1, "B's sticker library")
        b.screenshot("main", "sticker-panel")
        b.eval("document.querySelector('#stickerGrid .stickerTile').click(); return true;")
        program_wait(a, A_RECEIVED, lambda s: s["stickers"] >= 1, "A receives the sticker")
        a.screenshot("main", "received")
