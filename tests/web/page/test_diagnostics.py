"""The connection diagnostics page in the engine with the fake shell and the fake clock, and the real
program's diagnostics window opened by its shortcut."""
import os
import time

import pytest

from conftest import WAIT_LIMIT, Program

START = 1767225600000  # 2026-01-01 00:00 UTC: 08:00 in Asia/Shanghai
ROWS = ["mode", "fingerprint", "service", "endpoint", "route", "peers", "secure", "error"]
VIEW = {
    "version": "0.3.69", "build": "GTK · WebKitGTK", "mode": "公网房间", "fingerprint": "A1B2-C3D4",
    "status": "正在连接公网服务", "serviceConnected": False, "endpoint": "", "connectionMode": "公网中继",
    "transportCount": 0, "secureCount": 0, "errorCode": "", "canRetry": True, "generation": "g-1",
    "attempts": [{"at": START, "endpoint": "wss://…", "code": "RELAY_HTTP_503"}],
}


def view(**changes):
    return dict(VIEW, **changes)


def rows(page):
    return page.js("""var out = {};
        for (var id of ["version", "mode", "fingerprint", "status", "service", "endpoint", "route", "peers",
                        "secure", "error", "help", "result"]) out[id] = document.getElementById(id).textContent;
        out.helpHidden = document.getElementById("help").hidden;
        out.retryDisabled = document.getElementById("retry").disabled;
        out.attempts = Array.from(document.querySelectorAll("#attempts li"), function (li) {
          return li.textContent; });
        return out;""")


def calls(page, command):
    return [c for c in page.shell.calls() if c["command"] == command]


def opened(page):
    page.open("diagnostics.html", clock=START, ready=False, size=(660, 760))
    return page


def test_before_and_after_the_first_answer(page):
    opened(page)
    before = rows(page)
    assert [before[r] for r in ROWS] == ["—"] * len(ROWS)
    assert before["status"] == "正在读取…" and before["helpHidden"] and before["retryDisabled"]
    assert before["version"] == "" and before["attempts"] == []
    page.js("document.querySelector('details').open = true;")
    page.screenshot("before-an-answer")
    page.shell.answer([{"command": "diagnostic_state", "ok": view()}])
    page.wait("document.getElementById('mode').textContent === '公网房间'")
    after = rows(page)
    assert after == dict(
        after, version="Ro Kalmet 0.3.69 · GTK · WebKitGTK", status="正在连接公网服务", service="未连接",
        endpoint="尚未尝试", route="公网中继", peers="0", secure="0", error="无", helpHidden=False,
        retryDisabled=False, help="尚未连上服务，应用会继续自动重试。查看最近连接尝试可确认具体入口和错误码。",
        attempts=["2026/1/1 08:00:00 · wss://… · RELAY_HTTP_503"])
    page.screenshot("a-view")


def test_polls_every_1500_ms_and_keeps_the_last_view_when_a_poll_fails(page):
    opened(page)
    page.shell.answer([{"command": "diagnostic_state", "ok": view(), "times": 2},
                       {"command": "diagnostic_state", "error": "记录正忙"}])
    page.wait("document.getElementById('mode').textContent === '公网房间'")
    page.clock.tick(4500)
    assert len(calls(page, "diagnostic_state")) == 4
    after = rows(page)
    assert after["mode"] == "公网房间" and after["result"] == ""
    page.clock.tick(1500)
    assert len(calls(page, "diagnostic_state")) == 5 and rows(page)["result"] == ""


def test_a_connected_view_with_members_and_outside_text(page):
    opened(page)
    page.shell.answer([{"command": "diagnostic_state", "ok": view(
        serviceConnected=True, endpoint="<b>x</b>", errorCode="RELAY_CLOSED", transportCount=2, secureCount=1,
        canRetry=False, attempts=[{"at": START, "endpoint": "<i>y</i>", "code": "A"},
                                  {"at": START + 61000, "endpoint": "wss://b", "code": "B"}])}])
    page.wait("document.getElementById('service').textContent === '已连接'")
    got = rows(page)
    assert got["endpoint"] == "<b>x</b>" and got["error"] == "RELAY_CLOSED" and got["retryDisabled"]
    assert got["help"] == "已经与其他成员建立加密连接。"
    assert got["attempts"] == ["2026/1/1 08:00:00 · <i>y</i> · A", "2026/1/1 08:01:01 · wss://b · B"]
    assert page.js("return document.querySelectorAll('b, i').length;") == 0
    page.screenshot("connected")


def test_a_held_retry_keeps_the_button_disabled_through_a_poll(page):
    opened(page)
    page.shell.answer([{"command": "diagnostic_retry", "hold": True, "times": 1},
                       {"command": "diagnostic_state", "ok": view()}])
    page.wait("!document.getElementById('retry').disabled")
    page.click("retry")
    page.wait("document.getElementById('result').textContent === '正在重新连接…'")
    assert calls(page, "diagnostic_retry")[0]["args"] == {"generation": "g-1"}
    page.clock.tick(1500)
    assert len(calls(page, "diagnostic_state")) == 2 and rows(page)["retryDisabled"]
    page.click("retry")  # ignored while one runs
    assert len(calls(page, "diagnostic_retry")) == 1
    page.shell.resolve(calls(page, "diagnostic_retry")[0]["seq"],
                       {"ok": view(serviceConnected=True, status="已连接公网服务", generation="g-2")})
    page.wait("document.getElementById('result').textContent === '已连接公网服务。'")
    got = rows(page)
    assert got["service"] == "已连接" and not got["retryDisabled"]
    # The next retry hands back the new view's generation; a view of another session is refused.
    page.shell.answer([{"command": "diagnostic_retry", "ok": view(generation="g-3"), "times": 1},
                       {"command": "diagnostic_retry", "error": "会话已变化，请刷新诊断"}])
    page.click("retry")
    page.wait("document.getElementById('result').textContent === '已重试，连接状态会自动更新。'")
    assert calls(page, "diagnostic_retry")[1]["args"] == {"generation": "g-2"}
    page.wait("!document.getElementById('retry').disabled")
    page.click("retry")
    page.wait("document.getElementById('result').textContent === "
              "'连接尚未恢复，请查看错误码；会话已变化时请先刷新。'")
    assert calls(page, "diagnostic_retry")[2]["args"] == {"generation": "g-3"}
    assert not rows(page)["retryDisabled"]


