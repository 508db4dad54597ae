"""The visual design in the engine: theme tokens, the layout at several window sizes, the stacking of layers,
overlay states, motion with and without reduced motion, and screenshots of the light and dark designs."""
import pytest

# (dark session, data-theme or None) -> --chat-bg, --chat-text, --accent, --figma-mask
LIGHT = ["#F7F7F7", "#26272B", "#3482FF", "#C7C9CF"]
DARK = ["#191A1D", "#F0F1F3", "#3482FF", "#626772"]
THEMES = [
    (True, None, LIGHT),
    (True, "white", LIGHT),
    (False, "light", LIGHT),
    (False, None, LIGHT),
    (False, "dark", DARK),
    (True, "dark", DARK),
]

READ_TOKENS = """
var root = document.documentElement;
if (arguments[0] === null) root.removeAttribute("data-theme"); else root.setAttribute("data-theme", arguments[0]);
var s = getComputedStyle(root);
var get = function (n) { return s.getPropertyValue(n).trim().toUpperCase(); };
return {tokens: ["--chat-bg", "--chat-text", "--accent", "--figma-mask"].map(get),
        old: [["--bg", "--chat-bg"], ["--panel2", "--chat-bg"], ["--panel", "--chat-bubble"],
              ["--text", "--chat-text"], ["--muted", "--chat-muted"], ["--line", "--chat-edge"]]
             .map(function (p) { return get(p[0]) === get(p[1]); }),
        body: getComputedStyle(document.body).backgroundColor};"""

# Layer selector -> stacking level.
LEVELS = [
    ("#startupScreen", 10000), ("#forcedControl", 1000), ("#stellarPortal", 800), ("#privacyOverlay", 500),
    ("#actionConfirm", 400), ("#toast", 400), ("#updateOverlay", 350), ("#imageViewer", 320),
    ("#inviteOverlay", 300), ("#protectionOverlay", 300), ("#profileOverlay", 300), ("#renameOverlay", 300),
    ("#receiptOverlay", 300), ("#connectionOverlay", 300), ("#messageMenu", 220), ("#recordLockOverlay", 180),
    ("#storageLockBanner", 180), ("#emojiPanel", 170), ("#mentionPicker", 170), ("#utilityBar", 150),
    ("#captureModeBtn", 150), (".roomMoreMenu", 130), (".settingsMenu", 130), ("#sidePanelHost", 120),
    ("#updateNotice", 95), ("#sidebarToggle", 91), ("#windowDragRegion", 89),
]

SHOW_CLASS_OVERLAYS = ["inviteOverlay", "protectionOverlay", "profileOverlay", "renameOverlay", "receiptOverlay",
                       "connectionOverlay", "privacyOverlay", "recordLockOverlay", "codeGate"]
HIDDEN_OVERLAYS = ["forcedControl", "updateOverlay", "startupScreen"]

BOX = """var e = document.querySelector(arguments[0]); var r = e.getBoundingClientRect();
         var s = getComputedStyle(e);
         return {left: r.left, top: r.top, width: r.width, height: r.height, position: s.position,
                 z: s.zIndex, display: s.display};"""


def open_room(page, size, sidebar=None):
    page.open(size=size)
    page.js("""var app = document.getElementById("app");
        if (arguments[0] === null) app.removeAttribute("data-sidebar"); else app.dataset.sidebar = arguments[0];
        document.getElementById("roomTopbar").hidden = false;
        document.getElementById("roomComposer").hidden = false;
        document.getElementById("codeGate").classList.remove("show");""", sidebar)


@pytest.mark.parametrize("dark,theme,want", THEMES)
def test_theme_tokens(make_page, dark, theme, want):
    page = make_page(dark=dark).open()
    got = page.js(READ_TOKENS, theme)
    assert got["tokens"] == want
    assert got["old"] == [True] * 6
    assert got["body"] == ("rgb(25, 26, 29)" if want is DARK else "rgb(247, 247, 247)")


def test_layout_wide_window_has_two_columns(page):
    open_room(page, (1280, 800), "open")
    sidebar = page.js(BOX, "#roomSidebar")
    toggle = page.js(BOX, "#sidebarToggle")
    # The window metrics give a 1280 x 800 window a sidebar of 248 px and controls of 36 px.
    assert (sidebar["left"], sidebar["width"], sidebar["position"]) == (12, 248, "static")
    assert (toggle["left"], toggle["top"], toggle["width"]) == (204, 24, 36)
    main = page.js(BOX, "#mainArea")
    assert main["left"] == 12 + 248 + 12
    page.js('document.getElementById("app").dataset.sidebar = "closed";')
    assert page.js(BOX, "#sidebarToggle")["left"] == 116
    assert page.js(BOX, "#mainArea")["left"] == 12
    # The document itself never scrolls.
    assert page.js("return [document.documentElement.scrollHeight, innerHeight];") == [800, 800]
    page.js('document.getElementById("app").dataset.sidebar = "open";')
    page.screenshot("chat-1280x800")


