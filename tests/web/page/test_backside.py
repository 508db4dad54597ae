"""The maker letter and the feedback sheet in the engine, on the fake clock, against the feedback commands
answered by the fake shell in the program's letter-view format: the sheet and its envelope, writing and
sending, the list's merge rule, reading receipts, the counts, the badge and the reply notice, the reply check,
the corner's cord and the letter's hand font."""
import json

import pytest

from test_gate import YIELD
from test_side_panel import commands

NOW = 1767225600000
FUNCTIONS = ["isOpen", "open", "close", "setSidebarOpen", "openInbox", "checkReplies", "configure", "setBlocked",
             "refresh"]


def letter(ident, text="一封信", kind="idea", pending=False, status="sent", messages=None, unread=(),
           notify=(), created=NOW - 3600000, error="", contact=""):
    """A letter view as the feedback commands answer it."""
    if messages is None:
        messages = [message(ident + "-u", "user", text, created, pending)]
    return {"id": ident, "kind": kind, "text": text, "contact": contact, "createdAt": created,
            "updatedAt": created, "status": status, "messages": messages, "pending": pending, "error": error,
            "unreadCount": len(unread), "unreadMessageIds": list(unread), "notificationMessageIds": list(notify),
            "latestUnreadMessageId": unread[-1] if unread else None,
            "latestNotificationMessageId": notify[-1] if notify else None}


def message(ident, author, text, created=NOW - 1800000, pending=False):
    return {"id": ident, "author": author, "text": text, "createdAt": created, "pending": pending}


def settle(page, times=5):
    page.js(YIELD * times)


def start(page, rules=(), sidebar=True, **kind):
    """The main page on the fake clock, focused, its interface released, the sidebar reported open."""
    page.open(clock=NOW, **kind)
    if rules:
        page.shell.answerFirst(list(rules))
    page.shell.setWindow({"focused": True, "visible": True})
    page.js("morvelBackside.setBlocked(false);")
    if sidebar:
        page.js("morvelBackside.setSidebarOpen(true);")
    settle(page)


calls = commands


def attr(page, selector, name):
    return page.js("var e = document.querySelector(arguments[0]); return e ? e.getAttribute(arguments[1]) : null;",
                   selector, name)


def open_sheet(page):
    page.js('document.getElementById("backsideCorner").click();')
    settle(page)


def open_envelope(page):
    page.js('document.getElementById("bsOpenEnvelope").click();')
    page.clock.tick(700)
    settle(page)


def write(page, text, contact=""):
    page.js("""var c = document.getElementById("bsContent"); c.value = arguments[0];
        c.dispatchEvent(new Event("input"));
        document.getElementById("bsContact").value = arguments[1];""", text, contact)


def send(page):
    page.js('document.getElementById("bsWrite").requestSubmit();')
    settle(page)


def status(page):
    return page.js('var s = document.getElementById("bsStatus");'
                   'return [s.textContent, s.hasAttribute("data-error")];')


def focused(page):
    return page.js("return document.activeElement ? document.activeElement.id : null;")


# --- the sheet ---

def test_the_global_and_the_sheet_structure(page):
    start(page)
    shape = page.js("""return {keys: Object.keys(morvelBackside).sort(), frozen: Object.isFrozen(morvelBackside),
        functions: Object.keys(morvelBackside).every(function (k) { return typeof morvelBackside[k] === "function"; })};""")
    assert shape == {"keys": sorted(FUNCTIONS), "frozen": True, "functions": True}
    sheet = page.js("""var s = document.getElementById("backsideSheet");
        return [s.tagName, s.getAttribute("aria-modal"), s.getAttribute("data-open"), s.inert,
                s.getAttribute("aria-hidden"), s.parentElement === document.body];""")
    assert sheet == ["SECTION", "true", "false", True, "true", True]
    fields = page.js("""return ["bsContent", "bsFollowup", "bsContact"].map(function (id) {
        var e = document.getElementById(id); return [e.maxLength, e.getAttribute("aria-label"), e.placeholder,
        e.getAttribute("autocomplete")]; });""")
    assert fields == [[800, "反馈内容", "想对我们说些什么？", None], [800, "补充内容", "还有想补充的吗？", None],
                      [200, "联系方式，选填", "邮箱或你方便联系的方式", "off"]]
    texts = {i: page.text(i) for i in ["bsOpenEnvelope", "bsReplyToTeam", "bsReseal", "bsWriteTab", "bsInboxTab",
                                        "bsSubmit", "bsInboxTitle", "bsListBack", "bsRefresh", "bsFollowupSend",
                                        "bsReload", "bsNotificationOpen", "bsNotificationDismiss", "bsCount"]}
    assert texts == {"bsOpenEnvelope": "查看这封信↗", "bsReplyToTeam": "↩回信给我们", "bsReseal": "收好信纸",
                     "bsWriteTab": "写封信", "bsInboxTab": "我的来信", "bsSubmit": "寄出这封信↗",
                     "bsInboxTitle": "我的来信", "bsListBack": "全部来信", "bsRefresh": "检查回信",
                     "bsFollowupSend": "补充来信", "bsReload": "重新读取本机来信",
                     "bsNotificationOpen": "📮 你的反馈有新回复查看回信↗", "bsNotificationDismiss": "×",
                     "bsCount": "0 / 800"}
    corner = page.js("""var c = document.getElementById("backsideCorner");
        return [c.getAttribute("aria-label"), c.title, c.getAttribute("aria-expanded"), c.dataset.pose,
                c.dataset.act, c.dataset.tugCount, c.hidden];""")
    assert corner == ["关于作者与意见反馈", "关于作者 · 写信反馈", "false", "wave", "wave", "0", False]


