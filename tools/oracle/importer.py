#!/usr/bin/env python3
"""Oracle for the import of an older installation: writes whole old data folders for named scenarios (with
legacy.write_tree) and states, from the import's rules alone, what the import must answer and store for them.

    importer.py scenario NAME DIR

writes the scenario's old root at DIR and prints a JSON summary: what legacy.write_tree reports, plus `expect`
with the outcome the rules give (room errors by folder, preference counts, the stored room records and messages,
the merged vault items). Scenarios: happy, failures, many, stickers-overflow.
"""
import hashlib
import json
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import invite  # noqa: E402
import legacy  # noqa: E402
from common import b64u  # noqa: E402
from content import clean_text, png  # noqa: E402
from legacy import Installation, default_room, derive, peer_id, room_code, room_folder, write_tree  # noqa: E402

REPO = pathlib.Path(__file__).resolve().parent.parent.parent

ROOM_FOLDER_MISMATCH = "旧房间目录与邀请码不匹配"
PROTOCOL_FORMAT = "旧协议记录格式无效"
PROTOCOL_PAIR = "旧协议映射无效"
PROTOCOL_ID = "旧协议标识无效"
MEMBER_MISMATCH = "旧成员记录不匹配"
TOO_MANY_MESSAGES = "旧房间消息数量超过上限"
AUTHOR_CONFLICT = "旧消息作者冲突"
MESSAGE_NAME_INVALID = "旧消息文件名无效"
ROOT_NOT_FOLDER = "旧记录目录不能是符号链接"
AVATAR_INVALID = "头像无效"
STICKERS_OVER_LIMIT = "合并后表情超过200张，请先整理表情库"


def emoji_base() -> str:
    return json.loads((REPO / "config" / "deployment.json").read_text(encoding="utf-8"))["emojiServiceBase"]


# ---- old preference items and what the import makes of them ----

def old_sticker(i: int):
    data = legacy.b64(png(i + 1, 1))
    sticker = {"v": 1, "name": f"  旧表情\u0007{i} ", "mime": "image/png", "width": i + 1, "height": 1, "data": data}
    return {"sticker": sticker, "id": hashlib.sha256(data.encode()).hexdigest(), "tags": f"标签\n{i}",
            "favorite": 1 if i % 3 == 2 else i % 3 == 0, "createdAt": 1700000000000 + i,
            "lastUsed": -1 if i % 2 else 5}


def sticker_entry(old):
    """A library entry as the merge adds it."""
    s = old["sticker"]
    name = clean_text(s["name"], 60) if isinstance(s.get("name"), str) else "表情"
    tags = old.get("tags") if isinstance(old.get("tags"), str) else ""

    def stamp(value):
        return value if type(value) is int and value >= 0 else 0
    return {"id": old["id"],
            "sticker": {"v": 1, "name": name, "mime": s["mime"], "width": s["width"], "height": s["height"],
                        "data": s["data"]},
            "tags": clean_text(tags, 120), "favorite": old.get("favorite") is True,
            "createdAt": stamp(old.get("createdAt")), "lastUsed": stamp(old.get("lastUsed"))}


def old_meme(i: int, base: str):
    mid = derive(f"meme-{i}").hex()
    thumb = f"{base}/thumbnails/{derive(f'thumb-{i}', 8).hex()}/{mid}.webp" if i % 2 == 0 else "https://elsewhere/x"
    return {"id": mid, "url": f"{base}/images/{mid}.jfif", "thumbnail_url": thumb,
            "keywords": [f" 梗{i} ", 7, "\u0001好"], "descriptions": ["d" * 170], "source": "old"}


def meme_item(old):
    base = emoji_base()
    mid = old["id"]
    thumb = old.get("thumbnail_url")
    prefix = base + "/thumbnails/"
    ok = isinstance(thumb, str) and thumb.startswith(prefix) and len(thumb) - len(prefix) == 86 \
        and all(c in "0123456789abcdef" for c in thumb[len(prefix):len(prefix) + 16]) \
        and thumb.endswith(f"/{mid}.webp")

    def texts(key, count, length):
        out = []
        for value in old.get(key, []) if isinstance(old.get(key), list) else []:
            if len(out) == count:
                break
            if isinstance(value, str):
                out.append(clean_text(value, length))
        return out
    return {"id": mid, "url": old["url"], "thumbnail_url": thumb if ok else None,
            "keywords": texts("keywords", 20, 80), "descriptions": texts("descriptions", 10, 160)}


