"""The composer in the engine: the send order and its failures, the draft check on the fake clock, quoting and
the message menu's withdraw window, mentions chosen from the picker, and the draft masked around the caret,
driven through the fake shell."""
import pytest

from test_gate import NOW, YIELD, channels, settle
from test_message_list import PNG, incoming, restore
from test_vault import enter, legacy, own_view

BOB = "bobby0002"
MEMBERS = """otherMemberCount = function () { return 1; };
    roomMembers = function () { return [{peerId: "bobby0002", name: "Bob", online: true}]; };
    refreshComposer();"""
ACCEPTED = {"messageId": "s1", "arrivalOrder": 50, "sentAt": NOW, "recipients": [BOB, BOB],
            "attachments": [], "mentions": [], "receipt": {"total": 1}}


def room(page, rules=()):
    enter(page, rules=rules)
    page.js(MEMBERS)


def type_into(page, text):
    page.js("document.getElementById('messageInput').focus();")
    page.type("messageInput", text)
    page.js(YIELD * 2)


def send(page):
    page.js("document.getElementById('sendForm').requestSubmit();" + YIELD * 3)


def tick(page, ms):
    page.js("await __fakeClock.tick(arguments[0]);" + YIELD * 3, ms)


def sends(page):
    return [call["payload"] for call in channels(page, "room-send")]


def test_a_send_shows_progress_then_sends_the_trimmed_text_its_mentions_and_the_reply(page):
    room(page)
    restore(page, [incoming("q1", sender=BOB, order=1, text="原来的话")])
    page.js("openMessageMenu(heldRecords.get('q1'), {clientX: 5000, clientY: 5000});")
    assert page.js("""var menu = document.getElementById('messageMenu');
        return [menu.hidden, menu.style.left, menu.style.top,
                menu.querySelector('[data-action=withdraw]').hidden];""") == [
        False, "%dpx" % (page.js("return innerWidth;") - 180), "%dpx" % (page.js("return innerHeight;") - 125),
        True]
    page.js("document.querySelector('#messageMenu [data-action=quote]').click();" + YIELD * 5)
    page.wait("!document.getElementById('replyPreview').hidden")
    assert page.text("replyPreviewText").endswith("：原来的话")
    type_into(page, "  hi @")
    assert page.js("return !document.getElementById('mentionPicker').hidden;")
    assert page.js("""return Array.from(document.querySelectorAll('#mentionPicker .mentionItem')).map(function (i) {
        return i.querySelector('.mentionName').textContent + '|' + i.querySelector('.mentionHint').textContent; });""") \
        == ["所有人|通知房间所有成员", "Bob|在线"]
    page.keys("\ue015", "\ue015", "\ue007")  # ArrowDown twice, Enter chooses Bob
    page.js(YIELD * 2)
    assert page.js("return document.getElementById('messageInput').value;") == "  hi @Bob "
    type_into(page, "晚上好 ")
    send(page)
    assert page.text("procText") == "正在本机检测并加密…"
    assert page.js("return document.getElementById('messageInput').disabled;") is True
    assert sends(page) == [{"text": "hi @Bob 晚上好", "attachments": [], "replyTo": "q1",
                            "mentions": [{"peerId": BOB, "start": 3, "length": 4}]}]
    page.shell.answer([legacy("room-send", ok=ACCEPTED)])
    settle(page)
    page.wait("heldRecords.has('s1')")
    assert page.js("""var input = document.getElementById('messageInput');
        return [input.value, input.disabled, document.getElementById('replyPreview').hidden,
                composer.mentions.length];""") == ["", False, True, 0]


@pytest.mark.parametrize("rule, toast, feedback", [
    (legacy("room-send", ok={"messageId": "s1", "recipients": []}), "成员已断开，消息未发送", "成员已断开，消息未发送"),
    (legacy("room-send", error="本地模型不可用，未发送"), "本地模型不可用，未发送", "本地模型不可用，未发送"),
    (legacy("room-send", error="boom"), "boom", None),
], ids=["no recipients", "local model", "other failure"])
def test_a_send_that_is_not_accepted_keeps_the_draft(page, rule, toast, feedback):
    room(page, rules=[rule])
    type_into(page, "留着我")
    send(page)
    settle(page)
    page.wait("!composer.sending")
    assert page.text("toast") == toast
    assert page.js("""var line = document.getElementById('sendFeedback');
        return line.hidden ? null : line.textContent;""") == feedback
    assert page.js("return document.getElementById('messageInput').value;") == "留着我"
    assert page.js("return heldRecords.size;") == 0