def test_the_companion_pictures_and_the_seal_load_in_the_engine(page):
    start(page)
    page.clock.tick(1000)
    page.screenshot("backside-corner-turn")
    open_sheet(page)
    page.screenshot("backside-stage")
    loaded = page.js("""var pictures = Array.from(document.querySelectorAll("#backsideSheet img"));
        await Promise.all(pictures.map(function (p) { return p.decode(); }));
        var figure = getComputedStyle(document.querySelector(".bsCornerFigure")).backgroundImage;
        var frames = new Image();
        frames.src = figure.replace(/^url\\("?/, "").replace(/"?\\)$/, "");
        await frames.decode();
        return {pictures: pictures.map(function (p) {
                  return [p.className, p.getAttribute("src"), p.complete && p.naturalWidth > 0]; }),
                holding: [pictures[0].naturalWidth, pictures[0].naturalHeight],
                frames: [frames.naturalWidth, frames.naturalHeight, /backside-companion-rope\\.webp/.test(figure)]};""")
    seal = "assets/backside-foil-logo.svg"
    assert loaded == {"pictures": [["bsCompanionHolding", "assets/backside-companion-holding.webp", True],
                                   ["bsStageSeal", seal, True], ["bsLetterSeal", seal, True], ["bsCrest", seal, True]],
                      "holding": [760, 847], "frames": [880, 880, True]}
    # The seal lies on the envelope's flap: 51.2 % and 56.1 % of the figure, 6.3 % of its width.
    place = page.js("""var f = document.querySelector(".bsCompanionFigure").getBoundingClientRect();
        var s = document.querySelector(".bsStageSeal").getBoundingClientRect();
        return [(s.left + s.width / 2 - f.left) / f.width, (s.top + s.height / 2 - f.top) / f.height,
                s.width / f.width];""")
    assert [round(v, 3) for v in place] == [0.512, 0.561, 0.063]


def test_the_corner_opens_escape_closes_and_the_envelope_opens(page):
    start(page)
    open_sheet(page)
    state = page.js("""var c = document.getElementById("backsideCorner");
        return [document.getElementById("backsideSheet").dataset.open, c.getAttribute("aria-label"), c.title,
                c.getAttribute("aria-expanded"), document.body.classList.contains("backside-open"),
                morvelBackside.isOpen()];""")
    assert state == ["true", "合上信笺，返回聊天", "合上信笺 · 返回聊天", "true", True, True]
    assert focused(page) == "bsOpenEnvelope"
    page.js('document.getElementById("bsOpenEnvelope").click();')
    assert page.text("bsEnvelopeStatus") == "正在拆信"
    assert attr(page, "#backsideSheet", "data-envelope") == "opening"
    page.clock.tick(679)
    assert attr(page, "#backsideSheet", "data-envelope") == "opening"
    page.clock.tick(1)
    assert page.text("bsEnvelopeStatus") == "信已展开"
    assert attr(page, "#backsideSheet", "data-envelope") == "open"
    assert focused(page) == "bsReplyToTeam"
    page.keys("\ue00c")  # Escape
    settle(page)
    assert attr(page, "#backsideSheet", "data-open") == "false"
    assert page.js('return document.body.classList.contains("backside-open");') is False
    assert focused(page) == "backsideCorner"
    assert attr(page, "#backsideCorner", "aria-label") == "关于作者与意见反馈"


def test_with_reduced_motion_the_envelope_opens_after_20_ms_and_the_corner_never_plays(make_page):
    page = make_page(reduced_motion=True)
    start(page)
    assert attr(page, "#backsideCorner", "data-act") == "idle"
    page.clock.tick(2000)
    assert attr(page, "#backsideCorner", "data-tug-count") == "0"
    open_sheet(page)
    page.js('document.getElementById("bsOpenEnvelope").click();')
    page.clock.tick(19)
    assert attr(page, "#backsideSheet", "data-envelope") == "opening"
    page.clock.tick(1)
    assert page.text("bsEnvelopeStatus") == "信已展开"


