"""The privacy lock in the engine: idle concealment on the fake clock, concealing and unlocking through the fake
shell, the reading position, the double-click lock, the overlay control and its keyboard containment, the
confirmation dialog, the drag strips, and the lock screen of the real program."""
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from test_room_session import (NOW, channels, enter, last_seq, names_since, rule, settle, start, started, v5,
                               YIELD)

UNLOCK_FAILED = "身份验证未通过，聊天保持锁定"


def open_room(page, rules=(), size=(1280, 800)):
    """The page with a room open through the real entry, its window in front and focused."""
    start(page, list(rules) + [rule("room-start", started())], size=size)
    page.shell.setWindow({"focused": True, "visible": True})
    assert enter(page, v5()) == {"ok": True}
    # The message list's drawing is another section's: the test counts what this section asks of it.
    page.js("""window.asked = {concealed: 0, blanked: [], redrawn: 0};
        concealMessages = function () { asked.concealed += 1; };
        blankMessageRow = function (record) { asked.blanked.push([record.id, record.senderName]); };
        redrawMessageRows = function () { asked.redrawn += 1; return Promise.resolve(); };""")


def tick(page, ms, step=250):
    for _ in range(ms // step):
        page.js("await __fakeClock.tick(arguments[0]);" + YIELD * 3, step)
    settle(page)


def concealed(page):
    return page.js("return isConcealed();")


def lock_calls(page):
    return len([c for c in page.shell.calls() if c["command"] == "lock_application"])


def input_now(page):
    page.js('document.dispatchEvent(new KeyboardEvent("keydown", {key: "Shift"}));')


# --- idle concealment ---


def test_the_page_conceals_after_sixty_idle_seconds(page):
    open_room(page, [rule("get-system-idle-time", error="不支持")])
    input_now(page)
    tick(page, 59000, step=1000)
    assert not concealed(page) and page.js("return canReadMessages();") is True
    assert page.text("idlePill") == "1s 后隐蔽"
    assert lock_calls(page) == 0
    tick(page, 1000)
    assert concealed(page) and lock_calls(page) == 1
    assert page.shown("privacyOverlay") and page.text("screenLockTitle") == "藏好咯"
    assert page.text("screenLockHint") == "使用 Touch ID 或 Mac 登录密码验证后继续聊天。"
    assert page.js("return document.activeElement.id;") == "unlockBtn"
    assert not page.shown("mainArea")
    page.screenshot("idle-lock")


def test_the_system_idle_time_conceals_though_the_page_had_input(page):
    open_room(page, [rule("get-system-idle-time", 60)])
    input_now(page)
    tick(page, 2000)
    assert concealed(page) and lock_calls(page) == 1


def test_a_failed_idle_question_keeps_the_last_answer(page):
    open_room(page, [rule("get-system-idle-time", 50, times=1), rule("get-system-idle-time", error="不支持")])
    tick(page, 9000, step=1000)
    asks = len(channels(page, "get-system-idle-time"))
    assert not concealed(page) and asks >= 9
    # The answer of 50 was taken at the first tick: 60 seconds are reached within the next two.
    tick(page, 2000)
    assert concealed(page)


def test_the_idle_question_is_asked_at_most_once_a_second(page):
    open_room(page, [rule("get-system-idle-time", 0)])
    before = len(channels(page, "get-system-idle-time"))
    tick(page, 5000)
    assert len(channels(page, "get-system-idle-time")) - before in (5, 6)
    assert not concealed(page)


# --- concealing and unlocking ---


def hold_record(page, message_id, image=False):
    """A record of an incoming message drawn into the open room, with a media address when `image`."""
    page.js("""var record = await recordFromView({messageId: arguments[0], from: "abcdef12", text: "今晚八点见。",
                                                    sentAt: Date.now(), profile: {alias: "林"}, read: true});
        if (arguments[1]) record.mediaUrls.push(URL.createObjectURL(new Blob(["x"])));
        recordRendered(record);""", message_id, image)


def test_concealing_empties_every_record_from_the_page(page):
    open_room(page)
    hold_record(page, "m1", image=True)
    hold_record(page, "m2")
    page.js("""var card = document.createElement("li"); card.textContent = "林 · 1234 5678";
        document.getElementById("identityList").appendChild(card);""")
    page.js("await conceal();")
    assert page.js('return document.getElementById("identityList").children.length;') == 0
    assert concealed(page) and lock_calls(page) == 1
    assert page.js("return asked.blanked;") == [["m1", "Anonymous"], ["m2", "Anonymous"]]
    assert page.js("return Array.from(heldRecords.values()).map(function (r) { return r.mediaUrls.length; });") \
        == [0, 0]
    assert page.js("return asked.concealed;") >= 1
    # Concealing again only paints the lock: no second lock request, no second pass over the records.
    page.js("conceal();")
    assert lock_calls(page) == 1 and len(page.js("return asked.blanked;")) == 2


def test_unlocking_with_a_room_asks_the_room_and_gives_the_composer_its_focus(page):
    open_room(page)
    page.js("conceal();")
    settle(page)
    seq = last_seq(page)
    page.click("unlockBtn")
    page.wait("!isConcealed()")
    settle(page)
    # The reply check of the feedback sheet runs as the page becomes usable again; it is no lock command.
    assert [n for n in names_since(page, seq) if not n.startswith("feedback_")][:2] == \
        ["room-unlock", "room-set-concealed"]
    assert "theme" in channels(page, "room-unlock")[0]
    assert channels(page, "room-set-concealed")[-1]["concealed"] is False
    assert page.js("return asked.redrawn;") == 1
    assert page.js("return document.activeElement.id;") == "messageInput"
    assert page.shown("mainArea") and not page.shown("privacyOverlay")
    assert page.text("unlockBtn") == "芝麻开门"


def test_unlocking_without_a_room_asks_the_application_and_shows_the_landing(page):
    start(page, [])
    page.js("conceal();")
    settle(page)
    seq = last_seq(page)
    page.click("unlockBtn")
    page.wait("!isConcealed()")
    settle(page)
    unlocks = [c for c in page.shell.calls() if c["command"] == "unlock_application"]
    assert len(unlocks) == 1 and unlocks[0]["args"] == {"theme": "system"}
    assert "room-unlock" not in names_since(page, seq) and "room-set-concealed" not in names_since(page, seq)
    # The landing asks the lock and the list again.
    assert "privacy_lock_state" in names_since(page, seq) and "saved-rooms" in names_since(page, seq)
    assert page.shown("codeGate") and not page.shown("privacyOverlay")


def test_a_failed_unlock_keeps_the_lock_and_asks_it_again(page):
    open_room(page, [rule("room-unlock", error=UNLOCK_FAILED)])
    page.js("conceal();")
    settle(page)
    page.click("unlockBtn")
    settle(page)
    assert concealed(page)
    assert page.text("screenLockHint") == UNLOCK_FAILED
    assert page.text("unlockBtn") == "重新解锁"
    assert lock_calls(page) == 2
    assert channels(page, "room-set-concealed") == []


def test_a_concealment_during_the_unlock_ends_it_concealed(page):
    open_room(page, [rule("room-unlock", hold=True)])
    page.js("conceal();")
    settle(page)
    page.click("unlockBtn")
    page.wait("__fakeShell.calls().some(function (c) { return c.channel === 'room-unlock' && c.state === 'held'; })")
    assert page.text("unlockBtn") == "等待系统验证…"
    page.shell.session("room-conceal", True)
    page.wait("privacy.lockRevision === 2")
    page.js("""var held = __fakeShell.calls().filter(function (c) { return c.channel === 'room-unlock'; })[0];
        __fakeShell.resolve(held.seq, {ok: true});""")
    settle(page)
    assert concealed(page)
    assert channels(page, "room-set-concealed") == [] and page.js("return asked.redrawn;") == 0
    assert page.shown("privacyOverlay")


def test_a_failed_lock_question_counts_as_locked(page):
    open_room(page)
    page.shell.answerFirst([{"command": "privacy_lock_state", "error": "原生服务已退出"}])
    assert page.js("return await refreshPrivacyLock();") is True
    assert concealed(page) and page.shown("privacyOverlay")
    # The program holds the lock already: the page does not ask for it again.
    assert lock_calls(page) == 0


def test_a_lock_question_failing_on_entering_covers_the_page(page):
    start(page, [])
    page.shell.answerFirst([{"command": "privacy_lock_state", "error": "钥匙串不可用", "times": 1}])
    assert enter(page, v5()) == {"error": "Ro Kalmet已锁定，请点击“芝麻开门”"}
    assert concealed(page) and page.shown("privacyOverlay")
    assert lock_calls(page) == 0


def test_an_unlocked_lock_question_answers_the_page_flag(page):
    open_room(page)
    assert page.js("return await refreshPrivacyLock();") is False
    assert not concealed(page)


def test_a_lock_event_conceals_without_asking_to_lock(page):
    open_room(page)
    page.shell.answerFirst([{"command": "privacy_lock_state", "ok": {"locked": True}}])
    page.shell.native("privacy-lock-state", {"locked": True})
    page.wait("isConcealed()")
    settle(page)
    assert lock_calls(page) == 0


def test_unlocking_while_communication_is_paused_leaves_the_messages_out(page):
    open_room(page)
    page.js("localCommunicationAllowed = function () { return false; };")
    page.js("conceal();")
    settle(page)
    page.click("unlockBtn")
    page.wait("!isConcealed()")
    settle(page)
    assert page.js("return [asked.redrawn, privacy.restoreMarker === sessionEpoch];") == [0, True]
    assert channels(page, "room-set-concealed")[-1]["concealed"] is False


# --- the reading position ---

ROWS = """var chat = document.getElementById("chat");
    chat.replaceChildren();
    for (var i = arguments[0]; i < arguments[1]; i++) {
      var row = document.createElement("div");
      row.dataset.messageId = "m" + i;
      row.className = "messageRow";
      var bubble = document.createElement("div");
      bubble.className = "bubble";
      bubble.textContent = "消息 " + i;
      row.appendChild(bubble);
      chat.appendChild(row);
    }
    var sheet = document.styleSheets[document.styleSheets.length - 1];
    sheet.insertRule(".messageRow { height: 60px; flex: none; }", sheet.cssRules.length);
    sheet.insertRule(".bubble { width: 120px; height: 40px; }", sheet.cssRules.length);"""

OFFSET = """var scroller = document.getElementById("chat").parentElement;
    var id = arguments[0];
    var row = Array.from(document.querySelectorAll("[data-message-id]")).filter(function (r) {
      return r.dataset.messageId === id; })[0];
    return row.getBoundingClientRect().top - scroller.getBoundingClientRect().top;"""


def unlock(page):
    page.click("unlockBtn")
    page.wait("!isConcealed()")
    settle(page)


def test_unlocking_brings_the_same_message_back_to_the_same_place(page):
    open_room(page)
    page.js(ROWS, 0, 40)
    page.js('document.getElementById("chat").parentElement.scrollTop = 1000;')
    top_id = page.js("""var scroller = document.getElementById("chat").parentElement;
        var top = scroller.getBoundingClientRect().top;
        return Array.from(document.querySelectorAll("[data-message-id]")).filter(function (r) {
          return r.getBoundingClientRect().bottom > top; })[0].dataset.messageId;""")
    before = page.js(OFFSET, top_id)
    page.js("conceal();")
    settle(page)
    # While locked the older rows went away: the place is found again by the message, not by the offset.
    page.js("""var rows = document.querySelectorAll("[data-message-id]");
        for (var i = 0; i < 5; i++) rows[i].remove();""")
    unlock(page)
    assert abs(page.js(OFFSET, top_id) - before) <= 1


def test_unlocking_at_the_bottom_stays_at_the_bottom(page):
    open_room(page)
    page.js(ROWS, 0, 40)
    page.js('var s = document.getElementById("chat").parentElement; s.scrollTop = s.scrollHeight;')
    page.js("conceal();")
    settle(page)
    page.js("""var chat = document.getElementById("chat");
        for (var i = 40; i < 43; i++) { var row = document.createElement("div"); row.className = "messageRow";
          row.dataset.messageId = "m" + i; chat.appendChild(row); }""")
    unlock(page)
    assert page.js("""var s = document.getElementById("chat").parentElement;
        return s.scrollHeight - s.scrollTop - s.clientHeight;""") <= 1


# --- the double-click lock ---


def double_click(page, selector, x_offset=None):
    element = page.driver.find_element(By.CSS_SELECTOR, selector)
    page.driver.execute_script("arguments[0].scrollIntoView({block: 'center'});", element)
    actions = ActionChains(page.driver)
    if x_offset is None:
        actions.move_to_element(element)
    else:
        actions.move_to_element_with_offset(element, x_offset, 0)
    actions.double_click().perform()
    settle(page)


def test_double_clicks_lock_only_on_the_empty_canvas(page):
    open_room(page)
    page.js(ROWS, 0, 6)
    double_click(page, "[data-message-id='m2'] .bubble")
    assert not concealed(page)
    # Text selected: the double click selects, it does not lock.
    page.js("""var range = document.createRange();
        range.selectNodeContents(document.querySelector("[data-message-id='m1'] .bubble"));
        getSelection().removeAllRanges(); getSelection().addRange(range);""")
    double_click(page, "[data-message-id='m2']", x_offset=300)
    assert not concealed(page)
    page.js("getSelection().removeAllRanges();")
    # Every double click goes to another place, so each starts a click series of its own.
    # A first click that only closed the emoji panel is not the first half of a lock.
    page.js("""var panel = document.getElementById("emojiPanel");
        panel.classList.add("show");
        document.addEventListener("click", function () { panel.classList.remove("show"); }, {once: true});""")
    double_click(page, "[data-message-id='m3']", x_offset=200)
    assert not concealed(page)
    double_click(page, "[data-message-id='m4']", x_offset=260)
    assert concealed(page) and lock_calls(page) == 1


# --- the overlay control ---


def shift_tab(page):
    ActionChains(page.driver).key_down(Keys.SHIFT).send_keys(Keys.TAB).key_up(Keys.SHIFT).perform()


def active_id(page):
    return page.js("return document.activeElement ? document.activeElement.id : null;")


def test_closing_two_dialogs_in_a_row_returns_focus_to_what_opened_the_first(page):
    open_room(page)
    page.js('document.getElementById("roomNameBtn").focus();')
    page.js('document.getElementById("renameOverlay").classList.add("show");' + YIELD)
    assert page.js('return [document.getElementById("app").inert, document.body.classList.contains("modal-open")];') \
        == [True, True]
    page.js('document.getElementById("roomNameInput").focus();'
            'document.getElementById("profileOverlay").classList.add("show");' + YIELD)
    page.js('document.getElementById("profileOverlay").classList.remove("show");' + YIELD)
    assert page.js('return document.getElementById("app").inert;') is True
    page.js('document.getElementById("renameOverlay").classList.remove("show");' + YIELD)
    assert active_id(page) == "roomNameBtn"
    assert page.js('return [document.getElementById("app").inert, document.body.classList.contains("modal-open")];') \
        == [False, False]


def focusable_ids(page, layer):
    return page.js("""return Array.from(document.getElementById(arguments[0]).querySelectorAll(
          "button, [href], input, select, textarea, summary, [tabindex]:not([tabindex='-1'])"))
        .filter(function (e) { return !e.disabled && e.getClientRects().length > 0; })
        .map(function (e) { return e.id; });""", layer)


def test_tab_wraps_inside_the_open_dialog(page):
    # The invitation is docked in the side panel, where the keyboard moves freely; the rename dialog is modal.
    open_room(page)
    page.js('document.getElementById("renameOverlay").classList.add("show");' + YIELD)
    ids = focusable_ids(page, "renameOverlay")
    assert len(ids) >= 2 and ids[0] and ids[-1]
    page.js("document.getElementById(arguments[0]).focus();", ids[-1])
    page.keys(Keys.TAB)
    assert active_id(page) == ids[0]
    shift_tab(page)
    assert active_id(page) == ids[-1]
    # Focus outside the dialog comes back into it.
    page.js('document.body.focus(); document.activeElement.blur();')
    page.keys(Keys.TAB)
    assert active_id(page) == ids[0]


def test_tab_goes_to_the_unlock_button_while_concealed(page):
    open_room(page)
    page.js("conceal(); document.activeElement.blur();")
    page.keys(Keys.TAB)
    assert active_id(page) == "unlockBtn"
    shift_tab(page)
    assert active_id(page) == "unlockBtn"


def test_the_confirmation_dialog(page):
    open_room(page)
    page.js('document.getElementById("roomNameBtn").focus();')
    page.js('window.answer = askActionConfirmation({title: "离开这个房间？", description: "", accept: "离开房间"});')
    assert active_id(page) == "actionCancel"
    assert page.js("return [asked.concealed > 0, canReadMessages(), document.getElementById('app').inert];") \
        == [True, False, True]
    page.keys(Keys.TAB)
    assert active_id(page) == "actionAccept"
    page.keys(Keys.TAB)
    assert active_id(page) == "actionCancel"
    page.keys(Keys.ESCAPE)
    assert page.js("return await answer;") is False
    assert active_id(page) == "roomNameBtn"
    page.js('window.answer = askActionConfirmation({title: "一", accept: "好"});'
            'document.getElementById("actionConfirm").click();')
    assert page.js("return await answer;") is False
    page.js('window.answer = askActionConfirmation({title: "二", accept: "好"});')
    page.click("actionAccept")
    assert page.js("return await answer;") is True
    # During the start-up screen (or the service notice) the question is refused at once.
    page.js('document.getElementById("startupScreen").hidden = false;')
    assert page.js('return await askActionConfirmation({title: "三"});') is False
    assert not page.js('return document.getElementById("actionConfirm").classList.contains("show");')
    page.js('document.getElementById("startupScreen").hidden = true;'
            'document.getElementById("forcedControl").hidden = false;')
    assert page.js('return await askActionConfirmation({title: "四"});') is False


# --- window changes and the side panel ---


def test_an_inactive_window_covers_the_messages_and_closes_the_sticker_panel(page):
    open_room(page)
    page.js('document.getElementById("stickerPanel").hidden = false; asked.concealed = 0;')
    page.shell.session("window-active", False)
    page.wait("!roomSession.windowActive")
    settle(page)
    assert page.js('return [document.getElementById("stickerPanel").hidden, asked.concealed > 0,'
                   ' canReadMessages(), isConcealed()];') == [True, True, False, False]
    page.shell.session("window-active", True)
    page.wait("roomSession.windowActive")
    assert page.js("return canReadMessages();") is True


def test_a_side_panel_view_closes_the_narrow_sidebar_and_resets_the_nickname_form(page):
    open_room(page, size=(900, 640))
    page.js("""setSidebar(true, false);
        var form = document.getElementById("roomNicknameForm");
        form.hidden = false; document.getElementById("roomNicknameInput").value = "新名字";
        asked.concealed = 0;""")
    page.js('sidePanelChanged("room");')
    assert page.js('return [roomSession.sidebarOpen, document.getElementById("roomNicknameForm").hidden,'
                   ' asked.concealed];') == [False, False, 1]
    page.js('setSidebar(true, false); sidePanelChanged("settings");')
    assert page.js('return [roomSession.sidebarOpen, document.getElementById("roomNicknameForm").hidden,'
                   ' document.getElementById("roomNicknameInput").value];') == [False, True, ""]


# --- the drag strips ---


def test_the_drag_strips_leave_every_control_free(page):
    start(page, [], size=(960, 640))
    page.clock.tick(100)
    strips = page.js("""return Array.from(document.getElementById("windowDragRegion").children).map(function (s) {
        var r = s.getBoundingClientRect(); return [s.localName, r.left, r.right, r.height]; });""")
    assert strips and all(kind == "span" for kind, _, _, _ in strips)
    assert strips[0][1] >= 90
    controls = page.js("""return ["sidebarToggle", "utilityBar"].map(function (id) {
        var r = document.getElementById(id).getBoundingClientRect(); return [r.left, r.right, r.top, r.bottom]; })
        .filter(function (r) { return r[1] > r[0] && r[2] < 54; });""")
    for left, right, top, bottom in controls:
        for _, s_left, s_right, height in strips:
            if height == 54:
                assert s_right <= left or s_left >= right
    # Unchanged strips are not painted again.
    page.js('document.getElementById("windowDragRegion").firstElementChild.dataset.kept = "yes";'
            'window.dispatchEvent(new Event("resize"));')
    page.clock.tick(100)
    assert page.js('return document.getElementById("windowDragRegion").firstElementChild.dataset.kept;') == "yes"
    page.js('window.resized = false; window.addEventListener("resize", function () { resized = true; });')
    page.set_size(700, 640)
    page.wait("resized")
    page.clock.tick(100)
    assert page.js("""var s = document.getElementById("windowDragRegion").children;
        return Math.max.apply(null, Array.from(s).map(function (e) { return e.getBoundingClientRect().right; }));""") \
        <= 700


# --- the real program ---


ENTER_PAGE = """if (window.__readySeen === undefined) {
      window.__readySeen = false;
      Promise.resolve(window.__nativeReady).then(function () { window.__readySeen = true; });
    }
    if (window.__readySeen) return true;
    // The publisher offers a newer release at start: enter without it.
    var later = document.getElementById("startupEnterLater");
    var quick = Array.from(document.querySelectorAll(".startupButton")).filter(function (b) {
      return b.textContent === "快速使用"; })[0];
    var choice = later && !later.hidden ? later : quick && !quick.hidden && !quick.disabled ? quick : null;
    if (choice) choice.click();
    await new Promise(function (r) { setTimeout(r, 50); });
    return false;"""


def test_the_real_program_shows_its_lock_screen(program):
    for _ in range(400):
        if program.eval(ENTER_PAGE):
            break
    assert program.eval("return window.__readySeen;") is True
    assert program.eval("return isConcealed();") is False
    program.op("invoke", window="main", command="lock_application", args={})
    shown = False
    for _ in range(200):
        shown = program.eval("""return document.getElementById("privacyOverlay").classList.contains("show") &&
            document.getElementById("screenLockTitle").textContent === "藏好咯";""")
        if shown:
            break
        program.eval("await new Promise(function (r) { setTimeout(r, 50); }); return true;")
    assert shown
    program.screenshot("main", "lock-screen")