# ---- what a converted room looks like ----

def mapped(pairs):
    return {k: v for k, v in pairs}


def expected_room(room, identity_seed, now_ms):
    """The stored room record and messages of an old room that imports (the happy shapes only)."""
    record = room["record"]
    protocol = record.get("protocol") if isinstance(record.get("protocol"), dict) else {}
    offline = protocol.get("offline", {})
    own = protocol["peerId"]
    members = mapped(offline["members"])
    sent = mapped(protocol["sentMessages"])
    wire = {}
    for key, item in offline["outbox"]:
        wire[key] = {"to": item["peerId"], "payload": {"t": item.get("type"), "messageId": item.get("messageId")},
                     "envelope": item["envelope"], "uploaded": item.get("uploaded") is True,
                     "createdAt": item["envelope"].get("createdAt")}
    owner = protocol.get("ownerPrivateKey")
    if owner == "" or "ownerPrivateKey" not in protocol:
        owner = None
    elif isinstance(owner, str):
        raw = legacy.unb64u(owner)
        owner = b64u(raw[-32:])
    name_state = protocol.get("roomNameState")
    decoded = invite.decode_room_code(record["roomCode"])
    extra = {
        "offlineKeys": offline["keys"], "mode": decoded["mode"], "retention": decoded["retention"],
        "expiresAt": decoded["expiresAt"],
        "left": record.get("left") is True,
        "textDisplay": record["textDisplay"] if isinstance(record.get("textDisplay"), str) else "hover",
        "avatarIndex": protocol.get("avatarIndex"), "avatarImage": protocol.get("avatarImage") or "",
        "readSent": protocol.get("readSent"), "offlineSeen": offline.get("seen"),
        "messageIds": json.loads(json.dumps(protocol.get("messageIds"))), "authors": mapped(protocol.get("receivedFrom", [])),
        "deadlines": mapped(offline["deadlines"]), "withdrawn": mapped(offline["withdrawn"]),
        "destroyed": mapped(offline["destroyed"]), "wireOutbox": wire,
        "roomAvatar": protocol.get("roomAvatarState"), "ownerPrivateKey": owner,
    }
    if identity_seed is not None:
        extra["identitySeed"] = b64u(identity_seed)
    outbox, unread, stored = {}, 0, {}
    read_sent = protocol.get("readSent") if isinstance(protocol.get("readSent"), list) else []
    for mid, message in sorted(room["messages"], key=lambda pair: pair[0] + ".bin"):
        deadline = extra["deadlines"].get(mid)
        expires = deadline.get("expiresAt") if isinstance(deadline, dict) else None
        if extra["withdrawn"].get(mid) is not None or extra["destroyed"].get(mid) is not None or \
                (type(expires) is int and 0 <= expires <= now_ms):
            continue
        message = dict(message)
        mine = message["from"] == own
        message.update({"id": mid, "out": mine, "readAcked": mid in read_sent})
        entry = sent.get(mid)
        if mid in sent:
            message.update({"recipients": entry.get("recipients"), "delivered": entry.get("delivered"),
                            "readBy": entry.get("read"), "queuedMedia": entry.get("mediaPending") is True})
        if not mine and not message["readAcked"]:
            unread += 1
        if mid in sent:
            def size(value):
                return len(value) if isinstance(value, list) else 0
            if size(entry.get("delivered")) < size(entry.get("recipients")):
                outbox[mid] = {k: v for k, v in message.items() if k != "attachments"}
        extra["authors"][mid] = message["from"]
        if not isinstance(extra["messageIds"], list):
            extra["messageIds"] = []
        if mid not in extra["messageIds"]:
            extra["messageIds"].append(mid)
        stored[f"{message['from']}:{mid}"] = message
    meta = {"code": record["roomCode"], "peer": own,
            "alias": record["alias"] if isinstance(record.get("alias"), str) else "成员",
            "name": name_state["name"] if isinstance(name_state, dict) and isinstance(name_state.get("name"), str)
            else "私密房间",
            "room_name": name_state if isinstance(name_state, dict) else None,
            "members": members, "outbox": outbox, "unread": unread, "extra": extra}
    return {"id": decoded["discoveryTag"], "meta": meta, "messages": stored}