def alone_with_switchable_motion(page):
    """The sheet's script alone on a blank page of the harness, its reduced-motion query one the test switches:
    the engine's own setting is fixed for a browser session. `__motion(true)` turns reduced motion on and tells
    the script as the engine would."""
    page.open("__harness__/blank.html", clock=NOW, ready=False)
    page.js("""var base = document.createElement("base");
        base.href = "/";  // the sheet's pictures are addressed from the front end's root
        document.head.prepend(base);
        var listeners = [];
        var query = {media: "(prefers-reduced-motion: reduce)", matches: false,
          addEventListener: function (type, fn) { if (type === "change") listeners.push(fn); },
          removeEventListener: function () {}};
        var real = window.matchMedia.bind(window);
        window.matchMedia = function (text) { return /prefers-reduced-motion/.test(text) ? query : real(text); };
        window.__motion = function (reduce) {
          query.matches = reduce;
          listeners.forEach(function (fn) { fn({matches: reduce, media: query.media}); });
        };
        await new Promise(function (resolve, reject) {
          var script = document.createElement("script");
          script.src = "/backside.js";
          script.onload = resolve;
          script.onerror = function () { reject(new Error("backside.js did not load")); };
          document.head.appendChild(script);
        });""")
    page.shell.setWindow({"focused": True, "visible": True})
    page.js("morvelBackside.setBlocked(false); morvelBackside.setSidebarOpen(true);")
    settle(page)


def test_reduced_motion_switched_on_stops_the_play_and_completes_an_opening_at_once(page):
    alone_with_switchable_motion(page)
    page.clock.tick(1000)
    assert [attr(page, "#backsideCorner", n) for n in ["data-act", "data-pose"]] == ["turn", "turn"]
    page.js("__motion(true);")
    assert [attr(page, "#backsideCorner", n) for n in ["data-act", "data-pose"]] == ["idle", "rest"]
    assert close_to(cord(page), "rest")
    page.js("__motion(false);")
    open_sheet(page)
    page.js('document.getElementById("bsOpenEnvelope").click();')
    page.clock.tick(100)
    assert attr(page, "#backsideSheet", "data-envelope") == "opening"
    page.js("__motion(true);")
    assert attr(page, "#backsideSheet", "data-envelope") == "open"
    assert page.text("bsEnvelopeStatus") == "信已展开"
    assert focused(page) == "bsReplyToTeam"
    # The opening's own timer, still due at 680 ms, changes nothing more.
    page.js('document.getElementById("bsReseal").click();')
    page.clock.tick(700)
    assert attr(page, "#backsideSheet", "data-envelope") == "sealed"


def test_an_answer_to_an_earlier_opening_is_not_shown(page):
    start(page)
    page.shell.answerFirst([{"command": "feedback_list", "hold": True, "times": 1}])
    open_sheet(page)
    held = [c for c in page.shell.calls() if c["command"] == "feedback_list" and c["state"] == "held"]
    assert len(held) == 1
    page.js("morvelBackside.close({});")
    open_sheet(page)
    page.shell.resolve(held[0]["seq"], {"ok": [letter("old", "早先的信")]})
    settle(page)
    page.js('document.getElementById("bsInboxTab").click();')
    settle(page)
    assert "早先的信" not in page.text("bsTicketList")
    assert page.text("bsTicketList") == "这里还没有来信。寄出的信与回复会保留在这里。"


# --- writing ---

def test_writing_empty_pending_retry_changed_and_no_credential(page):
    start(page, [{"command": "feedback_submit", "ok": letter("p1", "第一封", pending=True), "times": 1},
                 {"command": "feedback_refresh", "ok": letter("p1", "第一封", pending=True), "times": 1},
                 {"command": "feedback_submit", "ok": {"saved": True}, "times": 1}])
    open_sheet(page)
    page.js('document.getElementById("bsReplyToTeam").click();')
    assert focused(page) == "bsContent"
    write(page, "   ")
    send(page)
    assert status(page) == ["先写下一点内容，再寄出吧。", True]
    assert calls(page, "feedback_submit") == []
    write(page, " 第一封 ")
    send(page)
    assert calls(page, "feedback_submit") == [{"kind": "idea", "text": "第一封", "contact": None}]
    assert status(page) == ["尚未寄出，可重试。内容和来信凭证已保留在这台 Mac。", True]
    send(page)
    assert calls(page, "feedback_refresh") == [{"id": "p1"}]
    assert len(calls(page, "feedback_submit")) == 1
    page.js('document.querySelector(\'.bsKind[data-kind="bug"]\').click();')
    assert page.js('return document.getElementById("bsContent").placeholder;') == \
        "发生了什么？\n告诉我们，你当时正在做什么。"
    write(page, "第一封", "me@example.org")
    send(page)
    assert calls(page, "feedback_submit")[1] == {"kind": "bug", "text": "第一封", "contact": "me@example.org"}
    assert status(page) == ["没有收到来信凭证，请重试。", True]


