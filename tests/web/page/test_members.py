"""Members of the open room in the engine: the list from the entry answer, profile updates with their arrival and
departure lines, the presence and count texts, the values without a room, display names, renaming the room and
the nickname form; played from native answers of the program's shapes on the fake clock."""
from test_room_session import PEER, rule, settle, snap, start, started, system_lines, toast, v5

B = "YmJiYi1wZWVyLWlkLTAwMDI"
C = "Y2NjYy1wZWVyLWlkLTAwMDM"
D = "ZGRkZC1wZWVyLWlkLTAwMDQ"

MEMBERS = """return Array.from(document.querySelectorAll("#memberStack .memberRow")).map(function (r) {
    return [r.dataset.peerId, r.querySelector(".avatar").textContent, r.querySelector(".memberName").textContent,
            r.querySelector(".memberState").textContent]; });"""


def profile(peer, alias="", index=0, **changes):
    made = {"peerId": peer, "alias": alias, "avatarIndex": index, "avatarImage": "", "online": True,
            "canQueue": True, "self": False}
    made.update(changes)
    return made


def enter_with(page, answer, alias="甲", later=None):
    """Enters the room of `answer`; the program's later profile read answers `later`, else the same profiles."""
    start(page, [rule("room-start", answer), rule("room-profiles", answer["profiles"] if later is None else later)])
    outcome = page.js("try { return {ok: await enterRoom({roomCode: arguments[0], alias: arguments[1],"
                      " avatarIndex: 3})}; } catch (e) { return {error: e.message}; }", v5(), alias)
    settle(page)
    assert outcome == {"ok": True}


def profiles_event(page, entries):
    page.js("__fakeShell.session('room-profiles', arguments[0]);", entries)
    settle(page)


def texts(page):
    return page.js("""return {count: document.getElementById("memberCount").textContent,
        presence: document.getElementById("chatPresence").textContent,
        meta: document.getElementById("roomSideMeta").textContent,
        suffix: document.getElementById("roomMemberSuffix").textContent,
        label: document.getElementById("roomNameBtn").getAttribute("aria-label"),
        me: document.getElementById("myAvatar").textContent,
        identity: document.getElementById("myIdentityLabel").textContent,
        group: document.body.classList.contains("group-room")};""")


def test_members_from_the_entry_answer_own_first_with_the_gate_alias(page):
    answer = started(alias="", avatarIndex=113, profiles=[
        profile(C, "丙", 7), profile(PEER, "不是我", 1, self=True), profile("c2VsZi1vdGhlcg", "我的另一端", 2, self=True),
        profile(B, "", 114, online=False)])
    enter_with(page, answer, alias="小甲", later=[entry for entry in answer["profiles"] if entry["peerId"] != PEER])
    assert page.js(MEMBERS) == [[PEER, "🐻", "小甲（我）", "在线"], [C, "🐼", "丙", "在线"], [B, "🐼", "匿名成员", "离线"]]
    shown = texts(page)
    assert shown["me"] == "🐻" and shown["identity"] == "小甲"
    assert shown["count"] == "3 位成员 · 2 人在线" and shown["presence"] == "3 位成员" and shown["group"]
    assert page.js("return [memberName(arguments[0]), memberName(arguments[1]), memberName('nobody'),"
                   " otherMemberCount(), ownMemberId()];", B, C) == ["Anonymous YmJi", "丙", None, 2, PEER]


def test_profile_updates_add_arrival_and_departure_lines(page):
    answer = started(profiles=[profile(B, "乙")], knownPeerIds=[D])
    enter_with(page, answer)
    assert system_lines(page) == []
    profiles_event(page, [profile(B, "乙"), profile(C, "丙")])
    assert system_lines(page) == ["有成员加入了房间"]
    # An id the entry knew, and one seen before, arrive without a line; an offline newcomer adds none either.
    profiles_event(page, [profile(B, "乙"), profile(C, "丙"), profile(D, "丁"),
                          profile("ZWVlZS1wZWVy", "戊", online=False)])
    assert system_lines(page) == ["有成员加入了房间"]
    profiles_event(page, [profile(C, "丙"), profile(D, "丁")])
    assert system_lines(page) == ["有成员加入了房间", "有成员离开了房间", "有成员离开了房间"]
    profiles_event(page, [profile(C, "丙"), profile(D, "丁"), profile(B, "乙又来了")])
    assert system_lines(page) == ["有成员加入了房间", "有成员离开了房间", "有成员离开了房间"]
    assert [row[2] for row in page.js(MEMBERS)] == ["甲（我）", "丙", "丁", "乙又来了"]
    # The own entry updates the own profile, and the current profile names the member, an empty nickname too.
    profiles_event(page, [profile(PEER, "新的我", 5), profile(C, "")])
    assert texts(page)["identity"] == "新的我" and texts(page)["me"] == "🦊"
    assert page.js("return [memberName(arguments[0]), memberName(arguments[1])];", PEER, C) == \
        ["新的我", "Anonymous Y2Nj"]


