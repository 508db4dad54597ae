"""The first-run guide in the engine: the page with welcome.js added (as the interface that offers the guide
does), the fake shell answering the protection commands and the fake clock driving the demonstration."""
import pytest

START = 1767225600000
PROTECTION = {"command": "legacy", "channel": "protection-state", "hold": True}


def held_protection(page):
    return [c for c in page.shell.calls() if c["channel"] == "protection-state" and c["state"] == "held"]


def answer_protection(page, outcome):
    """Answers the protection reads held now with `outcome` ({"ok": ...} or {"error": ...}): the guide's, and the
    settings' own read of the same state when it asked at the same time."""
    page.wait(lambda: held_protection(page), what="a protection read")
    for held in held_protection(page):
        page.shell.resolve(held["seq"], outcome)


def guide(page, clock=START, size=(960, 640)):
    """The page released, welcome.js loaded, the screen shown with keys passed to the guide, reset to step 1."""
    page.open(clock=clock, size=size, ready=False)
    page.shell.answer([r for r in page.READY_RULES if r.get("channel") != "protection-state"] + [PROTECTION])
    answer_protection(page, {"ok": {"mode": "basic", "error": ""}})
    page.js("await window.__nativeReady;")
    page.js("""
        await new Promise(function (resolve, reject) {
          var script = document.createElement("script");
          script.src = "welcome.js"; script.onload = resolve; script.onerror = reject;
          document.head.appendChild(script);
        });
        var screen = document.getElementById("startupScreen");
        screen.hidden = false;
        window.__keys = [];
        document.addEventListener("keydown", function (event) {
          window.__keys.push([event.key, morvelWelcome.handleKey(event), event.keyCode, event.code]);
        });
        window.__reset = morvelWelcome.reset(0);
        morvelWelcome.focus();""")
    return page


def reset_with(page, outcome, target=0):
    page.js("window.__reset = morvelWelcome.reset(arguments[0]);", target)
    answer_protection(page, outcome)
    page.js("await window.__reset;")


def pictures_shown(page):
    """Waits until the pictures of the current step have loaded, for a screenshot."""
    page.wait("""Array.from(document.querySelectorAll(".welcomePane:not([inert]) img"))
                   .every(function (i) { return i.complete && i.naturalWidth > 0; })""", what="the pictures")
    page.js("""await Promise.all(Array.from(document.querySelectorAll(".welcomePane:not([inert]) img"),
                                        function (i) { return i.decode(); }));""")
    page.clock.tick(100)  # a rendering pass for the picture


def state(page):
    return page.js("return morvelWelcome.state;")


def pane_button(page, step, kind):
    return page.js("""return document.querySelector('.welcomePane[data-step="' + arguments[0] + '"] .' + arguments[1]);""",
                   step, kind)


def click(page, selector):
    page.js("document.querySelector(arguments[0]).click();", selector)


def shown_step(page):
    return page.js("""return Array.from(document.querySelectorAll(".welcomePane")).map(function (p) {
        return !p.inert && getComputedStyle(p).display !== "none"; }).indexOf(true);""")


# (applied, step, busy) -> canFinish
CAN_FINISH = [
    ({"chosen": True, "step": 2, "busy": False}, True),
    ({"chosen": False, "step": 2, "busy": False}, False),
    ({"chosen": True, "step": 1, "busy": False}, False),
    ({"chosen": True, "step": 0, "busy": False}, False),
    ({"chosen": True, "step": 2, "busy": True}, False),
]


def test_can_finish_table(page):
    guide(page)
    got = page.js("return arguments[0].map(function (c) { return WelcomeGuide.canFinish(c); });",
                  [c for c, _ in CAN_FINISH])
    assert got == [expected for _, expected in CAN_FINISH]