def test_a_sent_letter_clears_the_form_and_opens_the_inbox_on_it(page):
    sent = letter("s1", "写好了", messages=[message("s1-u", "user", "写好了")])
    start(page, [{"command": "feedback_submit", "ok": {"ticket": sent}}])
    open_sheet(page)
    page.js('document.getElementById("bsReplyToTeam").click();')
    write(page, "写好了")
    send(page)
    assert status(page) == ["信已寄出。之后可在「我的来信」里检查回信。", False]
    assert page.js('return document.getElementById("bsContent").value;') == ""
    assert page.text("bsCount") == "0 / 800"
    assert attr(page, "#backsideSheet", "data-view") == "inbox"
    assert attr(page, "#backsideSheet", "data-detail") == ""


@pytest.mark.parametrize("still_pending", [True, False], ids=["still pending", "sent meanwhile"])
def test_a_submission_held_across_closing_is_found_by_its_signature(page, still_pending):
    start(page, [{"command": "feedback_submit", "hold": True, "times": 1},
                 {"command": "feedback_refresh", "ok": letter("h1", "等一等", pending=True)}])
    open_sheet(page)
    page.js('document.getElementById("bsReplyToTeam").click();')
    write(page, "等一等")
    send(page)
    page.js("morvelBackside.close({});")
    settle(page)
    held = [c for c in page.shell.calls() if c["command"] == "feedback_submit"][0]
    page.shell.answerFirst([{"command": "feedback_list", "ok": [letter("h1", "等一等", pending=still_pending)]}])
    page.shell.resolve(held["seq"], {"error": "连接中断"})
    settle(page)
    open_sheet(page)
    if still_pending:
        assert page.js('return document.getElementById("bsContent").value;') == "等一等"
        page.js('document.getElementById("bsReplyToTeam").click();')
        send(page)
        assert calls(page, "feedback_refresh") == [{"id": "h1"}]
        assert len(calls(page, "feedback_submit")) == 1
    else:
        assert page.js('return document.getElementById("bsContent").value;') == ""
        assert status(page) == ["上一封信已寄出，可在「我的来信」里查看。", False]


# --- merging ---

def test_a_late_shorter_answer_and_a_pending_follow_up_keep_the_known_thread(page):
    reply = message("t1", "team", "谢谢你的来信", NOW - 60000)
    known = letter("m1", "问题", status="replied", messages=[message("m1-u", "user", "问题"), reply],
                   unread=["t1"], notify=["t1"])
    followup = message("f1", "user", "补充一句", NOW - 1000, pending=True)
    with_followup = dict(known, messages=known["messages"] + [followup], pending=True)
    start(page, [{"command": "feedback_list", "ok": [known], "times": 1},
                 {"command": "feedback_mark_notified", "ok": letter("m1", "问题"), "times": 1},
                 {"command": "feedback_followup", "ok": with_followup, "times": 1},
                 {"command": "feedback_refresh", "ok": known}])
    settle(page)
    # The notice's report came back with a shorter thread: the reply stays.
    assert len(calls(page, "feedback_mark_notified")) == 1
    page.js('morvelBackside.openInbox("m1", "");')
    settle(page)
    assert "谢谢你的来信" in page.text("bsThread")
    page.js('document.getElementById("bsFollowup").value = "补充一句";'
            'document.getElementById("bsFollowupForm").requestSubmit();')
    settle(page)
    assert status(page) == ["补充尚未寄出，可在这封来信里重试。内容已保留。", True]
    page.js('document.getElementById("bsRefresh").click();')
    settle(page)
    assert "补充一句" in page.text("bsThread")


def test_a_list_keeps_its_order_and_a_new_letter_goes_above(page):
    listed = [letter("A", "甲"), letter("B", "乙"), letter("C", "丙")]
    start(page, [{"command": "feedback_list", "ok": listed},
                 {"command": "feedback_submit", "ok": letter("D", "丁")}])
    open_sheet(page)
    page.js('document.getElementById("bsInboxTab").click();')
    settle(page)
    order = 'return Array.from(document.querySelectorAll("#bsTicketList .bsTicket")).map(function (b) {' \
            ' return b.dataset.id; });'
    assert page.js(order) == ["A", "B", "C"]
    page.js('document.getElementById("bsWriteTab").click();')
    write(page, "丁")
    send(page)
    page.js('document.getElementById("bsListBack").click();')
    assert page.js(order) == ["D", "A", "B", "C"]
    meta = page.js('return document.querySelector("#bsTicketList .bsTicket .bsTicketMeta").textContent;')
    assert meta.startswith("一个想法 · 已寄出 · ")


# --- reading ---