def test_alone_three_members_and_no_room(page):
    enter_with(page, started(roomName="周末"))
    shown = texts(page)
    assert shown["presence"] == "等待朋友加入" and shown["count"] == "1 位成员 · 仅你"
    assert shown["meta"].endswith(" · 1 位成员 · 仅你") and shown["suffix"] == " (1)"
    assert shown["label"] == "周末，1 位成员，修改房间名称" and not shown["group"]
    profiles_event(page, [profile(B, "乙"), profile(C, "丙", online=False)])
    shown = texts(page)
    assert shown["count"] == "3 位成员 · 2 人在线" and shown["presence"] == "3 位成员" and shown["group"]
    assert shown["suffix"] == " (3)" and shown["label"] == "周末，3 位成员，修改房间名称"
    snap(page, "members-three")
    page.js("await clearSession();")
    settle(page)
    shown = texts(page)
    assert (shown["count"], shown["meta"], shown["me"], shown["identity"]) == ("未加入房间", "未加入", "•", "匿名身份")
    assert page.js(MEMBERS) == [] and not shown["group"]
    # Profiles without a room change nothing.
    profiles_event(page, [profile(B, "乙")])
    assert page.js(MEMBERS) == [] and system_lines(page) == []


def test_a_nickname_is_text(page):
    enter_with(page, started(profiles=[profile(B, "<b>x</b>")]))
    assert page.js(MEMBERS)[1][2] == "<b>x</b>"
    assert page.js("return document.querySelectorAll('#memberStack b').length;") == 0


def press(page, element_id):
    page.js("document.getElementById(arguments[0]).click();", element_id)
    settle(page)


def submit(page, form_id):
    page.js("document.getElementById(arguments[0]).requestSubmit();", form_id)
    settle(page)


def shown(page, overlay_id):
    return page.js("return document.getElementById(arguments[0]).classList.contains('show');", overlay_id)


def test_renaming_the_room(page):
    enter_with(page, started(roomName="周末"))
    page.shell.answer([rule("room-rename", error="名称被拒绝", times=1), rule("room-rename", error="", times=1),
                       rule("room-rename", True)])
    press(page, "roomNameBtn")
    assert shown(page, "renameOverlay") and page.js("return document.getElementById('roomNameInput').value;") == "周末"
    # Refusals ask nothing and keep the name.
    for refused in ["", "名" * 41, "a\u007fb"]:
        page.js("document.getElementById('roomNameInput').value = arguments[0];", refused)
        submit(page, "renameForm")
        assert page.text("renameError") == "请输入 1–40 个字符，不含换行"
    page.js("document.getElementById('roomNameInput').value = '<b>x</b>';")
    submit(page, "renameForm")
    assert page.text("renameError") == "名称被拒绝" and shown(page, "renameOverlay")
    submit(page, "renameForm")
    assert page.text("renameError") == "修改失败，请重试"
    submit(page, "renameForm")
    assert not shown(page, "renameOverlay") and toast(page) == "房间名称已更新"
    sent = page.js("return __fakeShell.calls().filter(function (c) { return c.channel === 'room-rename'; })"
                   ".map(function (c) { return c.arg; });")
    assert len(sent) == 3
    # The title changes only when the room state reports the new name.
    assert page.text("roomNameText") == "周末"
    page.js("__fakeShell.session('room-state', arguments[0]);", started(roomName="<b>x</b>"))
    settle(page)
    page.js("await __fakeClock.tick(300);")
    assert page.text("roomNameText") == "<b>x</b>" and page.text("roomSideName") == "<b>x</b>"
    assert page.js("return document.querySelectorAll('#roomTopbar b, #roomSidebar b').length;") == 0