def test_step_three_waits_for_the_applied_choice(page):
    guide(page)
    answer_protection(page, {"ok": {"mode": "keychain", "locked": True, "error": ""}})
    page.js("await window.__reset;")
    assert state(page)["chosen"] is False
    assert page.js("return document.querySelector('[data-go=\"2\"]').disabled;") is True
    click(page, '[data-go="2"]')
    assert shown_step(page) == 0
    click(page, '.welcomePane[data-step="0"] .welcomeNext')
    assert shown_step(page) == 1 and page.text("startupStatus") == ""
    assert page.js("return document.querySelector('.welcomeAnnounce').textContent;") == "第 2 步：本机保护"
    assert page.js("return document.querySelector('.welcomePane[data-step=\"1\"] .welcomeNext').textContent;") == \
        "使用钥匙串"
    page.js("var r = document.querySelector('input[value=\"local\"]'); r.click();")
    assert page.js("return document.querySelector('.welcomePane[data-step=\"1\"] .welcomeNext').textContent;") == \
        "使用基础保护"
    assert page.js("return document.querySelector('.welcomeFigure.selected').dataset.choice;") == "local"
    # A failed change keeps step 2 with the message, without the invocation prefix.
    page.shell.answer([{"command": "legacy", "channel": "protection-select", "times": 1,
                        "error": "Error invoking remote method 'legacy': 写入失败"},
                       {"command": "legacy", "channel": "protection-select", "ok": {"mode": "basic"}}])
    click(page, '.welcomePane[data-step="1"] .welcomeNext')
    page.wait("document.getElementById('startupStatus').textContent === '写入失败'")
    assert shown_step(page) == 1 and state(page)["busy"] is False
    assert page.js("return morvelWelcome.canFinish;") is False
    click(page, '.welcomePane[data-step="1"] .welcomeNext')
    page.wait("morvelWelcome.state.step === 2")
    sent = [c["arg"] for c in page.shell.calls() if c["channel"] == "protection-select"]
    assert sent == ["basic", "basic"]
    assert page.text("startupStatus") == "" and page.js("return morvelWelcome.canFinish;") is True
    assert page.js("return document.querySelector('.welcomeAnnounce').textContent;") == "第 3 步：本地 AI"
    pictures_shown(page)
    page.screenshot("step-3")
    # Another choice after applying locks step 3 again.
    click(page, '.welcomePane[data-step="2"] .welcomeBack')
    page.js("document.querySelector('input[value=\"keychain\"]').click();")
    assert state(page)["chosen"] is False
    click(page, '[data-go="2"]')
    assert shown_step(page) == 1


def test_reset_reads_the_protection(page):
    guide(page)
    answer_protection(page, {"ok": {"mode": "keychain", "locked": True, "error": ""}})
    page.js("await window.__reset;")
    reset_with(page, {"ok": {"mode": "basic", "locked": False, "error": ""}})
    got = state(page)
    assert (got["protection"], got["chosen"], got["step"]) == ("local", True, 0)
    assert page.js("return document.querySelector('input[value=\"local\"]').checked;") is True
    reset_with(page, {"error": "读取失败"}, target=1)
    got = state(page)
    assert (got["protection"], got["chosen"], got["step"]) == ("keychain", False, 1)
    assert page.js("return document.querySelector('.welcomePane[data-step=\"1\"] .welcomeNext').textContent;") == \
        "使用钥匙串"
    assert shown_step(page) == 1
    pictures_shown(page)
    page.screenshot("step-2")


# (ms since the press, phase, status line)
PHASES = [
    (0, 1, "发送已点击：明文仍在你的电脑里，正在加密。"),
    (1200, 2, "本机加密完成。接下来，只有密文会离开电脑。"),
    (3350, 3, "云端收到密文正文，只负责转发。"),
    (5850, 4, "对方电脑收到的也是密文，还没有解密。"),
    (6950, 5, "对方正在自己的电脑里解密。"),
    (8050, 6, "对方已读到原文；云端保留的仍然是密文。"),
]

SCENE = """var s = document.querySelector(".welcomeScene");
    var q = function (c) { return document.querySelector(c).textContent; };
    return {phase: Number(s.dataset.phase), status: q(".welcomeDemoStatus"), sealed: q(".welcomeSealedText"),
            relay: q(".welcomeRelayBody"), received: q(".welcomeReceived"), send: q(".welcomeDemoSend"),
            input: document.querySelector(".welcomeDemoInput").value,
            disabled: document.querySelector(".welcomeDemoInput").disabled};"""