def test_layout_narrow_window_floats_the_sidebar(page):
    open_room(page, (900, 640), "closed")
    assert not page.shown("sidebarScrim") or page.js(BOX, "#sidebarScrim")["display"] == "none"
    page.js("""var app = document.getElementById("app"); app.dataset.sidebar = "open";
               document.getElementById("sidebarScrim").hidden = false;""")
    sidebar = page.js(BOX, "#roomSidebar")
    assert (sidebar["position"], sidebar["z"], sidebar["width"]) == ("fixed", "85", 240)
    scrim = page.js(BOX, "#sidebarScrim")
    assert (scrim["position"], scrim["z"], scrim["width"], scrim["height"]) == ("fixed", "84", 900, 640)
    assert page.js(BOX, "#mainArea")["left"] == 12
    # The toggle stays 116 px from the left and moves 92 px right while the sidebar is open.
    page.wait("document.getAnimations().length === 0")
    assert page.js(BOX, "#sidebarToggle")["left"] == 116 + 92


def test_layout_small_windows(page):
    open_room(page, (700, 640), "closed")
    assert page.js("""return getComputedStyle(document.getElementById("roomNameBtn")).fontSize;""") == "14px"
    # The settings open in the side panel, which takes its column at the right of the grid (the native
    # widening refused here: the drawer opens over the width there is).
    page.shell.answer([{"command": "prepare_side_panel", "error": "Invalid panel width"}])
    page.js('document.getElementById("appSettings").open = true;')
    page.wait("document.getElementById('sidePanelHost').dataset.panel === 'settings'"
              " && !document.getElementById('app').hasAttribute('data-side-panel-moving')"
              " && document.getAnimations().length === 0")
    menu = page.js(BOX, ".settingsMenu")
    host = page.js(BOX, "#sidePanelHost")
    assert host["left"] + host["width"] == 700 - 12
    assert host["left"] <= menu["left"] and menu["left"] + menu["width"] <= host["left"] + host["width"]
    open_room(page, (960, 540), "open")
    assert page.js('return getComputedStyle(document.getElementById("chat")).rowGap;') == "16px"


@pytest.mark.parametrize("overlay", SHOW_CLASS_OVERLAYS[:-1] + ["updateOverlay", "forcedControl", "startupScreen"])
def test_each_overlay_fits_a_minimum_window(page, overlay):
    page.open(size=(460, 480))
    inside = page.js("""var e = document.getElementById(arguments[0]);
        e.hidden = false; e.classList.add("show");
        var controls = e.querySelectorAll("button, input, select, textarea");
        var last = controls[controls.length - 1];
        if (last) { last.hidden = false; last.scrollIntoView({block: "end"}); }
        var r = (last || e).getBoundingClientRect();
        return [document.documentElement.scrollHeight === innerHeight, r.bottom <= innerHeight + 0.5,
                r.top >= -0.5, r.right <= innerWidth + 0.5];""", overlay)
    assert inside == [True, True, True, True]


def test_stacking_levels(page):
    page.open()
    got = page.js("""return arguments[0].map(function (l) {
        return [l[0], Number(getComputedStyle(document.querySelector(l[0])).zIndex)]; });""", LEVELS)
    assert got == [list(level) for level in LEVELS]


def test_start_up_screen_covers_the_screen_lock(page):
    page.open()
    owner = page.js("""document.getElementById("startupScreen").hidden = false;
        document.getElementById("privacyOverlay").classList.add("show");
        var e = document.elementFromPoint(innerWidth / 2, innerHeight / 2);
        return e.closest("#startupScreen") ? "startup" : (e.closest("#privacyOverlay") ? "lock" : e.id);""")
    assert owner == "startup"


def test_overlays_show_only_with_their_class(page):
    page.open()
    boxes = page.js("""return arguments[0].map(function (id) {
        var e = document.getElementById(id); var out = [id];
        e.classList.remove("show"); out.push(e.getClientRects().length);
        e.classList.add("show"); out.push(e.getClientRects().length > 0);
        e.hidden = true; out.push(e.getClientRects().length);
        e.hidden = false; e.classList.remove("show"); return out; });""", SHOW_CLASS_OVERLAYS)
    # The invitation dialog is docked in the side panel, which decides when it shows (test_side_panel).
    assert boxes == [[i, 0, i != "inviteOverlay", 0] for i in SHOW_CLASS_OVERLAYS]
    # While the gate shows, the sidebar toggle and the tool bar do not.
    page.js('document.getElementById("codeGate").classList.add("show");')
    assert [page.shown("sidebarToggle"), page.shown("utilityBar")] == [False, False]
    page.js('document.getElementById("codeGate").classList.remove("show");')
    assert [page.shown("sidebarToggle"), page.shown("utilityBar")] == [True, True]