def test_the_nickname_form_saves_one_at_a_time(page):
    enter_with(page, started(profiles=[profile(B, "乙")]))
    page.shell.answer([rule("room-update-profile", hold=True)])
    press(page, "editProfileBtn")
    assert page.js("return document.getElementById('roomNicknameForm').hidden;") is False
    assert page.js("return document.getElementById('roomNicknameInput').value;") == "甲"
    page.js("document.getElementById('roomNicknameInput').value = arguments[0];", "字" * 25)
    submit(page, "roomNicknameForm")
    assert page.text("roomNicknameError") == "昵称最多 24 个字符，不能包含换行"
    page.js("document.getElementById('roomNicknameInput').value = '<b>x</b>';")
    submit(page, "roomNicknameForm")
    assert page.text("roomNicknameSave") == "保存中…"
    # While it is held, a second save and the profile dialog wait.
    submit(page, "roomNicknameForm")
    press(page, "myAvatar")
    assert not shown(page, "profileOverlay")
    held = page.js("return __fakeShell.calls().filter(function (c) { return c.channel === 'room-update-profile'; });")
    assert len(held) == 1 and held[0]["arg"]["alias"] == "<b>x</b>"
    page.js("__fakeShell.resolve(arguments[0], {ok: true});", held[0]["seq"])
    settle(page)
    assert page.text("roomNicknameSave") == "保存" and toast(page) == "房间昵称已更新"
    assert page.js("return document.getElementById('roomNicknameForm').hidden;") is True
    assert page.text("myIdentityLabel") == "<b>x</b>" and page.js(MEMBERS)[0][2] == "<b>x</b>（我）"
    assert page.js("return memberName(ownMemberId());") == "<b>x</b>"


def test_the_profile_dialog(page):
    enter_with(page, started())
    page.shell.answer([rule("room-update-profile", error="", times=1), rule("room-update-profile", True)])
    press(page, "myAvatar")
    assert shown(page, "profileOverlay")
    page.js("document.getElementById('profileAliasInput').value = 'a\\u0085b';")
    submit(page, "profileForm")
    assert page.text("profileError") == "昵称最多 24 个字符，不能包含换行"
    page.js("avatarDrafts.profile.busy = true; document.getElementById('profileAliasInput').value = '新名字';")
    submit(page, "profileForm")
    assert page.text("profileError") == "请等待头像处理完成"
    page.js("avatarDrafts.profile.busy = false;")
    submit(page, "profileForm")
    assert page.text("profileError") == "修改失败，请重试" and texts(page)["identity"] == "甲"
    submit(page, "profileForm")
    assert not shown(page, "profileOverlay") and toast(page) == "头像与昵称已更新"
    assert texts(page)["identity"] == "新名字"
    # Escape closes the room's dialogs.
    press(page, "roomNameBtn")
    page.js("document.getElementById('roomNameInput').dispatchEvent(new KeyboardEvent('keydown',"
            " {key: 'Escape', bubbles: true}));")
    assert not shown(page, "renameOverlay")


BADGE = """return ["currentRoomIcon", "headingRoomIcon", "detailsRoomIcon"].map(function (id) {
    var target = document.getElementById(id);
    var grid = target.querySelector(".badgeGrid");
    if (grid) return Array.from(grid.children).map(function (t) { return t.className + " " + t.textContent; });
    var image = target.querySelector("img");
    return image ? image.getAttribute("src").slice(0, 30) : target.textContent; });"""

PICTURE = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP438HwHwAGmAKHfbWTmQAAAABJRU5ErkJggg=="  # 1 x 1, orange


def test_the_room_badge_and_picture(page):
    enter_with(page, started(profiles=[profile(B, "乙", 7)], canEditRoomAvatar=True))
    tiles = ["badgeTile bx0 by3 🐼", "badgeTile bx6 by3 🐹"]  # by member id: B before PEER
    assert page.js(BADGE) == [tiles, tiles, tiles]
    assert page.js("return document.getElementById('roomAvatarActions').hidden;") is False
    assert page.js("return document.getElementById('roomAvatarReset').hidden;") is True
    many = [profile("%02d-peer" % i, "", i) for i in range(9)]
    profiles_event(page, many)
    grid = page.js(BADGE)[0]
    assert len(grid) == 9 and grid[0] == "badgeTile bx0 by0 🐶" and grid[8] == "badgeTile bx8 by8 \U0001F43B\u200D\u2744\uFE0F"
    snap(page, "members-composite-badge")
    # A custom picture wins; resetting asks for the automatic badge and reports its outcome.
    page.js("__fakeShell.session('room-state', arguments[0]);", started(roomAvatar=PICTURE, canEditRoomAvatar=True))
    settle(page)
    assert page.js(BADGE) == [PICTURE[:30]] * 3
    page.shell.answer([rule("room-avatar-set", error="", times=1),
                       rule("room-avatar-set", started(roomAvatar="", canEditRoomAvatar=True))])
    press(page, "roomAvatarReset")
    assert page.text("roomAvatarStatus") == "恢复失败" and page.js(BADGE)[0] == PICTURE[:30]
    press(page, "roomAvatarReset")
    assert page.text("roomAvatarStatus") == "已恢复自动头像" and len(page.js(BADGE)[0]) == 9
    sent = page.js("return __fakeShell.calls().filter(function (c) { return c.channel === 'room-avatar-set'; })"
                   ".map(function (c) { return c.arg.image; });")
    assert sent == ["", ""]


