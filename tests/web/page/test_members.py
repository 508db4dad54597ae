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
    assert page.js(BADGE) == ["assets/figma/room-badge.svg"] * 3
    assert page.js("return document.getElementById('roomAvatarActions').hidden;") is True
    state = page.js("return gateAvatarState('join');")
    assert state["preparing"] is False and state["avatarImage"] == "" and 0 <= state["avatarIndex"] < 100
    page.js("avatarDrafts.join.image = arguments[0]; avatarDrafts.join.busy = true;", PICTURE)
    assert page.js("return gateAvatarState('join');")["preparing"] is True
    press(page, "joinAvatarSelect")
    state_after = page.js("return gateAvatarState('join');")
    assert state_after["avatarImage"] == "" and not state_after["preparing"]
    assert state_after["avatarIndex"] != state["avatarIndex"]