def test_the_demonstration_plays_its_six_phases(page):
    guide(page)
    answer_protection(page, {"ok": {"mode": "keychain", "locked": True, "error": ""}})
    page.js("await window.__reset;")
    assert page.js(SCENE)["phase"] == 0 and page.js(SCENE)["send"] == "演示发送"
    page.js("var i = document.querySelector('.welcomeDemoInput'); i.value = '  明早九点  ';")
    click(page, ".welcomeDemoSend")
    elapsed = 0
    for at, phase, status in PHASES:
        page.clock.tick(at - elapsed)
        elapsed = at
        scene = page.js(SCENE)
        assert (scene["phase"], scene["status"]) == (phase, status), at
        page.screenshot("phase-%d" % phase)
    end = page.js(SCENE)
    assert end["received"] == "明早九点" and end["input"] == "明早九点" and not end["disabled"]
    assert end["send"] == "重放加密发送示范" and end["relay"] == "7f 3a 9c e2a8 04 d1 6b"
    assert page.js("return document.querySelector('.welcomeAnnounce').textContent;") == \
        "示范完成：正文在发送方电脑加密，云端与接收方先收到密文，对方在本机解密后才能阅读。"
    # A step away and back keeps the completed scene; editing returns it to the start.
    click(page, '.welcomePane[data-step="0"] .welcomeNext')
    click(page, '[data-go="0"]')
    assert page.js(SCENE)["phase"] == 6
    page.js("""var i = document.querySelector('.welcomeDemoInput'); i.value = '改了';
               i.dispatchEvent(new Event('input'));""")
    scene = page.js(SCENE)
    assert (scene["phase"], scene["input"], scene["send"]) == (0, "改了", "演示发送")


def test_a_resize_while_running_cancels(page):
    guide(page)
    answer_protection(page, {"ok": {"mode": "keychain", "locked": True, "error": ""}})
    page.js("await window.__reset;")
    click(page, ".welcomeDemoSend")
    page.clock.tick(2000)
    assert page.js(SCENE)["phase"] == 2
    page.js("window.dispatchEvent(new Event('resize'));")
    assert page.js(SCENE)["phase"] == 0 and not page.js(SCENE)["disabled"]
    page.clock.tick(10000)
    assert page.js(SCENE)["phase"] == 0
    # cancel() and an empty input
    click(page, ".welcomeDemoSend")
    page.clock.tick(100)
    page.js("morvelWelcome.cancel();")
    page.clock.tick(10000)
    assert page.js(SCENE)["phase"] == 0
    page.js("document.querySelector('.welcomeDemoInput').value = '   ';")
    click(page, ".welcomeDemoSend")
    assert page.js(SCENE)["phase"] == 0
    assert page.js("return document.activeElement === document.querySelector('.welcomeDemoInput');")


def test_reduced_motion_jumps_to_the_end(make_page):
    page = guide(make_page(reduced_motion=True))
    answer_protection(page, {"ok": {"mode": "keychain", "locked": True, "error": ""}})
    page.js("await window.__reset;")
    click(page, ".welcomeDemoSend")
    assert page.js(SCENE)["phase"] == 6


def test_keys_stay_in_the_guide(page):
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.keys import Keys
    guide(page)
    answer_protection(page, {"ok": {"mode": "basic", "locked": False, "error": ""}})
    page.js("await window.__reset;")
    page.js("morvelWelcome.focus();")
    page.keys(Keys.ESCAPE)
    assert page.shown("startupScreen") and page.js("return window.__keys;")[-1][:2] == ["Escape", True]
    order = page.js("""return Array.from(document.querySelectorAll("#welcomeCard button, #welcomeCard input"))
        .filter(function (e) { return !e.disabled && !e.closest("[inert]") && !e.closest("[hidden]")
                               && e.getClientRects().length > 0; })
        .map(function (e) { return e.className || e.type; });""")
    active = "return document.activeElement.className || document.activeElement.type;"
    assert page.js(active) == "welcomeNext"
    page.js("document.querySelector('.welcomeStep').focus();")
    ActionChains(page.driver).key_down(Keys.SHIFT).send_keys(Keys.TAB).key_up(Keys.SHIFT).perform()
    assert page.js(active) == order[-1]
    page.keys(Keys.TAB)
    assert page.js(active) == order[0]
    seen = set()
    for _ in range(len(order) + 2):
        page.keys(Keys.TAB)
        seen.add(page.js("return Boolean(document.activeElement.closest('[inert]'));"))
        assert page.js("return document.getElementById('welcomeCard').contains(document.activeElement);")
    assert seen == {False}
    page.clock.tick(100)  # a rendering pass for the picture
    page.screenshot("step-1")