def test_alone_the_badge_is_the_room_icon_and_the_gate_avatar_enters(page):
    enter_with(page, started())
    assert page.js(BADGE) == ["assets/figma/room.svg"] * 3
    assert page.js("return document.getElementById('roomAvatarActions').hidden;") is True
    state = page.js("return gateAvatarState('join');")
    assert state["preparing"] is False and state["avatarImage"] == "" and 0 <= state["avatarIndex"] < 100
    page.js("avatarDrafts.join.image = arguments[0]; avatarDrafts.join.busy = true;", PICTURE)
    assert page.js("return gateAvatarState('join');")["preparing"] is True
    press(page, "joinAvatarSelect")
    state_after = page.js("return gateAvatarState('join');")
    assert state_after["avatarImage"] == "" and not state_after["preparing"]
    assert state_after["avatarIndex"] != state["avatarIndex"]



# --- the avatar cropper and the drafts ---

PICTURES = """
window.__pictureFile = function (width, height, paint, type, name) {
  var canvas = document.createElement("canvas");
  canvas.width = width;
  canvas.height = height;
  var context = canvas.getContext("2d");
  if (paint === "xy") {
    // Red grows with x and green with y: a crop's corners tell where it lies in the picture.
    var image = context.createImageData(width, height);
    var data = image.data;
    for (var y = 0; y < height; y++) {
      var green = Math.round(y * 255 / (height - 1));
      for (var x = 0; x < width; x++) {
        var i = (y * width + x) * 4;
        data[i] = Math.round(x * 255 / (width - 1)); data[i + 1] = green; data[i + 2] = 0; data[i + 3] = 255;
      }
    }
    context.putImageData(image, 0, 0);
  } else {
    context.fillStyle = paint;
    context.fillRect(0, 0, width, height);
  }
  return new Promise(function (done) {
    canvas.toBlob(function (blob) {
      done(new File([blob], name || "picture.png", {type: type || "image/png"}));
    }, "image/png");
  });
};
window.__bytesFile = function (base64, type) {
  var binary = atob(base64);
  var bytes = new Uint8Array(binary.length);
  for (var i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return new File([bytes], "picture", {type: type});
};
// The colours at `points` of a picture (negative coordinates count from the far edge) and its width.
window.__pixels = function (dataUrl, points) {
  return new Promise(function (done, fail) {
    var image = new Image();
    image.onload = function () {
      var canvas = document.createElement("canvas");
      canvas.width = image.naturalWidth;
      canvas.height = image.naturalHeight;
      var context = canvas.getContext("2d");
      context.drawImage(image, 0, 0);
      done({width: canvas.width, pixels: points.map(function (p) {
        var x = p[0] < 0 ? canvas.width + p[0] : p[0], y = p[1] < 0 ? canvas.height + p[1] : p[1];
        var v = context.getImageData(x, y, 1, 1).data;
        return [v[0], v[1], v[2]];
      })});
    };
    image.onerror = function () { fail(new Error("not a picture")); };
    image.src = dataUrl;
  });
};
// Opens the cropper on `file`; its answer lands in __cropAnswer ({picture} or {error}).
window.__openCrop = function (file) {
  window.__cropAnswer = undefined;
  morvelAvatarCrop.open(file, {}).then(function (picture) { window.__cropAnswer = {picture: picture}; },
    function (error) { window.__cropAnswer = {error: error.message}; });
};
"""


def png_bytes(width, height, colour=(200, 40, 40)):
    import io
    from PIL import Image
    made = io.BytesIO()
    Image.new("RGB", (width, height), colour).save(made, "PNG")
    return made.getvalue()


def gif_bytes():
    import io
    from PIL import Image
    made = io.BytesIO()
    Image.new("P", (4, 4), 1).save(made, "GIF")
    return made.getvalue()


def crop_page(page):
    page.open()
    page.js(PICTURES)


def crop_answer(page):
    page.wait("window.__cropAnswer !== undefined", what="the cropper's answer")
    return page.js("return window.__cropAnswer;")


def crop_state(page):
    return page.js("""var o = document.querySelector("#avatarCropOverlay");
        return {open: morvelAvatarCrop.isOpen, shown: o !== null && o.classList.contains("show"),
          percent: o && o.querySelector(".avatarCropPercent").textContent,
          zoomOut: o && o.querySelector(".avatarCropZoomOut").disabled,
          zoomIn: o && o.querySelector(".avatarCropZoomIn").disabled,
          focusInside: o !== null && o.contains(document.activeElement)};""")