def test_motion_of_the_floating_sidebar(make_page):
    normal = make_page().open(size=(900, 640))
    assert normal.js("""var s = getComputedStyle(document.getElementById("roomSidebar"));
        var i = s.transitionProperty.split(", ").indexOf("transform");
        return [s.transitionDuration.split(", ")[i], s.transitionTimingFunction.indexOf(arguments[0]) === 0];""",
                     "cubic-bezier(0.2, 0.8, 0.2, 1)") == ["0.28s", True]
    reduced = make_page(reduced_motion=True).open(size=(900, 640))
    assert reduced.js("return matchMedia('(prefers-reduced-motion: reduce)').matches;")
    got = reduced.js("""var app = document.getElementById("app");
        var bar = document.createElement("div"); bar.className = "indeterminateBar"; document.body.append(bar);
        app.dataset.sidebar = "open"; void document.body.offsetWidth;
        app.dataset.sidebar = "closed"; void document.body.offsetWidth;
        var durations = ["roomSidebar", "sidebarToggle"].map(function (id) {
          return getComputedStyle(document.getElementById(id)).transitionDuration; });
        durations.push(getComputedStyle(bar, "::before").animationName);
        return [document.getAnimations().length, durations];""")
    assert got[0] == 0
    assert [d.replace("0s, ", "").replace(", 0s", "") for d in got[1][:2]] == ["0s", "0s"]
    assert got[1][2] == "none"


@pytest.mark.parametrize("dark", [False, True])
def test_screenshots_of_the_gate_and_the_chat(make_page, dark):
    page = make_page(dark=dark).open()
    theme = "dark" if dark else "light"
    for size in [(960, 640), (460, 480), (1280, 800)]:
        page.set_size(*size)
        page.js("""document.documentElement.dataset.theme = arguments[0];
                   document.getElementById("codeGate").classList.add("show");""", theme)
        page.screenshot("gate-%s-%dx%d" % ((theme,) + size))
        page.js("""document.getElementById("codeGate").classList.remove("show");
                   document.getElementById("roomTopbar").hidden = false;
                   document.getElementById("roomComposer").hidden = false;""")
        page.screenshot("chat-%s-%dx%d" % ((theme,) + size))


# The front end's pictures: path -> (width, height). Letter-sheet art and its font belong to that sheet's own
# files and are checked there.
PICTURES = {
    "icon.png": (1024, 1024),
    "assets/product-logo.svg": (1000, 1000),
    "assets/welcome-brand.svg": (1000, 1000),
    "assets/room-card-logo.svg": (1000, 1000),
    "assets/morvel-template.svg": (18, 18),
    "assets/morvelTemplate.png": (18, 18),
    "assets/morvelTemplate@2x.png": (36, 36),
    "assets/figma/send.svg": (44, 44),
    "assets/figma/send-disabled.svg": (44, 44),
    "assets/figma/privacy-closed.svg": (120, 140),
    "assets/figma/join-cards.png": (182, 174),
    "assets/connections/auto.svg": (480, 240),
    "assets/connections/nearby.jpg": (1536, 1024),
    "assets/connections/same-network.jpg": (1536, 1024),
    "assets/connections/remote.jpg": (1536, 1024),
    "assets/welcome-basic.jpg": (1200, 800),
    "assets/welcome-keychain.jpg": (1200, 800),
    "assets/welcome-ai.jpg": (1200, 800),
    "assets/privacy-masks/message-incoming.png": (1392, 72),
    "assets/privacy-masks/message-outgoing.png": (384, 72),
    "assets/privacy-masks/name.png": (144, 57),
    "assets/privacy-masks/avatar.png": (135, 135),
    "assets/room-cards/figma-01.png": (960, 1440),
}
PICTURES.update({"assets/rooms/room-%02d.svg" % i: (64, 64) for i in range(12)})
GLYPHS = ["sidebar", "settings", "update", "add", "more", "emoji", "attach", "send", "send-disabled",
          "avatar-upload", "room-badge", "delete", "brand"]