def reading_page(page, offset):
    """A letter whose one team reply sits `offset` px below the visible bottom of the scroll area (negative:
    inside it), shown in the inbox."""
    reply = message("r1", "team", "回复", NOW - 60000)
    view = letter("L", "信", status="replied", messages=[message("L-u", "user", "信"), reply], unread=["r1"])
    start(page, [{"command": "feedback_list", "ok": [view]},
                 {"command": "feedback_mark_read", "ok": dict(view, unreadMessageIds=[], unreadCount=0)}])
    page.js('morvelBackside.openInbox("L", "");')
    settle(page)
    page.clock.tick(360)
    settle(page)
    # Place the reply by padding the thread, then read its scroll from the start.
    page.js("""var scroll = document.querySelector(".bsScroll"); var team = document.querySelector(
          '.bsMessage[data-author="team"]'); var thread = document.getElementById("bsThread");
        thread.style.paddingTop = "0px"; scroll.scrollTop = 0;
        var box = scroll.getBoundingClientRect(); var r = team.getBoundingClientRect();
        var want = box.bottom - r.height + arguments[0];
        var bottom = Math.min(box.bottom, innerHeight);
        want = bottom - (r.height) + arguments[0];
        thread.style.paddingTop = Math.max(0, want - r.top + scroll.scrollTop) + "px";
        scroll.scrollTop = 0;
        return null;""", offset)


def test_a_reply_in_view_is_reported_180_ms_later_one_at_the_edge_is_not(page):
    reading_page(page, -40)
    page.js('document.querySelector(".bsScroll").dispatchEvent(new Event("scroll"));')
    page.clock.tick(179)
    assert calls(page, "feedback_mark_read") == []
    page.clock.tick(1)
    settle(page)
    assert calls(page, "feedback_mark_read") == [{"id": "L", "messageIds": ["r1"]}]


def test_a_reply_visible_by_16_px_is_not_reported(page):
    reading_page(page, 0)
    page.js("""var team = document.querySelector('.bsMessage[data-author="team"]');
        var scroll = document.querySelector(".bsScroll"); var box = scroll.getBoundingClientRect();
        var bottom = Math.min(box.bottom, innerHeight); var r = team.getBoundingClientRect();
        var thread = document.getElementById("bsThread");
        thread.style.paddingTop = (parseFloat(thread.style.paddingTop) + (bottom - 16 - r.top)) + "px";
        scroll.dispatchEvent(new Event("scroll"));""")
    top = page.js("""var team = document.querySelector('.bsMessage[data-author="team"]');
        var box = document.querySelector(".bsScroll").getBoundingClientRect();
        return Math.min(box.bottom, innerHeight) - team.getBoundingClientRect().top;""")
    assert abs(top - 16) < 1
    page.clock.tick(400)
    settle(page)
    assert calls(page, "feedback_mark_read") == []


def test_losing_focus_closes_at_once_and_nothing_is_read_while_inactive(page):
    reading_page(page, -40)
    page.js('document.getElementById("bsListBack").focus();')
    page.shell.setWindow({"focused": False})
    settle(page)
    assert attr(page, "#backsideSheet", "data-open") == "false"
    assert attr(page, "#backsideSheet", "data-immediate") == ""
    assert focused(page) != "backsideCorner"
    page.clock.tick(1000)
    assert calls(page, "feedback_mark_read") == []


# --- counts and the notice ---

def test_counts_badge_and_the_reply_notice(page):
    many = ["m%d" % i for i in range(120)]
    text = "一二三四五六七八九十" * 5
    big = letter("big", text, status="replied",
                 messages=[message("big-u", "user", text)] + [message(i, "team", "回复", NOW - 1000) for i in many],
                 unread=many, notify=["m119"])
    start(page, [{"command": "feedback_list", "ok": [big]},
                 {"command": "feedback_mark_notified", "error": "写入失败", "times": 1}], sidebar=False)
    page.js("morvelBackside.checkReplies();")
    settle(page)
    # Sidebar and sheet closed: no badge even with unread replies.
    assert page.js('return document.getElementById("backsideReplyBadge").hidden;') is True
    notice = page.js('return document.querySelector("#backsideReplyToast .bsNoticeCopy").textContent;')
    assert notice == "Ro Kalmet 团队回复了你关于「" + text[:38] + "」的反馈。"
    assert calls(page, "feedback_mark_notified") == [{"id": "big", "messageIds": ["m119"]}]
    page.js("morvelBackside.setSidebarOpen(true);")
    settle(page)
    assert page.js('var b = document.getElementById("backsideReplyBadge");'
                   'return [b.hidden, b.querySelector(".bsBadgeCount").textContent, b.getAttribute("aria-label")];') \
        == [False, "99+", "📮 120 条未读团队回信，打开我的来信"]
    assert page.js('return document.querySelector(".bsPaperCount").textContent;') == "📮 99+"
    # The failed report lets the notice come again once it is hidden.
    page.js('document.getElementById("bsNotificationDismiss").click();')
    page.js("morvelBackside.checkReplies();")
    settle(page)
    assert page.js('return document.getElementById("backsideReplyToast").hidden;') is False
    assert len(calls(page, "feedback_mark_notified")) == 2