def crop_key(page, key, shift=False):
    page.js("""var o = document.getElementById("avatarCropOverlay");
        var target = o.contains(document.activeElement) ? document.activeElement : o;
        target.dispatchEvent(new KeyboardEvent("keydown", {key: arguments[0], shiftKey: arguments[1], bubbles: true,
          cancelable: true}));""", key, shift)


def crop_click(page, class_name):
    page.js("document.querySelector('#avatarCropOverlay .' + arguments[0]).click();", class_name)


def test_the_cropper_refuses_files_it_cannot_take(page):
    import base64
    crop_page(page)
    cases = [
        ("__bytesFile(arguments[0], 'image/gif')", base64.b64encode(gif_bytes()).decode(), "请选择 JPG、PNG 或 WebP 图片"),
        ("new File([new Uint8Array(10 * 1024 * 1024 + 1)], 'big.png', {type: 'image/png'})", "", "请选择 10 MB 以内的图片"),
        ("__bytesFile(arguments[0], 'image/png')", base64.b64encode(b"not a picture at all").decode(),
         "无法读取这张图片，请换一张试试"),
        ("__bytesFile(arguments[0], 'image/png')", base64.b64encode(png_bytes(16385, 1)).decode(),
         "图片尺寸过大，请换一张小一些的图片"),
    ]
    for made, argument, text in cases:
        page.js("__openCrop(%s);" % made, argument)
        assert crop_answer(page) == {"error": text}, text
        assert crop_state(page)["open"] is False
    # A picture of exactly 10 MiB passes the size check.
    page.js("var bytes = new Uint8Array(10 * 1024 * 1024); bytes.set(new Uint8Array(await __bytesFile(arguments[0],"
            " 'image/png').arrayBuffer()));"
            " __openCrop(new File([bytes], 'edge.png', {type: 'image/png'}));", base64.b64encode(png_bytes(8, 8)).decode())
    page.wait("morvelAvatarCrop.isOpen || window.__cropAnswer !== undefined")
    assert page.js("return window.__cropAnswer;") is None and crop_state(page)["shown"]
    crop_click(page, "avatarCropCancel")
    assert crop_answer(page) == {"picture": None}


def span_of(page, answer, width, height):
    """Where the cropped picture lies in the colour-coded picture of `width` x `height`: (x0, y0, x1, y1)."""
    read = page.js("return await __pixels(arguments[0], [[0, 0], [-1, -1]]);", answer["picture"])
    (r0, g0, _), (r1, g1, _) = read["pixels"]
    return (r0 * (width - 1) / 255, g0 * (height - 1) / 255, r1 * (width - 1) / 255, g1 * (height - 1) / 255), read


def test_the_crop_is_a_centred_square_zoomed_from_one_to_four(page):
    crop_page(page)
    page.js("window.__big = await __pictureFile(5000, 3000, 'xy');")
    page.js("__openCrop(window.__big);")
    page.wait("morvelAvatarCrop.isOpen", what="the cropper")
    state = crop_state(page)
    assert state["shown"] and state["focusInside"] and state["percent"] == "100%"
    assert state["zoomOut"] is True and state["zoomIn"] is False
    assert page.js("""var o = document.getElementById("avatarCropOverlay");
        return [o.getAttribute("role"), o.getAttribute("aria-modal"), o.querySelector("h2").textContent,
          o.querySelector(".avatarCropDescription").textContent, o.querySelector(".avatarCropHint").textContent,
          o.querySelector(".avatarCropClose").getAttribute("aria-label"),
          o.querySelector(".avatarCropCancel").textContent, o.querySelector(".avatarCropConfirm").textContent];""") \
        == ["dialog", "true", "裁剪头像", "把喜欢的部分，留在画面里。", "拖动或方向键移动", "取消裁剪", "取消", "使用头像"]
    snap(page, "avatar-crop")
    crop_click(page, "avatarCropConfirm")
    answer = crop_answer(page)
    (x0, y0, x1, y1), read = span_of(page, answer, 5000, 3000)
    assert read["width"] == 128
    assert abs(x0 - 1000) <= 50 and abs(x1 - 4000) <= 50 and y0 <= 30 and y1 >= 2970, (x0, y0, x1, y1)
    assert len(answer["picture"]) <= 87406
    assert page.js("return morvelAvatarPNG(arguments[0]) === arguments[0];", answer["picture"]) is True
    # "+" twice is 120 %; the slider takes it to 400 %, where zooming in stops.
    page.js("__openCrop(window.__big);")
    page.wait("morvelAvatarCrop.isOpen")
    crop_key(page, "+")
    crop_key(page, "=")
    assert crop_state(page)["percent"] == "120%" and crop_state(page)["zoomOut"] is False
    crop_key(page, "-")
    assert crop_state(page)["percent"] == "110%"
    page.js("""var s = document.querySelector("#avatarCropOverlay .avatarCropSlider");
        s.value = "4"; s.dispatchEvent(new Event("input"));""")
    assert crop_state(page)["percent"] == "400%" and crop_state(page)["zoomIn"] is True
    crop_click(page, "avatarCropConfirm")
    (x0, y0, x1, y1), _ = span_of(page, crop_answer(page), 5000, 3000)
    assert abs(x0 - 2125) <= 50 and abs(x1 - 2875) <= 50, (x0, x1)
    assert abs(y0 - 1125) <= 30 and abs(y1 - 1875) <= 30, (y0, y1)
    # The arrow keys move the picture by 2 % of the side (10 % with Shift) and stop at its edge.
    page.js("__openCrop(window.__big);")
    page.wait("morvelAvatarCrop.isOpen")
    page.js("""var s = document.querySelector("#avatarCropOverlay .avatarCropSlider");
        s.value = "4"; s.dispatchEvent(new Event("input"));""")
    crop_key(page, "ArrowLeft", shift=True)
    crop_key(page, "ArrowUp")
    crop_click(page, "avatarCropConfirm")
    (x0, y0, _, _), _ = span_of(page, crop_answer(page), 5000, 3000)
    assert abs(x0 - (2125 + 75)) <= 50 and abs(y0 - (1125 + 15)) <= 30, (x0, y0)


