"""The main page's structure in the engine: every identifier once with its kind and first state, the load order
of sheets and scripts, the markup's limits by typing, the base rule, and the chat script's shared services."""
import html.parser
import json

import pytest

from conftest import REPO, WEB_TESTS

PAGE_IDS = json.loads((WEB_TESTS / "tables" / "page-ids.json").read_text())

# Sheets and scripts in document order: the head, then the body.
LOAD_ORDER = [
    "experience.css", "welcome.css", "transport-fields.css", "room-experience.css", "chat-appearance.css",
    "dialogs-profiles.css", "avatar-crop.css", "protection-picker.css", "settings-panel.css", "figma-chat.css",
    "native-startup.css", "design-refresh.css", "mac-window.css",
    "startup-protection.js", "panel-motion.js", "native-bridge.js",
    "stellar-portal.css", "side-panel.css", "backside.css", "backside-companion.css", "backside-letter.css",
    "transport-fields.js", "avatar-png.js", "avatar-crop.js",
    "room-cards.js", "composer-privacy.js",
    "stellar-portal.js", "mac-window.js", "message-times.js", "side-panel.js", "backside.js",
    "interface-1.js",
]

# (id, typed count, kept count): the markup's maxlength bounds what typing leaves in the field.
LIMITS = [
    ("messageInput", 4001, 4000),
    ("roomNameInput", 81, 80),
    ("createRoomNameInput", 41, 40),
    ("profileAliasInput", 25, 24),
    ("createAliasInput", 25, 24),
    ("joinAliasInput", 25, 24),
    ("roomNicknameInput", 49, 48),
    ("stickerName", 61, 60),
    ("stickerTags", 121, 120),
    ("stickerSearch", 121, 120),
    ("onlineEmojiQuery", 81, 80),
]

# (message, fallback, shown)
CLEAN_ERRORS = [
    ("Error invoking remote method 'legacy': Error: 房间不存在", "无法加入房间", "房间不存在"),
    ("Error invoking remote method 'legacy': 房间不存在", "无法加入房间", "房间不存在"),
    ("", "无法加入房间", "无法加入房间"),
    (None, "发送失败", "发送失败"),
    ("重试 Error invoking remote method 'legacy': 之后", "发送失败", "重试 Error invoking remote method 'legacy': 之后"),
    ("Error: 只去掉前缀后的", "x", "Error: 只去掉前缀后的"),
]

# The state each listed element shows in the served page, read the way the table writes it.
READ_IDS = """
var table = arguments[0];
var wrong = [];
var norm = function (t) { return t.replace(/\\s+/g, " ").trim(); };
var attrs = ["role", "type", "name", "value", "maxlength", "accept", "placeholder", "aria-label", "title",
             "aria-labelledby", "aria-modal", "aria-live", "data-stage", "max", "tabindex"];
Object.keys(table).forEach(function (id) {
  var want = table[id];
  var found = document.querySelectorAll("[id='" + id + "']");
  if (found.length !== 1) { wrong.push(id + ": " + found.length + " elements"); return; }
  var e = found[0];
  var say = function (what, got, expected) {
    if (JSON.stringify(got) !== JSON.stringify(expected))
      wrong.push(id + " " + what + ": " + JSON.stringify(got) + " instead of " + JSON.stringify(expected));
  };
  say("tag", e.localName, want.tag);
  attrs.forEach(function (name) { say(name, e.getAttribute(name), want[name] === undefined ? null : want[name]); });
  say("hidden", e.hidden, want.hidden);
  say("disabled", Boolean(e.disabled), Boolean(want.disabled));
  say("class show", e.classList.contains("show"), Boolean(want.show));
  say("class active", e.classList.contains("active"), Boolean(want.active));
  if (want.text !== undefined) say("text", norm(e.textContent), want.text);
  if (want.options !== undefined) {
    say("options", Array.from(e.options).map(function (o) { return [o.value, norm(o.textContent)]; }), want.options);
    say("selected", e.value, want.selected);
  }
});
var all = {};
document.querySelectorAll("[id]").forEach(function (e) { all[e.id] = (all[e.id] || 0) + 1; });
Object.keys(all).forEach(function (id) { if (all[id] > 1) wrong.push(id + " twice"); });
return wrong;"""