def test_refresh_and_copy_report_their_fixed_texts(page):
    opened(page)
    page.shell.answer([{"command": "diagnostic_state", "ok": view(), "times": 1},
                       {"command": "diagnostic_state", "ok": view(mode="局域网房间"), "times": 1},
                       {"command": "diagnostic_state", "error": "Error invoking remote method 'x': 内部错误"},
                       {"command": "diagnostic_copy", "ok": None, "times": 1},
                       {"command": "diagnostic_copy", "error": "剪贴板不可用"}])
    page.wait("document.getElementById('mode').textContent === '公网房间'")
    page.click("refresh")
    page.wait("document.getElementById('mode').textContent === '局域网房间'")
    page.click("refresh")
    page.wait("document.getElementById('result').textContent === '暂时无法读取连接状态，请重新打开诊断窗口。'")
    page.click("copy")
    page.wait("document.getElementById('result').textContent === '已复制，可以粘贴给对方或反馈问题。'")
    page.click("copy")
    page.wait("document.getElementById('result').textContent === '复制失败，可以直接截取这个窗口。'")
    assert rows(page)["mode"] == "局域网房间"


def test_narrow_and_dark(make_page):
    page = make_page(dark=True)
    page.open("diagnostics.html", clock=START, ready=False, size=(460, 620))
    page.shell.answer([{"command": "diagnostic_state", "ok": view()}])
    page.wait("document.getElementById('mode').textContent === '公网房间'")
    look = page.js("""var s = getComputedStyle(document.body);
        return [s.backgroundColor, getComputedStyle(document.documentElement).backgroundColor, s.paddingLeft,
                getComputedStyle(document.querySelector('h1')).fontSize,
                getComputedStyle(document.querySelector('.rows')).gridTemplateColumns.split(' ')[0]];""")
    assert look[1] == "rgb(25, 26, 29)" and look[2:] == ["20px", "23px", "96px"]
    page.screenshot("narrow-dark")


def diagnostics_window(program):
    deadline = time.monotonic() + WAIT_LIMIT * 2
    while time.monotonic() < deadline:
        found = [w for w in program.op("state")["windows"] if w["label"] == "diagnostics"]
        if found and not found[0].get("loading", True):
            return found[0]
        time.sleep(0.1)
    raise AssertionError("no diagnostics window")


READ_ROWS = """
    while (document.getElementById("status").textContent === "正在读取…") {
      await new Promise(function (r) { setTimeout(r, 50); });
    }
    var out = {};
    for (var id of ["version", "mode", "fingerprint", "status", "service", "endpoint", "route", "peers", "secure",
                    "error", "help"]) out[id] = document.getElementById(id).textContent;
    out.view = await connectionDiagnostic.getState();
    return out;"""


def shown_as(view):
    """The row texts the page shows for `view`."""
    return {"version": "Ro Kalmet %s · %s" % (view["version"], view["build"]), "mode": view["mode"],
            "fingerprint": view["fingerprint"], "status": view["status"],
            "service": "已连接" if view["serviceConnected"] else "未连接",
            "endpoint": view["endpoint"] or "尚未尝试", "route": view["connectionMode"],
            "peers": str(view["transportCount"]), "secure": str(view["secureCount"]),
            "error": view["errorCode"] or "无"}


def check_the_real_window(program, shot):
    program.op("accelerator", keys="CmdOrCtrl+Shift+D")
    window = diagnostics_window(program)
    assert window["title"] == "Ro Kalmet · 连接诊断"
    # The program's state moves on while it starts: the rows agree with an answer of the same moment, at
    # the latest after the next poll.
    for _ in range(10):
        got = program.eval(READ_ROWS, window="diagnostics")
        view = got.pop("view")
        help_line = got.pop("help")
        if got == shown_as(view):
            break
        time.sleep(0.5)
    assert got == shown_as(view)
    assert help_line != ""
    # Two frames, so what the page painted has reached the window before the picture is taken.
    program.eval("for (var i = 0; i < 2; i++) await new Promise(function (r) { requestAnimationFrame(r); });",
                 window="diagnostics")
    time.sleep(0.5)
    assert program.screenshot("diagnostics", shot).stat().st_size > 0


def test_the_real_window_opened_by_its_shortcut(program):
    check_the_real_window(program, "real-light")


def test_the_real_window_in_a_dark_desktop(display, bus, request):
    from conftest import DESKTOP, DEVTOOL, PUBLISHER_SIM
    missing = [p for p in (DESKTOP, DEVTOOL, PUBLISHER_SIM) if not os.access(p, os.X_OK)]
    if missing:
        pytest.skip("not built: %s" % ", ".join(missing))
    # The toolkit reads the theme from the environment as it starts; the program keeps it for its webviews.
    saved = os.environ.get("GTK_THEME")
    os.environ["GTK_THEME"] = "Adwaita:dark"
    try:
        program = Program(display, bus, request.node.name)
    finally:
        if saved is None:
            os.environ.pop("GTK_THEME")
        else:
            os.environ["GTK_THEME"] = saved
    try:
        check_the_real_window(program, "real-dark")
    finally:
        program.stop()