def test_the_export_tries_the_next_size_and_shows_its_failures(page):
    crop_page(page)
    # The cleaner is watched: it refuses the pictures the test names, by their size, with the text given.
    page.js("""window.__realClean = morvelAvatarPNG; window.__cleaned = []; window.__refuse = {};
        window.morvelAvatarPNG = function (url) {
          var size = new DataView(Uint8Array.from(atob(url.split(",")[1].slice(0, 32)), function (c) {
            return c.charCodeAt(0); }).buffer).getUint32(16);
          window.__cleaned.push(size);
          if (window.__refuse[size]) throw new Error(window.__refuse[size]);
          return window.__realClean(url);
        };""")
    page.js("window.__photo = await __pictureFile(600, 400, 'xy');")
    cases = [
        ({128: "头像超过 64 KB"}, [128, 112], 112, ""),
        ({128: "头像超过 64 KB", 112: "头像超过 64 KB"}, [128, 112, 96], 96, ""),
        ({128: "头像超过 64 KB", 112: "头像超过 64 KB", 96: "头像超过 64 KB"}, [128, 112, 96], None,
         "无法处理这张图片，请换一张试试"),
        ({128: "头像格式无效"}, [128], None, "头像格式无效"),
    ]
    for refuse, tried, width, shown_error in cases:
        page.js("window.__refuse = arguments[0]; window.__cleaned = []; __openCrop(window.__photo);", refuse)
        page.wait("morvelAvatarCrop.isOpen")
        crop_click(page, "avatarCropConfirm")
        if width is None:
            assert page.js("return window.__cleaned;") == tried
            assert page.js("return document.querySelector('#avatarCropOverlay .avatarCropError').textContent;") \
                == shown_error
            # The dialog stays, and confirming is possible again.
            assert crop_state(page)["open"] is True
            assert page.js("return document.querySelector('#avatarCropOverlay .avatarCropConfirm').disabled;") is False
            page.js("window.__refuse = {};")
            crop_click(page, "avatarCropConfirm")
            answer = crop_answer(page)
            assert page.js("return (await __pixels(arguments[0], [[0, 0]])).width;", answer["picture"]) == 128
        else:
            answer = crop_answer(page)
            assert page.js("return window.__cleaned;") == tried
            assert page.js("return (await __pixels(arguments[0], [[0, 0]])).width;", answer["picture"]) == width
            assert len(answer["picture"]) <= 87406


def profile_upload(page, files):
    """Hands each of `files` (page expressions) to the profile dialog's upload, one right after the other."""
    page.js("var files = [%s]; files.forEach(function (file) { prepareAvatarDraft('profile', file); });"
            % ", ".join(files))