def test_every_identifier_once_with_its_kind_and_first_state(page):
    page.open(ready=False)
    # The interface mounts the side panel at load: the panels it docks read as the table's "mounted" entries.
    assert page.js(READ_IDS, dict(PAGE_IDS["ids"], **PAGE_IDS["mounted"])) == []
    # The page holds nothing the table does not list (an id of another page would hide a missing one).
    listed = set(PAGE_IDS["ids"])
    # The start-up screen is built by the bridge script and leaves before the interface shows.
    assert [i for i in page.js("""return Array.from(document.querySelectorAll("[id]"))
                .filter(function (e) { return !e.closest("#native-startup"); }).map(function (e) { return e.id; });""")
            if i not in listed] == []


class _Markup(html.parser.HTMLParser):
    """Collects what the policy turns off: inline scripts, event attributes and style attributes."""

    def __init__(self):
        super().__init__()
        self.faults = []

    def handle_starttag(self, tag, attrs):
        names = [name for name, _ in attrs]
        if tag == "script" and "src" not in names:
            self.faults.append("a script without src at line %d" % self.getpos()[0])
        for name in names:
            if name.startswith("on") or name == "style":
                self.faults.append("%s attribute on <%s> at line %d" % (name, tag, self.getpos()[0]))


@pytest.mark.parametrize("path", sorted((REPO / "web").rglob("*.html")), ids=lambda p: p.name)
def test_pages_carry_no_inline_script_event_or_style_attribute(path):
    markup = _Markup()
    markup.feed(path.read_text())
    assert markup.faults == []


def test_sheets_and_scripts_load_in_order(page):
    page.open()
    loaded = page.js("""
        var out = [];
        document.querySelectorAll('link[rel="stylesheet"], script[src]').forEach(function (e) {
          var address = e.getAttribute(e.localName === "link" ? "href" : "src");
          if (address.indexOf("/__harness__/") === 0) return;
          out.push([address, e.localName === "link" ? e.sheet !== null : true]);
        });
        return out;""")
    assert [name for name, _ in loaded] == LOAD_ORDER
    assert [name for name, has_sheet in loaded if not has_sheet] == []
    assert page.shell.errors() == []
    # Beside the sheets, one inline style element: the base rules under the policy's nonce.
    assert page.js("""var s = document.querySelectorAll("style");
        return [s.length, s[0].nonce !== "", s[0].parentNode === document.head];""") == [1, True, True]
    page.screenshot("released-page")


def test_typing_stops_at_each_limit(page):
    page.open()
    for element_id, typed, kept in LIMITS:
        # Typing needs the field on screen: open every closed ancestor, make it interactive (the side panel keeps
        # its closed panels inert) and show the dialogs and panels that show with their class. A shown dialog
        # makes the rest of the page inert and closes the menus once the overlay control has run, so the
        # ancestors are opened again after it.
        if element_id == "messageInput":
            # The message input is disabled without a room: the composer is told it may act.
            page.js("composerUsable = function () { return true; }; refreshComposer();")
        for _ in range(2):
            page.js("""for (var e = document.getElementById(arguments[0]); e; e = e.parentElement) {
                         e.hidden = false; e.inert = false; if (e.localName === "details") e.open = true;
                         if (e.id && !e.classList.contains("show")) e.classList.add("show"); }
                       await new Promise(function (r) { setTimeout(r, 0); });""", element_id)
        page.type(element_id, "a" * typed)
        assert (element_id, page.js("return document.getElementById(arguments[0]).value.length;", element_id)) \
            == (element_id, kept)