def test_nothing_is_sent_alone_or_empty(page):
    enter(page)
    type_into(page, "hello")
    assert page.js("return document.getElementById('sendBtn').disabled;") is True
    assert page.js("return document.getElementById('sendBtn').title;") == "等待其他成员加入"
    send(page)
    page.js(MEMBERS + "document.getElementById('messageInput').value = '   '; refreshComposer();")
    send(page)
    assert sends(page) == []


def test_one_draft_check_500_ms_after_the_last_edit_and_none_during_a_composition(page):
    room(page)
    type_into(page, "a")
    tick(page, 300)
    type_into(page, "b")
    tick(page, 499)
    assert channels(page, "room-check-draft") == []
    tick(page, 1)
    assert [call["text"] for call in channels(page, "room-check-draft")] == ["ab"]
    page.js("""var input = document.getElementById('messageInput');
        input.dispatchEvent(new CompositionEvent('compositionstart'));
        input.value = 'abc'; input.dispatchEvent(new InputEvent('input'));""")
    tick(page, 1000)
    assert len(channels(page, "room-check-draft")) == 1


def test_withdraw_is_disabled_120000_ms_after_the_send_and_a_failure_toasts(page):
    room(page, rules=[legacy("room-withdraw", error="")])
    page.js("await renderMessage(arguments[0], {status: '等待送达'});", own_view("o1"))

    def withdraw_state():
        page.js("openMessageMenu(heldRecords.get('o1'), {clientX: 10, clientY: 10});")
        return page.js("""var button = document.querySelector('#messageMenu [data-action=withdraw]');
            return [button.hidden, button.disabled, button.title];""")

    # The wall clock moves alone: the window is measured from the send time, not from timers.
    page.js("__fakeClock.setWall(arguments[0]);", NOW + 119999)
    assert withdraw_state() == [False, False, ""]
    page.js("document.querySelector('#messageMenu [data-action=withdraw]').click();" + YIELD * 3)
    settle(page)
    assert page.text("toast") == "撤回失败，请重试"
    assert page.js("return document.getElementById('messageMenu').hidden;") is True
    page.js("__fakeClock.setWall(arguments[0]);", NOW + 120000)
    assert withdraw_state() == [False, True, "超过两分钟，无法撤回"]


def test_hover_mode_shows_two_characters_and_the_peek_button_shows_all_while_held(page):
    room(page)
    type_into(page, "今晚八点")
    masked = """var input = document.getElementById('messageInput');
        var mirror = document.getElementById('draftPrivacyMirror');
        return [input.classList.contains('draft-masked'), mirror.hidden,
                Array.from(mirror.children).map(function (s) { return s.className + ':' + s.textContent; })];"""
    assert page.js(masked) == [True, False, ["draftPrefixMask:今晚", "draftVisible:八点", "draftSuffixMask:"]]
    assert page.js("""return [getComputedStyle(document.getElementById('messageInput')).color,
        getComputedStyle(document.querySelector('.draftPrefixMask')).color];""") == ["rgba(0, 0, 0, 0)"] * 2
    assert page.js("var p = document.getElementById('draftPeekBtn'); return [p.hidden, p.textContent, p.title];") \
        == [False, "按住查看", "按住查看全部输入"]
    page.screenshot("masked-draft")
    page.js("""var peek = document.getElementById('draftPeekBtn');
        peek.dispatchEvent(new PointerEvent('pointerdown', {isPrimary: true, button: 0, pointerId: 1}));""")
    assert page.js(masked)[:2] == [False, True]
    page.js("""document.getElementById('draftPeekBtn').dispatchEvent(
        new PointerEvent('pointerup', {isPrimary: true, button: 0, pointerId: 1}));""")
    assert page.js(masked)[:2] == [True, False]
    page.screenshot("composer")


def test_the_mask_follows_the_text_display_and_backspace_removes_a_mention_whole(page):
    room(page)
    type_into(page, "@")
    page.keys("\ue015", "\ue007")  # the all-members entry
    page.js(YIELD * 2)
    assert page.js("return [document.getElementById('messageInput').value, composer.mentions];") == [
        "@所有人 ", [{"peerId": "__all_members__", "start": 0, "length": 4, "label": "@所有人"}]]
    page.js("applyTextDisplay('automatic');")
    assert page.js("""return [document.getElementById('messageInput').classList.contains('draft-masked'),
        document.getElementById('draftPeekBtn').hidden];""") == [False, True]
    page.js("applyTextDisplay('hover');")
    assert page.js("return document.getElementById('messageInput').classList.contains('draft-masked');") is True
    page.keys("\ue003")  # Backspace after the mention's space
    page.js(YIELD * 2)
    assert page.js("return [document.getElementById('messageInput').value, composer.mentions.length];") == ["", 0]