def test_the_profile_drafts_escape_keeps_the_draft_and_the_second_upload_wins(page):
    enter_with(page, started())
    page.js(PICTURES)
    press(page, "myAvatar")
    assert shown(page, "profileOverlay")
    # Of two quick uploads the second wins: the first one's crop closes unanswered and its result is ignored.
    profile_upload(page, ["await __pictureFile(300, 200, '#ff0000')", "await __pictureFile(300, 200, '#0000ff')"])
    page.wait("morvelAvatarCrop.isOpen")
    assert page.text("profileAvatarStatus") == "正在读取图片…"
    assert page.js("return document.getElementById('profileAvatarUpload').disabled;") is True
    crop_click(page, "avatarCropConfirm")
    page.wait("document.getElementById('profileAvatarStatus').textContent === '头像已准备好'")
    blue = page.js("return (await __pixels(avatarDrafts.profile.image, [[5, 5]])).pixels[0];")
    assert blue[2] > 200 and blue[0] < 40, blue
    assert page.js("return [avatarDrafts.profile.busy, document.getElementById('profileAvatarUpload').disabled,"
                   " document.getElementById('profileAvatarRemove').hidden,"
                   " document.querySelectorAll('#profileAvatarPreview img').length];") == [False, False, False, 1]
    kept = page.js("return avatarDrafts.profile.image;")
    # Escape closes only the cropper: the draft and the profile dialog stay.
    profile_upload(page, ["await __pictureFile(300, 200, '#00ff00')"])
    page.wait("morvelAvatarCrop.isOpen")
    assert page.js("return document.getElementById('profileOverlay').inert;") is True
    crop_key(page, "Escape")
    page.wait("!avatarDrafts.profile.busy")
    assert page.js("return avatarDrafts.profile.image;") == kept and shown(page, "profileOverlay")
    assert page.text("profileAvatarStatus") == "" and crop_state(page)["shown"] is False
    assert page.js("return document.getElementById('profileOverlay').inert;") is False
    assert page.js("return document.activeElement.id;") == "profileAvatarUpload"
    # A refused file shows its text and keeps the draft; saving sends the prepared picture.
    profile_upload(page, ["new File([new Uint8Array(4)], 'a.gif', {type: 'image/gif'})"])
    page.wait("document.getElementById('profileAvatarStatus').textContent === '请选择 JPG、PNG 或 WebP 图片'")
    assert page.js("return avatarDrafts.profile.image;") == kept
    page.shell.answer([rule("room-update-profile", True)])
    submit(page, "profileForm")
    sent = page.js("return __fakeShell.calls().filter(function (c) { return c.channel === 'room-update-profile'; })"
                   ".map(function (c) { return c.arg.avatarImage; });")
    assert sent == [kept]
    assert page.js("return document.querySelectorAll('#myAvatar img').length;") == 1
    # Closing the dialog while a crop runs cancels the crop.
    press(page, "myAvatar")
    profile_upload(page, ["await __pictureFile(300, 200, '#00ff00')"])
    page.wait("morvelAvatarCrop.isOpen")
    page.js("closeProfileDialog();")
    assert crop_state(page)["open"] is False and not shown(page, "profileOverlay")


def test_the_gate_and_the_room_picture_uploads(page):
    enter_with(page, started(canEditRoomAvatar=True))
    page.js(PICTURES)
    page.shell.answer([rule("room-avatar-set", error="", times=1),
                       rule("room-avatar-set", started(canEditRoomAvatar=True))])
    page.js("uploadRoomAvatar(await __pictureFile(64, 64, '#00aa00'));")
    page.wait("morvelAvatarCrop.isOpen")
    assert page.text("roomAvatarStatus") == "正在读取图片…"
    assert page.js("return document.getElementById('roomAvatarUpload').disabled;") is True
    crop_click(page, "avatarCropConfirm")
    page.wait("!roomAvatar.busy && document.getElementById('roomAvatarStatus').textContent !== '正在读取图片…'")
    settle(page)
    assert page.text("roomAvatarStatus") == "房间头像更新失败"
    page.js("uploadRoomAvatar(await __pictureFile(64, 64, '#00aa00'));")
    page.wait("morvelAvatarCrop.isOpen")
    crop_click(page, "avatarCropConfirm")
    page.wait("document.getElementById('roomAvatarStatus').textContent === '房间头像已更新'")
    sent = page.js("return __fakeShell.calls().filter(function (c) { return c.channel === 'room-avatar-set'; })"
                   ".map(function (c) { return c.arg.image; });")
    assert len(sent) == 2 and sent[0] == sent[1] and page.js("return isAvatarPicture(arguments[0]);", sent[0])
    # The gate's drafts: the picture enters with the room; another emoji drops it.
    page.js("await clearSession();")
    settle(page)
    page.js("prepareAvatarDraft('join', await __pictureFile(64, 64, '#aa00aa'));")
    page.wait("morvelAvatarCrop.isOpen")
    assert page.js("return gateAvatarState('join').preparing;") is True
    crop_click(page, "avatarCropConfirm")
    page.wait("document.getElementById('joinAvatarStatus').textContent === '头像已准备好'")
    state = page.js("return gateAvatarState('join');")
    assert state["preparing"] is False and page.js("return isAvatarPicture(arguments[0]);", state["avatarImage"])
    assert page.js("return document.getElementById('joinAvatarRemove').hidden;") is False
    press(page, "joinAvatarRemove")
    assert page.js("return gateAvatarState('join').avatarImage;") == ""
    assert page.js("return document.getElementById('joinAvatarRemove').hidden;") is True