def test_a_reply_read_meanwhile_hides_the_notice_and_replies_show_as_text(page):
    hostile = "<img src=x onerror=alert(1)>"
    reply = message("x1", "team", hostile, NOW - 1000)
    view = letter("X", hostile, status="replied", messages=[message("X-u", "user", "信"), reply],
                  unread=["x1"], notify=["x1"])
    start(page, [{"command": "feedback_list", "ok": [view]},
                 {"command": "feedback_mark_notified", "ok": view},
                 {"command": "feedback_mark_read", "ok": dict(view, unreadMessageIds=[], unreadCount=0)}])
    page.js("morvelBackside.checkReplies();")
    settle(page)
    assert page.js('return document.getElementById("backsideReplyToast").hidden;') is False
    assert hostile in page.js('return document.querySelector(".bsNoticeCopy").textContent;')
    page.js('morvelBackside.openInbox("X", "x1");')
    settle(page)
    page.clock.tick(360 + 180)
    settle(page)
    assert calls(page, "feedback_mark_read") == [{"id": "X", "messageIds": ["x1"]}]
    assert page.js('return document.querySelectorAll("#bsThread img, #bsTicketList img, #backsideReplyToast img")'
                   '.length;') == 0
    assert hostile in page.text("bsThread")
    assert page.js('return document.getElementById("backsideReplyBadge").hidden;') is True


def test_a_reply_read_elsewhere_hides_its_notice_at_the_next_answer(page):
    reply = message("y1", "team", "收到了", NOW - 1000)
    view = letter("Y", "托盘图标", status="replied", messages=[message("Y-u", "user", "托盘图标"), reply],
                  unread=["y1"], notify=["y1"])
    start(page, [{"command": "feedback_list", "ok": [view], "times": 1},
                 {"command": "feedback_mark_notified", "ok": view}])
    page.js("morvelBackside.checkReplies();")
    settle(page)
    assert page.js('return document.getElementById("backsideReplyToast").hidden;') is False
    # The list of the next check has the reply read: the notice goes, nothing is reported.
    page.shell.answerFirst([{"command": "feedback_list", "ok": [dict(view, unreadMessageIds=[], unreadCount=0,
                                                                       notificationMessageIds=[])]}])
    page.js("morvelBackside.checkReplies();")
    settle(page)
    assert page.js('return [document.getElementById("backsideReplyToast").hidden,'
                   ' document.getElementById("backsideReplyBadge").hidden];') == [True, True]
    assert calls(page, "feedback_mark_read") == []


@pytest.mark.parametrize("cover", ["privacyOverlay", "recordLockOverlay"])
def test_an_overlay_closes_the_sheet_at_once_and_its_end_checks_again(page, cover):
    view = letter("Z", "托盘图标", status="replied",
                  messages=[message("Z-u", "user", "托盘图标"), message("z1", "team", "收到了", NOW - 1000)],
                  unread=["z1"], notify=["z1"])
    start(page, [{"command": "feedback_list", "ok": [view]},
                 {"command": "feedback_mark_notified", "error": "写入失败"}])
    page.js("morvelBackside.checkReplies();")
    settle(page)
    open_sheet(page)
    assert page.js('return document.getElementById("backsideReplyToast").hidden;') is False
    assert focused(page) == "bsOpenEnvelope"
    page.js('document.getElementById(arguments[0]).classList.add("show");', cover)
    settle(page)
    assert page.js("""return [document.getElementById("backsideSheet").dataset.open,
        document.getElementById("backsideSheet").hasAttribute("data-immediate"),
        document.getElementById("backsideReplyToast").hidden, document.getElementById("backsideCorner").hidden,
        document.getElementById("backsideReplyBadge").hidden];""") == ["false", True, True, True, True]
    assert focused(page) != "backsideCorner"
    before = len(calls(page, "feedback_list"))
    page.js('document.getElementById(arguments[0]).classList.remove("show");', cover)
    settle(page)
    assert len(calls(page, "feedback_list")) > before
    # The notice's report failed, so it comes again.
    assert page.js('return [document.getElementById("backsideReplyToast").hidden,'
                   ' document.getElementById("backsideCorner").hidden];') == [False, False]


# --- the reply check ---

def test_two_triggers_while_a_check_runs_join_it(page):
    start(page, sidebar=False)
    before = len(calls(page, "feedback_list"))
    page.shell.answerFirst([{"command": "feedback_list", "hold": True, "times": 1}])
    page.js("morvelBackside.checkReplies(); morvelBackside.setSidebarOpen(true); morvelBackside.checkReplies();")
    settle(page)
    assert len(calls(page, "feedback_list")) == before + 1
    held = [c for c in page.shell.calls() if c["command"] == "feedback_list" and c["state"] == "held"]
    checks = len(calls(page, "feedback_check"))
    page.shell.resolve(held[-1]["seq"], {"ok": []})
    settle(page)
    assert len(calls(page, "feedback_check")) == checks + 1