# ---- scenarios ----

def with_outbox(room):
    """Gives a default room one undelivered own message waiting in the old outbox for its member."""
    protocol = room["record"]["protocol"]
    own = protocol["peerId"]
    member = protocol["offline"]["members"][0][0]
    mid = room["messages"][-1][0]
    envelope_id = "env-" + derive(f"envelope-{mid}", 8).hex()
    room_id = invite.decode_room_code(room["code"])["discoveryTag"]
    envelope = {"v": 1, "id": envelope_id, "from": own, "to": member, "room": room_id, "createdAt": 1700000000123}
    protocol["offline"]["outbox"] = [[envelope_id, {"peerId": member, "type": "message", "messageId": mid,
                                                    "uploaded": 1, "envelope": envelope}]]
    return envelope


def with_left_out(room):
    """Adds three messages from the member: one withdrawn and one past its deadline (both left out), and one whose
    deadline is a float (kept, and unread)."""
    protocol = room["record"]["protocol"]
    member = protocol["offline"]["members"][0][0]
    index = len(room["messages"])
    mids = [legacy.message_id(900, index + k) for k in range(3)]
    for mid in mids:
        room["messages"].append((mid, {"messageId": mid, "from": member, "text": "later", "attachments": []}))
    protocol["offline"]["withdrawn"] = [[mids[0], {"at": 1}]]
    protocol["offline"]["deadlines"] = [[mids[1], {"expiresAt": 1700000000000}], [mids[2], {"expiresAt": 1.0}]]


def happy(root):
    inst = Installation("keychain", "mixed", label="import-happy")
    rooms = [default_room(i, 3) for i in range(2)]
    # The owner key as PKCS #8 and as a bare seed: both are stored as the same seed text.
    rooms[0]["record"]["protocol"]["ownerPrivateKey"] = b64u(legacy.ED25519_PKCS8_PREFIX + derive("owner"))
    rooms[1]["record"]["protocol"]["ownerPrivateKey"] = b64u(derive("owner"))
    with_left_out(rooms[0])
    with_outbox(rooms[1])
    seed = derive("import-identity-seed")
    stickers = [old_sticker(i) for i in range(3)]
    memes = [old_meme(i, emoji_base()) for i in range(2)]
    summary = write_tree(root, rooms, inst, seed, True, stickers=stickers, emoji=memes)
    summary["expect"] = {
        "errors": {},
        "preferences": {"stickers": 3, "emoji": 2, "verifiedDevices": 2, "preferences": 2},
        "rooms": {room_folder(r["code"]): expected_room(r, seed, 1800000000000) for r in rooms},
        "vault": {"sticker-library": [sticker_entry(s) for s in stickers],
                  "emoji-favorites": [meme_item(m) for m in memes],
                  "verified-devices": legacy.fingerprints(), "sound": {"enabled": False},
                  "onboarding": {"completed": True}},
        "lastRoomFolder": room_folder(rooms[0]["code"]),
    }
    return summary