def test_rows_and_mentions_follow_the_senders_profiles(page):
    from test_message_list import incoming, restore
    enter_with(page, started(profiles=[profile(B, "乙", 7), profile(C, "丙", 1, online=False)]))
    assert page.js("return roomMembers();") == [
        {"peerId": B, "name": "乙", "online": True, "avatar": "🐼"},
        {"peerId": C, "name": "丙", "online": False, "avatar": "🐱"}]
    restore(page, [incoming("m1", sender=B, order=1, profile={"peerId": B, "alias": "旧名", "avatar": "🐶"})],
            initial=True)
    page.js("revealRow(heldRecords.get('m1'));")
    row = """var row = document.querySelector('[data-message-id="m1"]');
        return [row.querySelector('.senderName').textContent, row.querySelector('.messageAvatar').textContent];"""
    assert page.js(row) == ["乙", "🐶"]
    profiles_event(page, [profile(B, "新乙", 6), profile(C, "丙", 1, online=False)])
    assert page.js(row) == ["新乙", "🐻"]
    assert page.js("return roomMembers()[0].name;") == "新乙"
    # An empty nickname names the member by its id.
    profiles_event(page, [profile(B, "", 6), profile(C, "丙", 1, online=False)])
    assert page.js(row)[0] == "Anonymous YmJi"
    page.js("await clearSession();")
    assert page.js("return roomMembers();") == []


# --- two real programs ---

A_VIEW = """return {
    title: document.getElementById("roomNameText").textContent,
    suffix: document.getElementById("roomMemberSuffix").textContent,
    members: Array.from(document.querySelectorAll("#memberStack .memberRow .memberName")).map(function (n) {
      return n.textContent; }),
    tiles: document.querySelectorAll("#currentRoomIcon .badgeTile").length,
    rowTiles: document.querySelectorAll("#savedRoomsSidebar .roomItem.current .badgeTile").length};"""


def raise_windows_of(program, display):
    """Puts the program's shown windows on top: the two programs share one screen without a window manager, and a
    screenshot reads what the screen shows of the window."""
    import os
    import subprocess
    env = dict(os.environ, DISPLAY=display)
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(program.process.pid)], env=env,
                           capture_output=True, text=True, timeout=30)
    for window in found.stdout.split():
        subprocess.run(["xdotool", "windowraise", window], env=env, capture_output=True, timeout=30)


def test_two_programs_follow_a_rename_and_a_nickname(request, display, bus):
    from test_room_session import meet_in_one_room, program_until, two_programs
    with two_programs(request, display, bus) as (a, b):
        meet_in_one_room(a, b, room_name="周末")
        program_until(a, lambda s: len(s["members"]) == 2 and s["tiles"] == 2, "A sees B", A_VIEW)
        b.eval("""document.getElementById("roomNameBtn").click();
            document.getElementById("roomNameInput").value = "周末聚会";
            document.getElementById("renameForm").requestSubmit(); return true;""")
        program_until(b, lambda s: s["title"] == "周末聚会", "B renamed", A_VIEW)
        b.eval("""document.getElementById("editProfileBtn").click();
            document.getElementById("roomNicknameInput").value = "小乙";
            document.getElementById("roomNicknameForm").requestSubmit(); return true;""")
        program_until(b, lambda s: s["members"][:1] == ["小乙（我）"], "B's nickname", A_VIEW)
        shown_at_a = program_until(a, lambda s: s["title"] == "周末聚会" and "小乙" in s["members"],
                                   "A follows B", A_VIEW)
        assert shown_at_a["suffix"] == " (2)" and shown_at_a["members"][0] == "甲（我）"
        assert shown_at_a["rowTiles"] == 2
        raise_windows_of(a, display)
        a.eval('document.getElementById("roomMore").open = true; return true;')
        a.screenshot("main", "members-list")
        a.eval('document.getElementById("roomMore").open = false; return true;')
        a.screenshot("main", "composite-badge")
