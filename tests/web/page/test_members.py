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