def test_hidden_wins_over_a_shown_class(page):
    page.open()
    boxes = page.js("""
        var sheet = document.styleSheets[document.styleSheets.length - 1];
        sheet.insertRule("#updateNotice.show, #storageLockBanner.show { display: flex; }", sheet.cssRules.length);
        var out = [];
        ["updateNotice", "storageLockBanner"].forEach(function (id) {
          var e = document.getElementById(id);
          e.classList.add("show");
          out.push([id, e.getClientRects().length]);
          e.hidden = false;
          out.push([id, e.getClientRects().length > 0]);
          e.hidden = true;
          e.classList.remove("show");
        });
        return out;""")
    assert boxes == [["updateNotice", 0], ["updateNotice", True], ["storageLockBanner", 0], ["storageLockBanner", True]]


def test_clean_error_table(page):
    page.open()
    got = page.js("""return arguments[0].map(function (c) {
        return cleanError(c[0] === null ? new Error() : new Error(c[0]), c[1]); });""", CLEAN_ERRORS)
    assert got == [shown for _, _, shown in CLEAN_ERRORS]
    assert page.js("""return [cleanError(null, "a"), cleanError(undefined, "b"), cleanError("Error: c", "d"),
                              cleanError({message: "Error invoking remote method 'x': e"}, "f")];""") \
        == ["a", "b", "Error: c", "e"]


def test_action_confirmation_answers_accept_and_cancel(page):
    page.open()
    answers = page.js("""
        var out = [];
        var asked = askActionConfirmation({title: "删除房间？", description: "记录会被清除。", accept: "删除"});
        var dialog = document.getElementById("actionConfirm");
        out.push(dialog.classList.contains("show"), document.getElementById("actionTitle").textContent,
                 document.getElementById("actionDescription").textContent,
                 document.getElementById("actionAccept").textContent);
        document.getElementById("actionAccept").click();
        out.push(await asked, dialog.classList.contains("show"));
        asked = askActionConfirmation({title: "离开？", description: "", accept: "离开"});
        document.getElementById("actionCancel").click();
        out.push(await asked);
        var first = askActionConfirmation({title: "一", description: "", accept: "好"});
        var second = askActionConfirmation({title: "二", description: "", accept: "好"});
        document.getElementById("actionAccept").click();
        out.push(await first, await second);
        return out;""")
    assert answers == [True, "删除房间？", "记录会被清除。", "删除", True, False, False, False, True]


def test_the_last_toast_wins_and_hides_after_its_time(page):
    page.open(clock=1_700_000_000_000)
    page.js('showToast("已复制"); await __fakeClock.tick(1000); showToast("已保存");')
    assert page.text("toast") == "已保存" and page.shown("toast")
    page.clock.tick(1000)
    # The first toast's time is over; the second keeps its own 1,500 ms.
    assert page.text("toast") == "已保存" and page.shown("toast")
    page.clock.tick(500)
    assert not page.shown("toast")


def test_a_system_line_shows_markup_as_text(page):
    page.open()
    assert page.js("""var line = appendSystemLine("<b>x</b>");
        return [line.className, line.textContent, line.children.length, line.parentNode.id];""") \
        == ["systemLine", "<b>x</b>", 0, "chat"]


def test_cross_section_calls_answer_before_a_room_opens(page):
    page.open()
    assert page.js("""
        return [wipeAllRecords(), scrollToMessage("m-1"), serviceRecovering(), roomMembers(),
                typeof canReadMessages(), await refreshSafetyState()];""") \
        == [None, False, False, [], "boolean", True]


def test_the_real_program_shows_the_page(program):
    missing = program.eval("""var ids = %s;
        return ids.filter(function (id) { return document.getElementById(id) === null; });"""
                           % json.dumps(sorted(PAGE_IDS["ids"])))
    assert missing == []
    assert program.eval("""return Array.from(document.querySelectorAll('link[rel="stylesheet"]'))
        .filter(function (l) { return l.sheet === null; }).map(function (l) { return l.href; });""") == []
    # The policy holds in the program: code from text stays refused.
    assert program.eval("""try { eval("1"); return "ran"; } catch (e) { return "refused"; }""") == "refused"
    assert program.eval("return typeof showToast;") == "function"
    program.screenshot("main", "main-page")