def failures(root):
    inst = Installation("basic", "local", label="import-failures")
    good = default_room(0, 2)
    # Passed over without failing the room: another suffix, a name that is not UTF-8, one shorter than 4 bytes.
    good["files"] = {"notes.txt": b"x", "\udcff\udcfe-0123456789ab.bin": b"", "bin": b""}
    rooms, errors = [good], {}

    def failing(index, error, messages=0, change=None):
        room = default_room(index, messages)
        if change:
            change(room)
        rooms.append(room)
        errors[room.get("folder") or room_folder(room["code"])] = error

    def offline_of(room):
        return room["record"]["protocol"]["offline"]

    failing(1, ROOM_FOLDER_MISMATCH, change=lambda r: r.update(folder=room_folder(room_code(99))))
    failing(2, PROTOCOL_FORMAT, change=lambda r: offline_of(r).pop("withdrawn"))
    failing(3, PROTOCOL_PAIR, change=lambda r: offline_of(r)["members"][0].append("x"))
    failing(4, PROTOCOL_ID, change=lambda r: offline_of(r).update(deadlines=[["abcdefg", {"expiresAt": 1}]]))

    def self_member(r):
        own = r["record"]["protocol"]["peerId"]
        offline_of(r)["members"].append([own, {"peerId": own, "offline": None, "avatarImage": None}])
    failing(5, MEMBER_MISMATCH, change=self_member)
    failing(6, TOO_MANY_MESSAGES,
            change=lambda r: r.update(files={f"{i:024x}.bin": b"" for i in range(4097)}))

    def other_author(r):
        member_mid = r["messages"][1][0]
        r["record"]["protocol"]["receivedFrom"] = [[member_mid, peer_id("somebody-else")]]
    failing(7, AUTHOR_CONFLICT, messages=2, change=other_author)
    failing(8, MESSAGE_NAME_INVALID, messages=1, change=lambda r: r.update(files={"ab.bin": b"{}"}))

    def avatar_and_authors(r):
        # Both wrong: `extra` is built in its key order, and the room avatar comes before the authors.
        r["record"]["protocol"]["avatarImage"] = 5
        r["record"]["protocol"]["receivedFrom"] = "not a list"
    failing(10, AVATAR_INVALID, change=avatar_and_authors)

    # A dated room of a day long past: its code still decodes, but it expired, so it is left out.
    expired = default_room(9, 1)
    expired["code"] = expired["record"]["roomCode"] = "HM1-20200115-" + b64u(derive("expired-room-secret"))
    rooms.append(expired)

    summary = write_tree(root, rooms, inst, None, False)
    rooms_dir = pathlib.Path(root) / "Rooms"
    (rooms_dir / "notes.txt").write_text("not a room", encoding="utf-8")
    (rooms_dir / room_folder(room_code(50)).upper()).mkdir()
    (rooms_dir / room_folder(room_code(51))[:63]).mkdir()
    plain_file = room_folder(room_code(52))
    (rooms_dir / plain_file).write_bytes(b"a file named like a room")
    errors[plain_file] = ROOT_NOT_FOLDER
    summary["expect"] = {"errors": errors, "skipped": 1,
                         "preferences": {"stickers": 0, "emoji": 0, "verifiedDevices": 0, "preferences": 0},
                         "rooms": {room_folder(good["code"]): expected_room(good, None, 1800000000000)}}
    return summary


def many(root):
    inst = Installation("basic", "local", label="import-many")
    rooms = [default_room(i, 0) for i in range(201)]
    summary = write_tree(root, rooms, inst, None, False)
    summary["expect"] = {"preferences": {"stickers": 0, "emoji": 0, "verifiedDevices": 0, "preferences": 0}}
    return summary


def stickers_overflow(root):
    """15 new old stickers for a library that already holds 190: 10 fit, the 11th fails the whole step."""
    inst = Installation("basic", "local", label="import-stickers")
    stickers = [old_sticker(i) for i in range(15)]
    summary = write_tree(root, [], inst, None, True, stickers=stickers, emoji=[old_meme(0, emoji_base())])
    summary["expect"] = {"preferencesError": STICKERS_OVER_LIMIT}
    return summary


def limits(count):
    """`count` new old stickers, favourite memes and verified fingerprints, no rooms: a test fills the current
    lists up to just below their caps (200, 200, 512) to try each cap at its edge."""
    def write(root):
        inst = Installation("basic", "local", label=f"import-limits-{count}")
        stickers = [old_sticker(i) for i in range(count)]
        memes = [old_meme(i, emoji_base()) for i in range(count)]
        summary = write_tree(root, [], inst, None, True, stickers=stickers, emoji=memes,
                             verified=legacy.fingerprints(count))
        summary["expect"] = {"stickers": [sticker_entry(s)["id"] for s in stickers],
                             "emoji": [meme_item(m)["id"] for m in memes], "verified": legacy.fingerprints(count)}
        return summary
    return write


BOUNDARY_NOW = 1800000000000