def test_a_page_started_behind_another_window_checks_once_focused(page):
    page.open(clock=NOW, ready=False)
    page.shell.answer([{"command": "legacy", "channel": "get-window-active", "ok": False, "times": 1}]
                      + page.READY_RULES)
    page.js("await window.__nativeReady;" + YIELD * 5)
    page.js("morvelBackside.setBlocked(false);")
    settle(page)
    page.js("morvelBackside.checkReplies();")
    settle(page)
    assert calls(page, "feedback_list") == []
    page.shell.setWindow({"focused": False})
    page.shell.setWindow({"focused": True, "visible": True})
    settle(page, 10)
    assert len(calls(page, "feedback_list")) >= 1


def window_questions(page, state):
    return [c for c in page.shell.calls() if c["channel"] == "get-window-active" and c["state"] == state]


def test_a_late_window_answer_does_not_override_a_newer_window_event(page):
    from test_privacy import open_room
    open_room(page)
    page.js("morvelBackside.setBlocked(false); morvelBackside.setSidebarOpen(true);")
    settle(page)
    page.shell.answerFirst([{"command": "legacy", "channel": "get-window-active", "hold": True, "times": 20}])
    page.js('window.dispatchEvent(new Event("focus"));')
    settle(page)
    held = window_questions(page, "held")
    assert held, "focus asks the window again"
    # The window goes inactive after the question left; its answer, "active", comes later still.
    page.shell.session("window-active", False)
    settle(page)
    for call in held:
        page.shell.resolve(call["seq"], {"ok": True})
    settle(page, 10)
    before = len(calls(page, "feedback_list"))
    page.js("morvelBackside.checkReplies();")
    settle(page)
    assert len(calls(page, "feedback_list")) == before, "the late answer made the inactive window active"
    # A question asked after the event is answered in full.
    page.js('window.dispatchEvent(new Event("focus"));')
    settle(page)
    for call in window_questions(page, "held"):
        page.shell.resolve(call["seq"], {"ok": True})
    settle(page, 10)
    assert len(calls(page, "feedback_list")) > before


# --- the corner ---

POSES = {
    "rest": [18, 54, 27, 74, 37, 96, 65, 100],
    "turn": [18, 54, 32, 55, 46, 63, 60, 70],
    "taut": [19, 53.3, 36, 54, 52, 58, 68, 63],
}


def cord(page):
    d = attr(page, "#backsideCorner .bsCord", "d")
    return [float(v) for v in d.replace("M", " ").replace("C", " ").split()]


def close_to(values, pose):
    return all(abs(a - b) <= 0.001 for a, b in zip(values, POSES[pose]))


def test_the_cord_follows_the_play(page):
    start(page, sidebar=False)
    page.js("morvelBackside.setSidebarOpen(true);")
    assert close_to(cord(page), "rest") and attr(page, "#backsideCorner", "data-act") == "wave"
    page.clock.tick(910)
    assert close_to(cord(page), "turn"), cord(page)
    page.clock.tick(1868 - 910)
    assert close_to(cord(page), "taut"), cord(page)
    assert attr(page, "#backsideCorner", "data-act") == "tug"
    page.clock.tick(4600 - 1868)
    assert close_to(cord(page), "rest")
    assert [attr(page, "#backsideCorner", n) for n in ["data-act", "data-tug-count"]] == ["idle", "3"]


def test_a_press_stops_the_play_at_rest(page):
    start(page)
    page.clock.tick(1000)
    assert attr(page, "#backsideCorner", "data-pose") == "turn"
    page.js('document.getElementById("backsideCorner").dispatchEvent(new PointerEvent("pointerdown"));')
    assert close_to(cord(page), "rest")
    assert attr(page, "#backsideCorner", "data-act") == "idle"
    page.clock.tick(4000)
    assert attr(page, "#backsideCorner", "data-tug-count") == "0"


# --- the hand font ---

def test_the_title_font_loads_in_the_engine(page):
    start(page)
    loaded = page.js("""await document.fonts.load('48px "Morvel Letter Hand"', "写给你的一封感谢信");
        return Array.from(document.fonts).filter(function (f) {
          return f.family.replace(/"/g, "") === "Morvel Letter Hand"; }).map(function (f) { return f.status; });""")
    assert loaded == ["loaded"]
    family = page.js('return getComputedStyle(document.querySelector(".bsTitle")).fontFamily;')
    assert "Morvel Letter Hand" in family


# --- the real program and the publisher double ---

def sim_admin(program, path, body=None):
    """The double's admin request on its content port, trusting the double's CA."""
    import ssl
    import urllib.request
    ready = program.sim_ready
    context = ssl.create_default_context(cafile=ready["caFile"])
    request = urllib.request.Request(
        "https://127.0.0.1:%d/admin/%s%s" % (ready["contentPort"], ready["adminToken"], path),
        data=None if body is None else json.dumps(body).encode(), method="GET" if body is None else "POST",
        headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, context=context, timeout=30) as answer:
        return json.loads(answer.read())