def picture_size(data):
    """(width, height) read from a PNG, JPEG or WebP header or an SVG viewBox."""
    import re
    import struct
    if data[:8] == b"\x89PNG\r\n\x1a\n":
        return struct.unpack(">II", data[16:24])
    if data[:4] == b"RIFF" and data[8:12] == b"WEBP":
        kind = data[12:16]
        if kind == b"VP8X":
            return (int.from_bytes(data[24:27], "little") + 1, int.from_bytes(data[27:30], "little") + 1)
        if kind == b"VP8L":
            bits = int.from_bytes(data[21:25], "little")
            return ((bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1)
        width, height = struct.unpack("<HH", data[26:30])
        return (width & 0x3FFF, height & 0x3FFF)
    if data[:2] == b"\xff\xd8":
        at = 2
        while at < len(data):
            marker, length = data[at + 1], struct.unpack(">H", data[at + 2:at + 4])[0]
            if marker in (0xC0, 0xC1, 0xC2):
                height, width = struct.unpack(">HH", data[at + 5:at + 9])
                return (width, height)
            at += 2 + length
    found = re.search(rb'viewBox="\s*0\s+0\s+([\d.]+)\s+([\d.]+)\s*"', data)
    if found:
        return (round(float(found.group(1))), round(float(found.group(2))))
    return None


def test_every_picture_has_its_size(server):
    got = {}
    for path in PICTURES:
        status, _, body = server.get(path)
        got[path] = picture_size(body) if status == 200 else status
    assert got == PICTURES
    for glyph in GLYPHS:
        status, _, body = server.get("assets/figma/%s.svg" % glyph)
        assert (glyph, status, picture_size(body) is not None) == (glyph, 200, True)


def test_every_address_of_the_pages_and_sheets_is_shipped(server):
    import re
    from conftest import REPO
    web = REPO / "web"
    missing = []
    for source in sorted(list(web.glob("*.html")) + list(web.glob("*.css"))):
        text = source.read_text()
        found = re.findall(r'(?:src|href)="([^"]+)"', text) + re.findall(r'url\(\s*["\']?([^"\')]+)', text)
        for address in found:
            if address.startswith(("data:", "#", "http:", "https:", "mailto:")) or "__" in address:
                continue
            status, _, _ = server.get(address.split("?")[0].split("#")[0])
            if status != 200:
                missing.append((source.name, address, status))
    assert missing == []


def test_room_card_art_is_opaque_and_plain_under_the_code():
    from PIL import Image
    from conftest import REPO
    with Image.open(REPO / "web" / "assets" / "room-cards" / "figma-01.png") as art:
        rgba = art.convert("RGBA")
        assert rgba.size == (960, 1440)
        assert rgba.getextrema()[3] == (255, 255)
        plain = rgba.crop((220, 780, 741, 1341)).convert("RGB")
        low, high = zip(*plain.getextrema())
        assert low == high and min(low) >= 200


CONCEALED_ROWS = """
var chat = document.getElementById("chat");
var rows = ["", " own"].map(function (own) {
  var row = document.createElement("div"); row.className = "messageRow concealed" + own;
  row.innerHTML = '<span class="messageAvatar"></span><div class="messageColumn"><span class="senderName">a</span>' +
    '<div class="bubble"><span class="messageText">x</span></div><div class="messageQuote">q</div></div>';
  chat.append(row); return row; });
document.getElementById("roomComposer").hidden = false;
return rows.map(function (row) {
  var cover = getComputedStyle(row.querySelector(".bubble"), "::after");
  var quote = getComputedStyle(row.querySelector(".messageQuote"), "::after");
  return [cover.backgroundImage.split(",")[0].replace(/^.*assets\\//, "").replace(/["')]/g, ""), cover.backgroundSize.split(",")[0],
          cover.backgroundColor, quote.top, quote.backgroundColor,
          getComputedStyle(row.querySelector(".messageText")).opacity]; });"""


@pytest.mark.parametrize("reduced", [False, True])
def test_concealed_rows_show_their_covers(make_page, reduced):
    page = make_page(reduced_motion=reduced).open()
    incoming, own = page.js(CONCEALED_ROWS)
    assert incoming == ["privacy-masks/message-incoming.png", "auto 24px", "rgb(199, 201, 207)", "2px",
                        "rgb(199, 201, 207)", "0"]
    assert own == ["privacy-masks/message-outgoing.png", "auto 24px", "rgb(66, 138, 250)", "2px",
                   "rgb(66, 138, 250)", "0"]
    timing = page.js('return getComputedStyle(document.querySelector(".messageText")).transitionDuration;')
    assert timing == ("0.12s" if reduced else "0.17s, 0.39s")