def burn_code(index: int, expires_at: int) -> str:
    """A version-2 code: a "lan" burn room that ends at `expires_at`."""
    body = {"v": 2, "mode": "lan", "expiresAt": expires_at, "relayUrl": "",
            "secret": b64u(derive(f"burn-room-secret-{index}"))}
    return "HM2-" + b64u(json.dumps(body, separators=(",", ":")).encode())


def boundaries(root):
    """Edges of the import at the moment 1800000000000: a room whose code expires exactly then (left out), one
    that expires a millisecond later (imported), a message whose deadline is exactly then (left out) beside one
    a millisecond later (kept), and a room of exactly 4,096 message files, all but one withdrawn."""
    inst = Installation("basic", "local", label="import-boundaries")
    at_now = default_room(0, 0)
    at_now["code"] = at_now["record"]["roomCode"] = burn_code(0, BOUNDARY_NOW)
    later = default_room(1, 4)
    later["code"] = later["record"]["roomCode"] = burn_code(1, BOUNDARY_NOW + 1)
    offline = later["record"]["protocol"]["offline"]
    offline["deadlines"] = [[later["messages"][1][0], {"expiresAt": BOUNDARY_NOW}],
                            [later["messages"][3][0], {"expiresAt": BOUNDARY_NOW + 1}]]
    full = default_room(2, 4096)
    withdrawn = [[mid, {"at": 1}] for mid, _ in full["messages"][1:]]
    full["record"]["protocol"]["offline"]["withdrawn"] = withdrawn
    rooms = [at_now, later, full]
    summary = write_tree(root, rooms, inst, None, False)
    summary["expect"] = {"skipped": 1,
                         "rooms": {room_folder(r["code"]): expected_room(r, None, BOUNDARY_NOW) for r in rooms[1:]}}
    return summary


IMAGE_ENCODING_INVALID = "旧图片编码无效"
STICKER_VERSION = "表情版本无效"


def images(root):
    """Old messages with images: a valid PNG attachment and a valid sticker import (each image into a row of its
    own, the stored message keeping a marker); an attachment whose data is not base64, or a sticker of another
    version, fails its room."""
    inst = Installation("basic", "local", label="import-images")
    attachment = {"name": "a.png", "type": "image/png", "data": legacy.b64(png(2, 2))}
    sticker = {"v": 1, "name": "猫", "mime": "image/png", "width": 3, "height": 3, "data": legacy.b64(png(3, 3))}
    good = default_room(0, 2)
    good["messages"][1][1].update(attachments=[attachment], sticker=sticker)
    bad_base64 = default_room(1, 1)
    bad_base64["messages"][0][1]["attachments"] = [{"type": "image/png", "data": "not base64!"}]
    bad_sticker = default_room(2, 1)
    bad_sticker["messages"][0][1]["sticker"] = dict(sticker, v=2)
    rooms = [good, bad_base64, bad_sticker]
    summary = write_tree(root, rooms, inst, None, False)
    expected = expected_room(good, None, 1800000000000)
    media = {}

    def marker(image):
        return {**{k: v for k, v in image.items() if k != "data"}, "lazy": True}
    for key, message in expected["messages"].items():
        if message.get("attachments") or message.get("sticker"):
            media[key] = {"attachments": message["attachments"], "sticker": message["sticker"]}
            message["attachments"] = [marker(a) for a in message["attachments"]]
            message["sticker"] = marker(message["sticker"])
    summary["expect"] = {"errors": {room_folder(bad_base64["code"]): IMAGE_ENCODING_INVALID,
                                    room_folder(bad_sticker["code"]): STICKER_VERSION},
                         "rooms": {room_folder(good["code"]): expected}, "media": media}
    return summary


SCENARIOS = {"happy": happy, "images": images, "failures": failures, "many": many, "stickers-overflow": stickers_overflow,
             "limits-10": limits(10), "limits-11": limits(11), "boundaries": boundaries}


def main(argv):
    if len(argv) != 3 or argv[0] != "scenario" or argv[1] not in SCENARIOS:
        sys.exit("usage: importer.py scenario {" + ",".join(SCENARIOS) + "} DIR")
    summary = SCENARIOS[argv[1]](pathlib.Path(argv[2]))
    sys.stdout.write(json.dumps(summary, ensure_ascii=False) + "\n")


if __name__ == "__main__":
    main(sys.argv[1:])