def test_nine_images_add_eight_a_removal_revokes_and_the_send_carries_the_bytes(page):
    room(page, rules=[legacy("room-send", ok=dict(ACCEPTED, attachments=[{"lazy": True, "name": "p0.png"}]))])
    page.js("""window.revoked = [];
        var revoke = URL.revokeObjectURL;
        URL.revokeObjectURL = function (url) { revoked.push(url); return revoke.call(URL, url); };
        var bytes = Uint8Array.from(atob(arguments[0]), function (c) { return c.charCodeAt(0); });
        var files = [];
        for (var i = 0; i < 9; i++) files.push(new File([bytes], "p" + i + ".png", {type: i === 0 ? "" : "image/png"}));
        addAttachments(files);""", PNG)
    assert page.text("toast") == "每次最多 8 张，总大小不超过 30 MB"
    tray = """return Array.from(document.querySelectorAll('#attachmentTray img')).map(function (i) { return i.alt; });"""
    assert page.js(tray) == ["待发送图片"] * 8
    assert page.js("return composer.pending.every(function (e) { return /^[A-Za-z0-9_-]{16}$/.test(e.id); });")
    url = page.js("return composer.pending[7].url;")
    page.js("document.querySelectorAll('#attachmentTray button')[7].click();")
    assert page.js("return revoked;") == [url]
    assert len(page.js(tray)) == 7
    page.js("composer.pending.splice(1); paintTray(); refreshComposer();")
    assert page.js("return document.getElementById('sendBtn').disabled;") is False
    send(page)
    settle(page)
    payload = sends(page)[0]
    assert payload["text"] == "" and payload["attachments"] == [{"name": "p0.png", "type": "image/png", "data": PNG}]
    page.wait("!composer.sending")
    assert page.js("return [composer.pending.length, document.querySelectorAll('#attachmentTray img').length];") \
        == [0, 0]



KEY = """document.getElementById(arguments[0]).dispatchEvent(new KeyboardEvent(arguments[1], Object.assign(
    {bubbles: true, cancelable: true}, arguments[2])));"""


def test_the_reveal_shortcut_is_recorded_saved_and_held_in_the_input(page):
    room(page)
    page.js("document.getElementById('roomDraftShortcutRecord').focus();"
            "document.getElementById('roomDraftShortcutRecord').click();")
    assert page.text("roomDraftShortcutRecord") == "请按下组合键，Esc 取消"
    assert page.text("roomDraftShortcutStatus") == "使用带 ⌘、⌃ 或 ⌥ 的组合键；避开系统常用快捷键。"
    page.js(KEY, "roomDraftShortcutRecord", "keydown", {"key": "c", "code": "KeyC", "metaKey": True})
    assert page.text("roomDraftShortcutStatus") == "这个组合键不可用，请换一个，例如 ⌃⇧Space。"
    page.js(KEY, "roomDraftShortcutRecord", "keydown", {"key": "Control", "code": "ControlLeft", "ctrlKey": True})
    assert page.text("roomDraftShortcutRecord") == "请按下组合键，Esc 取消"
    page.js(KEY, "roomDraftShortcutRecord", "keydown",
            {"key": " ", "code": "Space", "ctrlKey": True, "shiftKey": True})
    assert page.text("roomDraftShortcutStatus") == "已设置，仅在当前输入框中生效。"
    assert page.text("roomDraftShortcutRecord") == "⌃⇧Space"
    assert page.js("return JSON.parse(localStorage.getItem('morvel.draftRevealShortcut'));") == {
        "code": "Space", "meta": False, "ctrl": True, "alt": False, "shift": True}
    type_into(page, "今晚八点")
    assert page.js("var p = document.getElementById('draftPeekBtn'); return [p.textContent, p.title];") == [
        "⌃⇧Space 查看", "按住 ⌃⇧Space 临时查看全部输入，松开恢复隐藏"]
    masked = "return document.getElementById('messageInput').classList.contains('draft-masked');"
    page.js(KEY, "messageInput", "keydown", {"key": " ", "code": "Space", "ctrlKey": True, "shiftKey": True})
    assert page.js(masked) is False
    page.js(KEY, "messageInput", "keyup", {"key": "Shift", "code": "ShiftLeft", "ctrlKey": True})
    assert page.js(masked) is True
    page.js("document.getElementById('roomDraftShortcutClear').click();")
    assert page.text("roomDraftShortcutStatus") == "已恢复鼠标按住查看。"
    assert page.js("return localStorage.getItem('morvel.draftRevealShortcut');") == "null"
    assert page.text("roomDraftShortcutRecord") == "设置快捷键"


