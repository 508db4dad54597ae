"""Settings, updates and service notices in the engine: the ready prompt and the update dialog, the background
download, the service overlay with its download part and keyboard containment, a room the publisher disabled,
notification warnings, the appearance, the protection picker and the guide's review; played from native answers
of the program's shapes through the fake shell, on the fake clock."""
import json

import pytest
from selenium.webdriver.common.keys import Keys

from conftest import Program, programs_built
from test_backside import program_wait
from test_room_session import NOW, YIELD, enter, past_startup, rule, settle, start, started, v5

MIB = 1048576
RELEASE = {"version": "0.4.0", "revision": 2, "title": "Ro Kalmet 0.4.0", "notes": "更稳定的连接。",
           "compatibilityVersion": "0.4.0"}
AVAILABLE = {"available": True, "release": RELEASE, "currentVersion": "0.3.69", "error": ""}
READY_TRANSFER = {"stage": "ready", "version": "0.4.0", "revision": 2, "percent": 100, "received": 3 * MIB,
                  "total": 3 * MIB, "bytesPerSecond": None, "remainingSeconds": None, "retryInSeconds": None,
                  "error": ""}
NO_QUALIFYING = "发布者尚未提供符合要求的下载信息，请重新检查或联系发布者。"


def tick(page, ms, step=250):
    for _ in range(ms // step):
        page.js("await __fakeClock.tick(arguments[0]);" + YIELD * 3, step)
    settle(page)


def count(page, name):
    return page.js("var name = arguments[0]; return __fakeShell.calls().filter(function (c) {"
                   " return (c.channel || c.command) === name; }).length;", name)


def record_toasts(page):
    page.js("window.toasts = []; var shown = showToast;"
            "showToast = function (text) { toasts.push(text); shown(text); };")


def blocked(**control):
    made = {"allowed": False, "localAllowed": False, "localTransportAllowed": False, "reason": "update-required",
            "showFailure": True, "notice": "", "currentVersion": "0.3.69", "minVersion": "0.4.0", "error": ""}
    made.update(control)
    return {"textOnly": False, "images": True, "stickers": True, "contentChecking": False, "control": made}


# --- the update dialog ---


def test_a_ready_transfer_opens_the_compact_dialog_once_and_install_later_keeps_it_closed(page):
    start(page, [rule("update-state", AVAILABLE), rule("update-transfer-state", READY_TRANSFER)])
    page.shell.setWindow({"focused": True, "visible": True})
    tick(page, 500)
    assert page.js("return updates.open && updates.compact;") is True
    assert page.text("updateTitle") == "新版本已就绪"
    assert page.text("updateHint") == "Ro Kalmet 0.4.0 已下载并校验完成，是否安装？"
    assert page.text("updateCheck") == "下次启动时安装"
    assert page.text("updateDownload") == "立即安装"
    assert page.js("return document.getElementById('updateVersion').hidden;") is True
    assert page.js("return document.activeElement.id;") in ("updateClose", "closeSidePanel")
    assert count(page, "update-check") == 0
    assert page.js("return morvelSidePanel.active;") == "updates"
    page.js("document.getElementById('updateCheck').click();")
    settle(page)
    assert page.js("return updates.open;") is False
    # A later state of the same release, and more ticks, never offer it again in this run.
    page.shell.native("update-transfer-state", READY_TRANSFER)
    tick(page, 1000)
    assert page.js("return updates.open;") is False
    assert count(page, "update-check") == 0


def test_the_ready_prompt_waits_while_the_window_is_in_the_background(page):
    start(page, [rule("update-state", AVAILABLE), rule("update-transfer-state", READY_TRANSFER)])
    page.shell.setWindow({"focused": False, "visible": True})
    tick(page, 1000)
    assert page.js("return updates.open;") is False
    page.shell.setWindow({"focused": True})
    tick(page, 500)
    assert page.js("return updates.open && updates.compact;") is True


@pytest.mark.parametrize("close", ["escape", "panel-close", "entry", "later"])
def test_the_docked_dialog_gives_focus_back_to_the_entry_when_it_closes(page, close):
    # In a room: the entry is in the tool bar, which the entry gate hides.
    start(page, [rule("update-state", AVAILABLE), rule("update-check", AVAILABLE),
                 rule("update-transfer-state", READY_TRANSFER), rule("room-start", started())])
    assert enter(page, v5()) == {"ok": True}
    page.js("document.getElementById('updateEntry').click();")
    settle(page)
    assert page.js("return updates.open && morvelSidePanel.active;") == "updates"
    assert page.js("return document.activeElement.id;") in ("updateClose", "closeSidePanel")
    if close == "escape":
        page.keys(Keys.ESCAPE)
    elif close == "panel-close":
        # A pointer's click (detail 1): the drawer itself moves no focus then.
        page.js("document.getElementById('closeSidePanel').dispatchEvent("
                "new MouseEvent('click', {bubbles: true, cancelable: true, detail: 1}));")
    elif close == "entry":
        page.js("document.getElementById('updateEntry').click();")
    else:
        page.click("updateCheck")
    settle(page)
    assert page.js("return [updates.open, morvelSidePanel.active, document.activeElement.id];") == \
        [False, "", "updateEntry"]


def test_the_entry_opens_the_dialog_and_a_failed_check_says_so(page):
    start(page, [rule("update-check", error="网络不可用")])
    assert page.js("return document.getElementById('updateEntry').title;") == "检查更新"
    page.js("document.getElementById('updateEntry').click();")
    settle(page)
    assert count(page, "update-check") == 1
    assert page.text("updateTitle") == "暂时无法检查更新"
    assert page.text("updateResult") == "暂时无法检查更新，请稍后重试。"
    assert page.text("updateVersion") == "当前版本 0.3.69"
    assert page.text("updateNotes") == "发布新版本后，这里会展示更新内容和下载入口。"
    page.keys(Keys.ESCAPE)
    settle(page)
    assert page.js("return updates.open;") is False


def test_an_available_release_marks_the_entry_and_the_dialog_reads_it(page):
    start(page, [rule("update-state", AVAILABLE), rule("update-check", AVAILABLE)])
    assert page.js("return document.getElementById('updateEntry').classList.contains('has-update');") is True
    assert page.js("return document.getElementById('updateBadge').hidden;") is False
    assert page.js("return document.getElementById('updateEntry').getAttribute('aria-label');") == "发现新版，查看更新"
    page.js("document.getElementById('updateEntry').click();")
    settle(page)
    assert page.text("updateVersion") == "当前 0.3.69 → 0.4.0"
    assert page.text("updateTitle") == "Ro Kalmet 0.4.0"
    assert page.text("updateDownload") == "下载更新"
    assert page.text("updateContinue") == "快速使用"


def test_a_download_answer_shows_its_transfer_line(page):
    downloading = dict(READY_TRANSFER, stage="downloading", percent=50, received=int(1.5 * MIB),
                       bytesPerSecond=524288, remainingSeconds=45.2)
    start(page, [rule("update-state", AVAILABLE), rule("update-check", AVAILABLE),
                 rule("update-download", downloading)])
    page.js("document.getElementById('updateEntry').click();")
    settle(page)
    page.js("document.getElementById('updateDownload').click();")
    settle(page)
    assert page.js("return __fakeShell.calls().filter(function (c) { return c.channel === 'update-download'; })"
                   "[0].arg;") == {"version": "0.4.0", "revision": 2}
    assert page.text("updateResult") == "正在下载 50% · 1.5 MB / 3.0 MB · 512.0 KB/秒 · 约 46 秒"
    assert page.text("updateDownload") == "正在处理更新…"
    assert page.js("return document.getElementById('updateProgress').value;") == 50


def test_the_background_download_is_asked_once_per_release_and_again_after_it_failed(page):
    start(page, [rule("update-state", AVAILABLE), {"command": "background_update", "error": "下载未开始", "times": 1}])
    assert count(page, "background_update") == 1
    page.shell.native("update-state", AVAILABLE)
    settle(page)
    assert count(page, "background_update") == 2
    page.shell.native("update-state", AVAILABLE)
    settle(page)
    assert count(page, "background_update") == 2
    page.shell.native("update-state", dict(AVAILABLE, release=dict(RELEASE, revision=3)))
    settle(page)
    assert count(page, "background_update") == 3


def test_the_release_the_start_up_screen_started_is_not_asked_again(page):
    page.open(ready=False, clock=NOW)
    page.js("window.__startupBackgroundVersion = '0.4.0';")
    page.shell.answer([rule("update-state", AVAILABLE)] + page.READY_RULES)
    page.js("await window.__nativeReady;" + YIELD * 5)
    settle(page)
    assert count(page, "background_update") == 0


# --- the service overlay ---


def test_an_update_requirement_with_a_release_meeting_it_offers_the_download(page):
    start(page, [rule("safety-state", blocked()), rule("update-state", AVAILABLE), rule("update-check", AVAILABLE)])
    assert page.shown("forcedControl")
    assert page.js("return document.getElementById('forcedControl').getAttribute('role');") == "alertdialog"
    assert page.text("forcedTitle") == "请升级后继续使用"
    assert page.text("forcedVersion") == "当前版本 0.3.69 · 需要 0.4.0 或更新版本"
    assert page.shown("forcedDownloadBtn") and page.text("forcedDownloadBtn") == "下载更新"
    assert page.js("return sendingAllowed() || localCommunicationAllowed();") is False
    assert page.text("gateSafetyStatus") == "通信已停用，请按提示处理。"
    # Focus stays inside: Tab cycles among its buttons, Escape goes back to the refresh button.
    assert page.js("return document.activeElement.id;") == "forcedRefreshBtn"
    seen = []
    for _ in range(4):
        page.keys(Keys.TAB)
        seen.append(page.js("return document.activeElement.id;"))
    assert set(seen) <= {"forcedRefreshBtn", "forcedDownloadBtn"} and "forcedDownloadBtn" in seen
    page.keys(Keys.ESCAPE)
    assert page.js("return document.activeElement.id;") == "forcedRefreshBtn"
    page.screenshot("service-overlay-update-required")


def test_an_update_requirement_without_a_release_meeting_it_says_so(page):
    old = dict(AVAILABLE, release=dict(RELEASE, compatibilityVersion="0.3.70"))
    start(page, [rule("safety-state", blocked()), rule("update-state", old), rule("update-check", old)])
    assert page.shown("forcedControl")
    assert not page.shown("forcedDownloadBtn")
    assert page.text("forcedDownloadHint") == NO_QUALIFYING


def test_the_overlay_refresh_reports_its_outcomes(page):
    start(page, [rule("safety-state", blocked(reason="verification-required", showFailure=False)),
                 rule("safety-refresh", error="网络不可用", times=1), rule("update-check", {"available": False})])
    overlay = "document.getElementById('forcedControl')"
    assert page.js("return " + overlay + ".getAttribute('role');") == "dialog"
    assert page.js("return " + overlay + ".classList.contains('serviceUnavailable');") is True
    assert page.text("forcedTitle") == "正在连接服务…"
    page.js("document.getElementById('forcedRefreshBtn').click();")
    settle(page)
    assert page.text("forcedResult") == "未能确认状态，请检查网络后重试。"
    # The refresh lifts the block: the overlay leaves and says so.
    page.shell.answerFirst([rule("safety-refresh", blocked(allowed=True, localAllowed=True, reason=""))])
    page.js("document.getElementById('forcedRefreshBtn').click();")
    settle(page)
    assert page.text("forcedResult") == "已恢复，可重新加入房间。"
    assert not page.shown("forcedControl")


def test_a_recovering_service_lets_local_rooms_send(page):
    start(page, [rule("safety-state", blocked(localAllowed=True, localTransportAllowed=True))])
    assert not page.shown("forcedControl")
    assert page.js("return sendingAllowed();") is True
    assert page.text("gateSafetyStatus") == "公网正在恢复，局域网与附近连接可继续使用。"
    assert page.text("localSafetyStatus") == "本地连接可用 · 公网恢复中"


def test_the_room_status_line_follows_the_recovering_state(page):
    start(page, [rule("room-start", started())])
    assert enter(page, v5()) == {"ok": True}
    before = [page.text("networkText"), page.js("return document.getElementById('networkPill').title;")]
    assert page.js("return serviceRecovering();") is False
    page.shell.native("safety-state", blocked(localAllowed=True))
    settle(page)
    assert page.js("return serviceRecovering();") is True
    assert page.text("networkText") == "连接恢复中"
    assert page.js("return document.getElementById('networkPill').title;") == "正在重连，未发送成功的消息可稍后重发"
    page.shell.native("safety-state", blocked(allowed=True, localAllowed=True, reason=""))
    settle(page)
    assert page.js("return serviceRecovering();") is False
    assert [page.text("networkText"), page.js("return document.getElementById('networkPill').title;")] == before


def test_a_room_the_publisher_disabled_shows_the_gate_and_its_line(page):
    start(page, [rule("room-start", started())])
    assert enter(page, v5()) == {"ok": True}
    page.shell.session("room-disabled", {})
    settle(page)
    assert page.js("return roomSession.room;") is None
    assert page.shown("codeGate")
    assert page.text("gateSafetyStatus") == "发布者已暂停此版本通信，已有文件未删除。"


# --- notices and appearance ---


def test_a_failed_notification_warns_once_per_room_session(page):
    start(page, [rule("room-start", started())])
    page.shell.setWindow({"focused": True, "visible": True})
    assert enter(page, v5()) == {"ok": True}
    record_toasts(page)
    page.js("canReadMessages = function () { return true; };")
    for _ in range(2):
        page.shell.session("notification-status", {"status": "failed"})
        settle(page)
    assert page.js("return toasts;") == ["消息已收到，系统通知未显示。请检查 Ro Kalmet 的通知设置。"]
    page.shell.session("notification-status", {"status": "unsupported"})
    page.shell.session("notification-status", {"status": "unsupported"})
    settle(page)
    assert page.js("return toasts.length;") == 2 and page.js("return toasts[1];") == "当前系统无法显示消息通知"
    # A notification shown again forgets the failure: the next failure warns again.
    page.shell.session("notification-status", {"status": "shown"})
    page.shell.session("notification-status", {"status": "failed"})
    settle(page)
    assert page.js("return toasts.length;") == 3


def test_a_warning_waits_until_messages_are_readable(page):
    start(page, [rule("room-start", started())])
    page.shell.setWindow({"focused": True, "visible": True})
    assert enter(page, v5()) == {"ok": True}
    record_toasts(page)
    page.js("window.readable = false; canReadMessages = function () { return readable; };")
    page.shell.session("notification-status", {"status": "failed"})
    tick(page, 500)
    assert page.js("return toasts;") == []
    page.js("readable = true;")
    tick(page, 500)
    assert page.js("return toasts.length;") == 1


def test_a_failing_appearance_write_keeps_the_choice_and_says_so(page):
    start(page, [])
    record_toasts(page)
    page.js("""Storage.prototype.setItem = function () { throw new Error("quota"); };
        var select = document.getElementById('appearanceSelect');
        select.value = 'dark'; select.dispatchEvent(new Event('change'));""")
    assert page.js("return document.documentElement.getAttribute('data-theme');") == "dark"
    assert page.js("return toasts;") == ["本次外观已切换，暂时无法保存设置"]


def test_a_stored_appearance_outside_the_four_follows_the_system(page):
    page.open(ready=False, clock=NOW)
    page.js("localStorage.setItem('morvel.appearance', 'purple');")
    page.open(clock=NOW)
    dark = page.js("return matchMedia('(prefers-color-scheme: dark)').matches;")
    assert page.js("return document.documentElement.getAttribute('data-theme');") == ("dark" if dark else "light")


def test_a_failed_desktop_notification_change_restores_the_switch(page):
    start(page, [rule("desktop-notification-status", {"status": "authorized", "enabled": True}),
                 rule("desktop-notification-set", error="Error invoking remote method 'x': Error: 通知权限被拒绝")])
    record_toasts(page)
    assert page.js("return document.getElementById('desktopNotificationEnabled').checked;") is True
    page.js("var box = document.getElementById('desktopNotificationEnabled'); box.checked = false;"
            "box.dispatchEvent(new Event('change'));")
    settle(page)
    assert page.js("return document.getElementById('desktopNotificationEnabled').checked;") is True
    assert page.js("return toasts;") == ["通知权限被拒绝"]


# --- protection ---


def test_the_picker_saves_a_change_and_reopens_the_settings_menu_when_closed(page):
    keychain = {"mode": "keychain", "locked": False, "error": ""}
    # The start-up reads basic protection (keychain would hold it on its own protection step); later reads
    # find the keychain.
    start(page, [rule("protection-state", {"mode": "basic", "error": ""}, times=1), rule("protection-state", keychain),
                 rule("protection-select", {"mode": "basic", "error": ""})])
    record_toasts(page)
    page.js("await refreshProtectionStatus();")
    assert page.text("protectionStatus") == "钥匙串保护 · 本次使用已解锁。"
    page.js("document.getElementById('appSettings').open = true;")
    page.js("document.getElementById('protectionManage').click();")
    settle(page)
    assert page.js("return document.getElementById('protectionOverlay').classList.contains('show');") is True
    assert page.js("return document.getElementById('protectionPickerSave').disabled;") is True
    assert page.shown("protectionKeychainCurrent")
    page.js("document.getElementById('protectionPickerCancel').click();")
    settle(page)
    assert page.js("return document.getElementById('appSettings').open;") is True
    page.js("document.getElementById('protectionManage').click();")
    settle(page)
    page.js("document.getElementById('protectionChoiceBasic').click();")
    assert page.text("protectionPickerHint").startswith("切换后不再为读取记录密钥请求钥匙串授权。")
    page.js("document.getElementById('protectionPickerSave').click();")
    settle(page)
    assert page.js("return __fakeShell.calls().filter(function (c) { return c.channel === 'protection-select'; })"
                   "[0].arg;") == "basic"
    assert page.js("return toasts;") == ["已更新本机记录保护"]
    assert page.js("return document.getElementById('protectionOverlay').classList.contains('show');") is False


def test_the_picker_is_refused_under_the_service_overlay(page):
    start(page, [rule("safety-state", blocked())])
    page.js("await openProtectionPicker('basic');")
    assert page.js("return document.getElementById('protectionOverlay').classList.contains('show');") is False


# --- the guide's review ---


def test_the_guide_review_loads_its_script_and_records_completion(page):
    start(page, [rule("protection-state", {"mode": "basic", "locked": False, "error": ""}),
                 rule("onboarding-complete", {"completed": True})])
    assert not page.shown("welcomeReview")
    page.js("document.getElementById('welcomeReview').click();")
    page.wait("typeof morvelWelcome !== 'undefined' && !document.getElementById('startupScreen').hidden")
    assert page.js("return Array.from(document.scripts).some(function (s) {"
                   " return s.getAttribute('src') === 'welcome.js'; });") is True
    assert page.shown("welcomeClose")
    page.js("await morvelWelcome.reset(2);")
    settle(page)
    page.js("document.getElementById('startupContinue').click();")
    settle(page)
    assert count(page, "onboarding-complete") == 1
    tick(page, 500)
    assert page.js("return document.getElementById('startupScreen').hidden;") is True


# --- the real program and the publisher double ---


def program_texts(program, *ids):
    return program.eval("return %s.map(function (id) { return document.getElementById(id).textContent; });"
                        % json.dumps(list(ids)))


def sim_knobs(program, knobs):
    """Sets the double's knobs through its admin request on the first entry host."""
    import ssl
    import urllib.request
    ready = program.sim_ready
    request = urllib.request.Request(
        "https://127.0.0.1:%d/admin/%s/knobs" % (ready["entryPorts"][0], ready["adminToken"]),
        data=json.dumps(knobs).encode(), method="POST", headers={"Content-Type": "application/json"})
    context = ssl.create_default_context(cafile=ready["caFile"])
    with urllib.request.urlopen(request, context=context, timeout=30) as answer:
        return json.loads(answer.read())


@pytest.fixture(scope="module")
def program(request, display, bus):
    """The real program whose double holds every archive answer back until the test lets it go: the start-up
    screen's offer is taken before the release is downloaded (a downloaded one would be installed there)."""
    missing = programs_built()
    if missing:
        pytest.skip("not built: %s" % ", ".join(missing))
    running = Program(display, bus, request.module.__name__,
                      knobs={"update": {"stallAfter": 1024, "stallMs": 500}})
    yield running
    running.stop()


def test_the_real_program_offers_the_double_s_release_and_downloads_it(program):
    past_startup(program)
    sim_knobs(program, {"update": {}})
    program.op("window", label="main", action="focus")
    program_wait(program, "document.getElementById('updateEntry').getAttribute('aria-label') === '发现新版，查看更新'",
                 "the entry marked")
    assert program.eval("return document.getElementById('updateEntry').classList.contains('has-update');") is True
    # The ready prompt may already have opened the compact form: the entry shows the whole dialog.
    program.eval("if (updates.open) closeUpdateDialog();"
                 "document.getElementById('updateEntry').click(); return true;")
    program_wait(program, "updates.open && !updates.checking", "the dialog checked")
    assert program_texts(program, "updateVersion") == ["当前 0.3.69 → 0.4.0"]
    # The download the start-up screen began was cut: it goes on from the dialog (or by its own retry).
    program_wait(program, "(function () { var b = document.getElementById('updateDownload');"
                 " if (!b.disabled && (b.textContent === '下载更新' || b.textContent === '继续下载')) b.click();"
                 " return document.getElementById('updateResult').textContent === '安装包已下载并校验完成。'; })()",
                 "the download verified", limit=120)
    assert program_texts(program, "updateTitle", "updateDownload", "updateCheck") == \
        ["新版本已下载完毕，是否更新？", "立即安装", "下次启动时安装"]
    program.screenshot("main", "update-ready")
    program.eval("closeUpdateDialog(); return true;")


# Last of the file: the program (one per file) stays blocked afterwards.
def test_the_real_program_shows_the_double_s_update_requirement(program):
    past_startup(program)
    # A newer control document (a publisher issues each revision once) raises the minimum beyond every release.
    sim_knobs(program, {"control": {"phase": "update-required", "revision": 2}})
    program.eval("document.getElementById('refreshSafetyBtn').click(); return true;")
    program_wait(program, "!document.getElementById('forcedControl').hidden", "the service overlay")
    program_wait(program, "document.getElementById('forcedDownloadHint').textContent !== ''", "the download part")
    assert program_texts(program, "forcedTitle", "forcedVersion", "forcedDownloadHint") == \
        ["请升级后继续使用", "当前版本 0.3.69 · 需要 99.0.0 或更新版本", NO_QUALIFYING]
    assert program.eval("return document.getElementById('forcedDownloadBtn').hidden;") is True
    assert program.eval("return document.activeElement.id;") == "forcedRefreshBtn"
    program.screenshot("main", "service-overlay")