def program_wait(program, condition, what, limit=30):
    import time
    deadline = time.monotonic() + limit
    while True:
        value = program.eval("return (" + condition + ");")
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.1)


def test_a_letter_and_its_reply_in_the_real_program(program):
    from test_room_session import past_startup
    past_startup(program)
    program.op("window", label="main", action="focus")
    program_wait(program, "typeof morvelBackside === 'object'", "the sheet")
    program.eval("morvelBackside.setSidebarOpen(true); return true;")
    program_wait(program, "!document.getElementById('backsideCorner').hidden", "the corner")
    program.eval('document.getElementById("backsideCorner").click();'
                 'document.getElementById("bsReplyToTeam").click();'
                 'var c = document.getElementById("bsContent"); c.value = "托盘图标是空白的";'
                 'c.dispatchEvent(new Event("input")); return true;')
    program.screenshot("main", "letter")
    program.eval('document.getElementById("bsWrite").requestSubmit(); return true;')
    program_wait(program, 'document.getElementById("bsStatus").textContent.indexOf("信已寄出") === 0', "sent")
    letters = sim_admin(program, "/feedback")["letters"]
    assert len(letters) == 1
    sim_admin(program, "/feedback/reply", {"id": letters[0]["id"], "content": "已修好，谢谢你"})
    program.eval("morvelBackside.close({}); return true;")
    program.op("window", label="main", action="focus")
    program.eval("window.dispatchEvent(new Event('focus')); return true;")
    program_wait(program, '!document.getElementById("backsideReplyBadge").hidden', "the badge")
    assert program.eval('return document.querySelector("#backsideReplyBadge .bsBadgeCount").textContent;') == "1"
    program_wait(program, '!document.getElementById("backsideReplyToast").hidden', "the notice")
    program.screenshot("main", "notice")
    program.eval('document.getElementById("bsNotificationOpen").click(); return true;')
    program_wait(program, 'document.getElementById("backsideReplyBadge").hidden', "the reply read")
    assert "已修好，谢谢你" in program.eval('return document.getElementById("bsThread").textContent;')
    program.screenshot("main", "inbox")
    requests = json.dumps(sim_admin(program, "/feedback")["requests"])
    assert "create" in requests and "read" in requests


# --- keys and the header ---

def test_tab_wraps_inside_the_sheet_and_the_tab_keys_switch(page):
    start(page)
    open_sheet(page)
    open_envelope(page)
    # From the corner backwards: the last control of the sheet; from there forwards: the corner again.
    tab = ('document.activeElement.dispatchEvent(new KeyboardEvent("keydown",'
           ' {key: "Tab", shiftKey: arguments[0], bubbles: true, cancelable: true}));')
    page.js('document.getElementById("backsideCorner").focus();')
    page.js(tab, True)
    assert focused(page) == "bsReseal"
    page.js(tab, False)
    assert focused(page) == "backsideCorner"
    page.js(tab, False)
    assert focused(page) == "bsReplyToTeam"
    page.js('document.getElementById("bsWriteTab").click(); document.getElementById("bsWriteTab").focus();')
    page.keys("\ue014")  # ArrowRight
    assert attr(page, "#backsideSheet", "data-view") == "inbox" and focused(page) == "bsInboxTab"
    page.keys("\ue011")  # Home
    assert attr(page, "#backsideSheet", "data-view") == "write" and focused(page) == "bsWriteTab"
    page.keys("\ue010")  # End
    assert attr(page, "#backsideSheet", "data-view") == "inbox"


def drags(page):
    return [c for c in page.shell.calls() if c["channel"] == "window-drag-start"]


def test_a_left_press_on_the_header_drags_the_window(page):
    start(page)
    open_sheet(page)
    press = ('document.querySelector(arguments[0]).dispatchEvent(new MouseEvent("mousedown",'
             ' {bubbles: true, cancelable: true, button: arguments[1]}));')
    page.js(press, ".bsHeader", 2)
    page.js(press, "#bsOpenEnvelope", 0)
    settle(page)
    assert drags(page) == []
    page.js(press, ".bsHeader", 0)
    settle(page)
    assert [c["args"] for c in drags(page)] == [{"channel": "window-drag-start", "args": []}]


def test_the_idle_corner_greets_for_760_ms(page):
    start(page)
    page.clock.tick(4600)
    assert attr(page, "#backsideCorner", "data-act") == "idle"
    page.js('document.getElementById("backsideCorner").dispatchEvent(new MouseEvent("mouseenter"));')
    assert [attr(page, "#backsideCorner", n) for n in ["data-act", "data-pose"]] == ["greeting", "wave"]
    page.clock.tick(759)
    assert attr(page, "#backsideCorner", "data-act") == "greeting"
    page.clock.tick(1)
    assert [attr(page, "#backsideCorner", n) for n in ["data-act", "data-pose"]] == ["idle", "rest"]