# --- the real program ---

# The members' section fills the member list; until it does, the test gives A the room's profiles as members.
# No window manager runs under the test's display to give A's window the focus: the page is told it has it.
A_MEMBERS = """document.hasFocus = function () { return true; };
    var profiles = await haldmereNative.getProfiles();
    var list = (Array.isArray(profiles) ? profiles : []).filter(function (p) { return p && p.peerId; });
    if (list.length === 0) return 0;
    otherMemberCount = function () { return list.length; };
    roomMembers = function () {
      return list.map(function (p) { return {peerId: p.peerId, name: p.alias || "", online: true}; });
    };
    roomSession.windowActive = true; window.focus(); refreshComposer();
    return list.length;"""
B_FIRST = """return await haldmereNative.sendMessage({text: "先说一句", attachments: [], replyTo: null, mentions: []})
    .then(function () { return "sent"; }, function (e) { return String(e && e.message); });"""
A_QUOTES = """var record = Array.from(heldRecords.values()).filter(function (r) { return !r.out; })[0];
    if (!record) return false;
    openMessageMenu(record, {clientX: 100, clientY: 100});
    document.querySelector('#messageMenu [data-action=quote]').click();
    for (var i = 0; i < 50 && document.getElementById('replyPreview').hidden; i++) {
      await new Promise(function (r) { setTimeout(r, 20); });
    }
    return document.getElementById('replyPreviewText').textContent ||
      JSON.stringify(Object.entries(readabilityFlags()).filter(function (e) {
        return READABLE_NEEDS.indexOf(e[0]) >= 0 ? e[1] !== true : e[1] === true; }));"""
A_TYPES = """var input = document.getElementById('messageInput');
    input.focus(); input.value = '@'; input.setSelectionRange(1, 1);
    input.dispatchEvent(new InputEvent('input', {inputType: 'insertText', data: '@'}));
    var items = document.querySelectorAll('#mentionPicker .mentionItem');
    items[items.length - 1].click();
    input.value += '你好'; input.dispatchEvent(new InputEvent('input', {inputType: 'insertText', data: '好'}));
    document.getElementById('sendForm').requestSubmit();
    return input.value;"""
B_ROW = """var rows = Array.from(document.querySelectorAll("#chat .messageRow")).filter(function (row) {
      return !row.classList.contains("outgoing") && row.querySelector(".messageQuote") !== null; });
    if (rows.length === 0) return null;
    var row = rows[rows.length - 1];
    row.dispatchEvent(new MouseEvent("click", {bubbles: true}));
    var mention = row.querySelector(".messageText .mention");
    return {text: row.querySelector(".messageText").textContent, mention: mention ? mention.textContent : null,
            quote: row.querySelector(".messageQuote").textContent};"""


def test_a_message_with_a_mention_and_a_quote_reaches_the_other_program(request, display, bus):
    from test_message_list import program_wait
    from test_room_session import meet_in_one_room, two_programs
    with two_programs(request, display, bus) as (a, b):
        meet_in_one_room(a, b)
        program_wait(a, A_MEMBERS, lambda n: n >= 1, "A learns of B")
        program_wait(b, B_FIRST, lambda s: s == "sent", "B sends first")
        b.eval("roomSession.windowActive = true; window.focus(); return true;")
        quoted = program_wait(a, A_QUOTES, lambda s: s, "A quotes")
        assert quoted.endswith("：先说一句")
        a.screenshot("main", "composer")
        assert a.eval(A_TYPES) == "@乙 你好"
        row = program_wait(b, B_ROW, lambda s: s is not None and s["mention"] is not None, "B receives")
        assert row["text"] == "@乙 你好" and row["mention"] == "@乙" and "先说一句" in row["quote"]
        b.screenshot("main", "mention-and-quote")
