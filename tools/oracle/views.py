#!/usr/bin/env python3
"""Views of the front-end bridge, written from the rules alone: message views (the stored record, a copy, with
arrivalOrder, messageId, profile, recipientProfiles and receipt or read set in place or appended, the light
form without image bytes) and their delivery snapshots (the SHA-256 of the eight delivery values); the pair
comparison code of two device keys; the room state of fixture rooms."""
import base64
import copy
import datetime
import hashlib

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519, x25519

import invite
import session
from check_vectors import same as same_json
from common import b64u, compact, vector


def is_true(record, key):
    return isinstance(record, dict) and record.get(key) is True


def value_or_none(record, key):
    return record.get(key) if isinstance(record, dict) else None


def count(value):
    return len(value) if isinstance(value, list) else 0


def message_view(members, record, full, arrival=None):
    view = copy.deepcopy(record) if isinstance(record, dict) else {}
    view.pop("arrivalOrder", None)
    if arrival is not None:
        view["arrivalOrder"] = arrival
    view["messageId"] = view.get("id")
    sender = view.get("from")
    if isinstance(sender, str) and sender in members:
        profile = copy.deepcopy(members[sender])
        if isinstance(profile, dict):
            profile.pop("offline", None)
        view["profile"] = profile
    profiles = []
    recipients = view.get("recipients")
    for recipient in recipients if isinstance(recipients, list) else []:
        looked_up = recipient if isinstance(recipient, str) else ""
        if looked_up in members:
            profile = members[looked_up]
            profiles.append({"peerId": recipient, "alias": value_or_none(profile, "alias"),
                             "avatarIndex": value_or_none(profile, "avatarIndex"),
                             "avatarImage": value_or_none(profile, "avatarImage")})
        else:
            profiles.append({"peerId": recipient})
    view["recipientProfiles"] = profiles
    if view.get("out") is True:
        failed = view.get("failedRecipients")
        reason = view.get("failureReason")
        view["receipt"] = {
            "messageId": view.get("id"),
            "total": count(view.get("recipients")),
            "delivered": count(view.get("delivered")),
            "read": count(view.get("readBy")),
            "deliveredPeerIds": view.get("delivered"),
            "readPeerIds": view.get("readBy"),
            "recipientProfiles": copy.deepcopy(profiles),
            "failedRecipients": failed if isinstance(failed, list) else [],
            "failureReason": reason if isinstance(reason, str) else "",
            "queuedMedia": view.get("queuedMedia") is True,
            "deliveryState": view.get("deliveryState"),
            "attemptStartedAt": view.get("attemptStartedAt"),
        }
    else:
        view["read"] = view.get("readAcked") is True
    if not full:
        attachments = view.get("attachments")
        for image in attachments if isinstance(attachments, list) else []:
            if isinstance(image, dict):
                image.pop("data", None)
                image["lazy"] = True
        sticker = view.get("sticker")
        if isinstance(sticker, dict):
            sticker.pop("data", None)
            sticker["lazy"] = True
    return view


DELIVERY_KEYS = ["delivered", "readBy", "recipients", "queuedMedia", "deliveryState", "attemptStartedAt",
                 "failedRecipients", "failureReason"]


def delivery_state_view(view):
    values = [view.get(key) for key in DELIVERY_KEYS]
    return {
        "withdrawn": view.get("withdrawn") is True,
        "expiresAt": view.get("expiresAt"),
        "receiptDigest": hashlib.sha256(compact(values).encode("utf-8")).hexdigest(),
    }


# ---- fixtures ----

ALICE = "alice-member-0001"
BOB = "bob-member-000002"
CAROL = "carol-member-0003"
MEMBERS = {
    ALICE: {"peerId": ALICE, "alias": "Alice", "avatarIndex": 3, "avatarImage": "", "offline": {"box": "k"}},
    BOB: {"peerId": BOB, "alias": "小明", "avatarIndex": 11, "offline": None, "identity": {"publicKey": "p"}},
}
IMAGE = {"name": "a.png", "type": "image/png", "data": "iVBORw0KGgo", "width": 1}


def outgoing(**extra):
    record = {"id": "m-out-1", "from": CAROL, "out": True, "text": "你好", "at": 1_700_000_000_000,
              "recipients": [ALICE, BOB]}
    record.update(extra)
    return record


def incoming(**extra):
    record = {"id": "m-in-1", "from": ALICE, "text": "hi", "at": 1_700_000_000_001}
    record.update(extra)
    return record


def view_cases():
    return [
        ("own message to two members, full", outgoing(), True, 7),
        ("own message without recipients", {"id": "m-x", "from": CAROL, "out": True}, False, None),
        ("own message with its whole delivery state", outgoing(
            delivered=[ALICE], readBy=[ALICE], failedRecipients=[BOB], failureReason="communication-unavailable",
            queuedMedia=True, deliveryState="failed", attemptStartedAt=1_700_000_000_500), False, 12),
        ("mistyped delivery keys", outgoing(failedRecipients="x", failureReason=5, queuedMedia="true",
                                            delivered={"a": 1}), False, None),
        ("incoming, read acknowledged", incoming(readAcked=True), False, 3),
        ("incoming, readAcked not the JSON true", incoming(readAcked=1), False, None),
        ("own arrivalOrder replaced", incoming(arrivalOrder=99, messageId="old"), False, 4),
        ("own arrivalOrder dropped", incoming(arrivalOrder=99), False, None),
        ("recipient without profile and a non-text recipient",
         outgoing(recipients=[CAROL, 5, None, BOB]), False, None),
        ("sender without profile", incoming(**{"from": "stranger-member-01"}), False, None),
        ("sender not a text", incoming(**{"from": 12}), False, None),
        ("no id", {"from": BOB, "text": "x"}, False, None),
        ("light view of two attachments, a non-object and a sticker",
         incoming(attachments=[dict(IMAGE), dict(IMAGE, name="b.png"), "odd"], sticker=dict(IMAGE)), False, 2),
        ("full view keeps the image bytes",
         incoming(attachments=[dict(IMAGE)], sticker=dict(IMAGE)), True, 2),
        ("attachments not an array, sticker a text", incoming(attachments={"data": "x"}, sticker="s"), False,
         None),
        ("existing view keys keep their places",
         {"read": 0, "receipt": 1, "id": "m-keep", "recipientProfiles": None, "from": BOB, "profile": 1},
         False, 5),
        ("existing receipt replaced on an own message",
         {"receipt": "old", "id": "m-r", "out": True, "recipients": [BOB]}, False, None),
        ("large arrival", incoming(), False, 9_007_199_254_740_993),
    ]


def snapshot_cases():
    base = message_view(MEMBERS, outgoing(delivered=[ALICE], readBy=[], deliveryState="sending",
                                          attemptStartedAt=1_700_000_000_500), False)
    return [
        ("an own message while it is sent", base),
        ("one member more in readBy", dict(base, readBy=[ALICE])),
        ("non-ASCII failure reason", dict(base, failureReason="对方离线：稍后重试 ✓", deliveryState="failed")),
        ("a nested object kept in its stored order",
         dict(base, deliveryState={"z": 1, "a": {"y": [1, 2], "b": None}})),
        ("withdrawn and expiring", dict(base, withdrawn=True, expiresAt=1_700_000_900_000)),
        ("withdrawn not the JSON true", dict(base, withdrawn="yes")),
        ("an incoming view", message_view(MEMBERS, incoming(readAcked=True), False, 3)),
        ("escapes in texts", dict(base, failureReason="line\nbreak \"quoted\" \\ / \u007f \u0001")),
        ("an empty view", {}),
    ]


# ---- pair comparison code ----

ED25519_PREFIX = bytes.fromhex("302a300506032b6570032100")
ROOM_ID_CHARACTERS = set("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_")


def device_key(text):
    """The 44 DER bytes of an Ed25519 device key text (URL-safe base64, no padding), or None."""
    if not isinstance(text, str) or not text.isascii() or "=" in text:
        return None
    try:
        der = base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))
    except ValueError:
        return None
    if b64u(der) != text or len(der) != 44 or not der.startswith(ED25519_PREFIX):
        return None
    return der


def pair_code(room, key_a, key_b):
    if device_key(key_a) is None or device_key(key_b) is None:
        return None
    if not 16 <= len(room) <= 128 or not set(room) <= ROOM_ID_CHARACTERS:
        return None
    first, second = sorted([key_a, key_b], key=lambda key: key.encode("utf-8"))
    digest = hashlib.sha256(b"Morvel-pair-verification-v1\0" + compact([room, first, second]).encode("utf-8"))
    hex_digits = digest.hexdigest().upper()
    return " ".join(hex_digits[i:i + 4] for i in range(0, 64, 4))


def ed25519_key(label):
    seed = hashlib.sha256(label.encode()).digest()
    raw = ed25519.Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    return b64u(ED25519_PREFIX + raw)


def x25519_key(label):
    seed = hashlib.sha256(label.encode()).digest()
    raw = x25519.X25519PrivateKey.from_private_bytes(seed).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    return b64u(bytes.fromhex("302a300506032b656e032100") + raw)


def pair_cases():
    a, b = ed25519_key("device a"), ed25519_key("device b")
    room = "Rm7c2QvKx0aZ9pLm3NtY8wEb"
    return [
        ("two devices", room, a, b),
        ("roles swapped", room, b, a),
        ("the same key twice", room, a, a),
        ("a room id of 16 characters", "abcdefghijklmno_", a, b),
        ("a room id of 128 characters", "r-" * 64, a, b),
        ("a room id of 15 characters", "abcdefghijklmno", a, b),
        ("a room id of 129 characters", "r-" * 64 + "x", a, b),
        ("a room id with a dot", "Rm7c2QvKx0aZ9pLm.NtY8wEb", a, b),
        ("a room id with a non-ASCII letter", "Rm7c2QvKx0aZ9pLmé3NtY8wEb", a, b),
        ("an X25519 key", room, a, x25519_key("device b")),
        ("a key with padding", room, a, b + "="),
        ("a key that is not base64", room, "not a key", b),
    ]


# ---- member, identity, saved-room, unread and safety views ----

def profiles_view(meta):
    extra = meta["extra"] if isinstance(meta["extra"], dict) else {}
    online = extra.get("onlinePeers")
    out = [{"peerId": meta["peer"], "alias": meta["alias"], "avatarIndex": extra.get("avatarIndex"),
            "avatarImage": extra.get("avatarImage"), "messageActions": 1, "stickers": 1, "images": 1,
            "self": True}]
    for member_id in sorted(meta["members"], key=lambda m: m.encode("utf-8")):
        profile = copy.deepcopy(meta["members"][member_id])
        profile = profile if isinstance(profile, dict) else {}
        peer = profile.get("peerId", DROP)
        is_online = isinstance(online, list) and any(same_json(x, peer) for x in online)
        can_queue = profile.get("offline") is not None
        profile["self"] = False
        profile["online"] = is_online
        profile["canQueue"] = can_queue
        profile.pop("offline", None)
        out.append(profile)
    return out


DROP = object()


def identity_seed(meta, device_seed):
    extra = meta["extra"] if isinstance(meta["extra"], dict) else {}
    text = extra.get("identitySeed")
    if not isinstance(text, str):
        return device_seed
    try:
        seed = base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))
    except ValueError:
        return None
    if b64u(seed) != text or "=" in text or len(seed) != 32:
        return None
    return seed


def pair_entry(own_key, room, verified, member_id, profile):
    identity = profile.get("identity") if isinstance(profile, dict) else None
    key = identity.get("publicKey") if isinstance(identity, dict) else None
    fingerprint = identity.get("fingerprint", DROP) if isinstance(identity, dict) else DROP
    return {"peerId": member_id, "alias": profile.get("alias") if isinstance(profile, dict) else None,
            "identity": identity, "comparisonCode": pair_code(room, own_key, key) if isinstance(key, str) else None,
            "verified": isinstance(verified, list) and any(same_json(v, fingerprint) for v in verified)}


def identity_view(room, meta, device_seed, verified):
    seed = identity_seed(meta, device_seed)
    if seed is None:
        return {"error": "设备身份损坏"}
    key = session.device_public_key(seed)
    local = {"version": 1, "algorithm": "Ed25519", "publicKey": key,
             "fingerprint": session.fingerprint_of_der(device_key(key))}
    peers = [pair_entry(key, room, verified, m, meta["members"][m])
             for m in sorted(meta["members"], key=lambda m: m.encode("utf-8"))]
    return {"ok": {"local": local, "peers": peers, "error": ""}}


def saved_rooms_view(rooms, unopened):
    items = []
    for room_id, meta in rooms.items():
        extra = meta["extra"] if isinstance(meta["extra"], dict) else {}
        if extra.get("left") is True:
            continue
        people = [{"peerId": meta["peer"], "avatarIndex": extra.get("avatarIndex"),
                   "avatarImage": extra.get("avatarImage")}]
        for member_id, profile in meta["members"].items():
            profile = profile if isinstance(profile, dict) else {}
            people.append({"peerId": member_id, "avatarIndex": profile.get("avatarIndex"),
                           "avatarImage": profile.get("avatarImage")})
        people.sort(key=lambda p: p["peerId"].encode("utf-8"))
        avatar = extra.get("roomAvatar")
        image = avatar.get("image") if isinstance(avatar, dict) else None
        items.append({"id": room_id, "name": meta["name"], "alias": meta["alias"], "unread": meta["unread"],
                      "retention": extra.get("retention"), "expiresAt": extra.get("expiresAt"),
                      "mode": extra.get("mode"), "roomAvatar": image if isinstance(image, str) else "",
                      "roomAvatarMembers": people[:9]})
    for room_id in unopened:
        items.append({"id": room_id, "name": "已保存房间 · 待解锁", "unavailable": True, "retention": "room",
                      "unread": 0})
    items.sort(key=lambda item: item["id"].encode("utf-8"))
    return items


def unread_state_view(rooms, revision):
    entries = []
    for room_id in sorted(rooms, key=lambda r: r.encode("utf-8")):
        meta = rooms[room_id]
        extra = meta["extra"] if isinstance(meta["extra"], dict) else {}
        if meta["unread"] > 0 and extra.get("left") is not True:
            entries.append({"id": room_id, "unread": meta["unread"]})
    return {"revision": revision, "total": sum(e["unread"] for e in entries), "rooms": entries}


def safety_state_of(control):
    return {"textOnly": False, "images": True, "stickers": True, "contentChecking": False, "control": control}


def member_profile(n, **extra):
    member_id = f"member-{n:02d}-abcdefghijk"
    profile = {"peerId": member_id, "alias": f"成员 {n}", "avatarIndex": n, "avatarImage": f"img-{n}"}
    profile.update(extra)
    return member_id, profile


def app_vector_cases():
    """(name, command, request, answer) of the member, identity, saved-room, unread and safety views."""
    room = "Rm7c2QvKx0aZ9pLm3NtY8wEb"
    v4 = invite.code(4, invite.rules(4))
    members = dict([member_profile(3, offline={"box": "b"}), member_profile(1, offline=None),
                    member_profile(2, identity={"publicKey": ed25519_key("device b")}),
                    ("Zeta-member-0000001", {"peerId": 5}), ("odd-member-00000001", "not an object")])
    busy = stored_meta(v4, {"onlinePeers": ["member-02-abcdefghijk", 5, "member-01-abcdefghijk"],
                            "avatarIndex": 9, "avatarImage": "me.png"}, members=members)
    out = [("member list", "profiles-view", {"room": room, "meta": busy}, {"ok": profiles_view(busy)})]

    seed = hashlib.sha256(b"device seed").digest()
    key_b = ed25519_key("device b")
    fingerprint_b = session.fingerprint_of_der(device_key(key_b))
    verified_members = {
        "member-02-abcdefghijk": {"alias": "B", "identity": {"publicKey": key_b, "fingerprint": fingerprint_b}},
        "member-01-abcdefghijk": {"identity": {"fingerprint": "F"}},
        "member-03-abcdefghijk": {"alias": "C", "identity": {"publicKey": x25519_key("c")}},
        "member-04-abcdefghijk": {"alias": None},
    }
    plain = stored_meta(v4, {}, members=verified_members)
    own_seed = stored_meta(v4, {"identitySeed": b64u(hashlib.sha256(b"room seed").digest())},
                           members=verified_members)
    damaged = stored_meta(v4, {"identitySeed": b64u(bytes(31))})
    for name, meta, verified in [
            ("identity with the device seed, one member verified", plain, ["x", fingerprint_b]),
            ("identity with the room's own seed, nothing verified", own_seed, None),
            ("identity with a verified list that is not an array", plain, {"0": fingerprint_b}),
            ("identity with a damaged room seed", damaged, [])]:
        request = {"room": room, "meta": meta, "deviceSeed": b64u(seed)}
        if verified is not None:
            request["verified"] = verified
        out.append((name, "identity-view", request, identity_view(room, meta, seed, verified)))

    crowd = dict(member_profile(n) for n in range(12) if n != 4)
    crowded = stored_meta(v4, {"retention": "room", "mode": "auto", "roomAvatar": {"image": "room.png"},
                               "avatarIndex": 2}, members=crowd)
    crowded["peer"] = "member-04-abcdefghijk"
    rooms = {
        "room-c": crowded,
        "room-left": dict(stored_meta(v4, {"left": True}), unread=5),
        "room-a": dict(stored_meta(v4, None), unread=0),
        "room-e": dict(stored_meta(v4, {"left": False, "expiresAt": 9}), unread=4),
    }
    unopened = ["room-d", "room-0"]
    out.append(("saved rooms", "saved-rooms-view", {"rooms": rooms, "unopened": unopened},
                {"ok": saved_rooms_view(rooms, unopened)}))
    # The only unread summary of the vectors: the first of whichever process answers it.
    out.append(("unread summary", "unread-state-view", {"rooms": rooms}, {"ok": unread_state_view(rooms, 0)}))
    control = {"phase": "allowed", "notice": "", "checkedAt": 1_767_225_600_000}
    out.append(("safety state", "safety-state-view", {"control": control}, {"ok": safety_state_of(control)}))
    return out


# ---- room state ----

def connectivity_summary(extra, gates):
    """{status, paths}: each path of the room's mode judged from its route entry, reachability and gate."""
    mode = extra.get("mode") if isinstance(extra, dict) else None
    paths = {"auto": ["lan", "offline", "internet", "mailbox"], "internet": ["internet", "mailbox"],
             "lan": ["lan"], "offline": ["offline"]}.get(mode if isinstance(mode, str) else "", [])

    def get(obj, key):
        return obj.get(key) if isinstance(obj, dict) else None

    def unsigned(obj, key):
        value = get(obj, key)
        return value if isinstance(value, int) and not isinstance(value, bool) and value >= 0 else None

    def reachable(path):
        routes = get(extra, "routes")
        if isinstance(routes, dict) and path in [r for r in routes.values() if isinstance(r, str)]:
            return True
        available = get(extra, "availableRoutes")
        if isinstance(available, dict):
            for kinds in available.values():
                if isinstance(kinds, list) and path in [k for k in kinds if isinstance(k, str)]:
                    return True
        return False

    def condition(path):
        entry = get(get(extra, "discovery"), path)
        if unsigned(entry, "networkEpoch") != gates["epoch"]:
            return "unknown", False
        status = get(entry, "status") if isinstance(get(entry, "status"), str) else ""
        if status in ("failed", "error", "no-interface", "unavailable"):
            return "unknown", True
        if status in ("paused", "idle", "waiting"):
            return "unknown", False
        attempts = unsigned(entry, "failedAttempts")
        if attempts is not None and attempts > 2:
            if status in ("retrying", "recovering", "disconnected", "closed"):
                return "unknown", True
            return ("connecting", False) if status in ("connecting", "discovering") else ("unknown", False)
        if status in ("connecting", "discovering", "retrying", "recovering"):
            return "connecting", False
        return "unknown", False

    mailbox_current = unsigned(extra, "mailboxStatusEpoch") == gates["epoch"]
    mailbox_status = get(extra, "mailboxStatus") if isinstance(get(extra, "mailboxStatus"), str) else ""
    states = {}
    for path in paths:
        mailbox = path == "mailbox"
        state, failure = "unknown", False
        if not mailbox:
            state, failure = condition(path)
        elif mailbox_current:
            if mailbox_status in ("failed", "retrying", "unavailable"):
                state, failure = "unknown", True
            if mailbox_status == "connecting":
                state, failure = "connecting", False
        gate = gates["usage"] if path in ("internet", "mailbox") else gates["local"]
        if not gate:
            states[path] = "unavailable" if failure else "unknown"
        elif ((not mailbox and reachable(path)) or (path == "internet" and get(extra, "relayConnected") is True)
              or (mailbox and mailbox_current and mailbox_status == "connected")):
            states[path] = "available"
        else:
            states[path] = "unavailable" if failure else state
    values = list(states.values())
    if "available" in values:
        status = "available"
    elif not paths:
        status = "unknown"
    elif all(v == "unavailable" for v in values):
        status = "unavailable"
    else:
        status = "unknown" if "unknown" in values else "connecting"
    return {"status": status, "paths": states}


def room_status_view(room, meta, run_status, linked, gates):
    extra = meta["extra"] if isinstance(meta["extra"], dict) else {}
    try:
        decoded = invite.decode_room_code(meta["code"], None, datetime.timezone.utc)
    except invite.Refused:
        decoded = None
    mode = extra.get("mode")
    m = mode if isinstance(mode, str) else "lan"
    discovery = extra.get("discovery")
    entry = discovery.get(m) if isinstance(discovery, dict) else None
    view = copy.deepcopy(entry) if isinstance(entry, dict) else {"status": "discovering"}
    view["transports"] = copy.deepcopy(discovery) if isinstance(discovery, dict) else {}
    routes = extra.get("routes")
    view["routes"] = [{"peerId": peer, "route": route} for peer, route in routes.items()] \
        if isinstance(routes, dict) else []
    peers = extra.get("transportPeers")
    view["transportPeers"] = len(peers) if isinstance(peers, list) else 0
    view["relayConnected"] = extra.get("relayConnected") is True
    if m == "auto":
        view["status"] = run_status
    if linked != 0 and m != "internet":
        view["status"] = "connected"
    outbox = meta["outbox"]
    avatar = extra.get("roomAvatar")
    image = avatar.get("image") if isinstance(avatar, dict) else None
    owner_key = extra.get("ownerPrivateKey") is not None
    mailbox = extra.get("mailboxStatus")
    online = extra.get("onlinePeers")
    return {
        "retention": extra.get("retention"),
        "offlineDelivery": {
            "enabled": extra.get("offlineKeys") is not None,
            "pending": len(outbox),
            "mediaPending": sum(1 for item in outbox.values() if isinstance(item, dict)
                                and item.get("queuedMedia") is True),
            "cloud": mode in ("auto", "internet"),
            "status": mailbox if isinstance(mailbox, str) else "waiting",
            "ttlDays": 7,
        },
        "roomName": meta["name"],
        "roomAvatar": image if isinstance(image, str) else "",
        "canEditRoomAvatar": (decoded is not None and decoded["ownerPublicKey"] == "") or owner_key,
        "active": extra.get("left") is not True,
        "mode": mode,
        "peerId": meta["peer"],
        "roomTag": room,
        "securePeers": online if isinstance(online, list) else [],
        "transportPeers": peers if isinstance(peers, list) else [],
        "discovery": view,
        "communication": connectivity_summary(extra, gates),
        "version": decoded["version"] if decoded else 0,
        "day": decoded["roomDate"] if decoded and decoded["version"] == 1 else "",
        "relayUrl": decoded["relayUrl"] if decoded else "",
        "expiresAt": extra.get("expiresAt"),
    }


def stored_meta(code, extra, members=None, outbox=None):
    return {"code": code, "peer": "self-member-00001", "alias": "我", "name": "周末 room", "room_name": None,
            "members": members or {}, "outbox": outbox or {}, "unread": 2, "extra": extra}


def status_cases():
    v1 = "HM1-20300115-" + b64u(invite.SECRET)
    v4 = invite.code(4, invite.rules(4))
    v5 = invite.code(5, invite.rules(5))
    gates = {"usage": True, "local": True, "epoch": 3}
    busy = {"mode": "auto", "retention": "room", "expiresAt": 0, "offlineKeys": {"k": 1},
            "mailboxStatus": "connected", "mailboxStatusEpoch": 3,
            "roomAvatar": {"image": "data:image/png;base64,AA", "counter": 2},
            "onlinePeers": ["bob-member-000002"], "transportPeers": ["bob-member-000002", "carol-member-0003"],
            "routes": {"carol-member-0003": "lan", "bob-member-000002": "internet"},
            "discovery": {"internet": {"status": "connected", "networkEpoch": 3},
                          "lan": {"routes": "old", "status": "discovering", "networkEpoch": 3, "failedAttempts": 1}},
            "relayConnected": True}
    return [
        ("a busy auto room with two links", "Rm7c2QvKx0aZ9pLm3NtY8wEb", stored_meta(
            v4, busy, outbox={"m1": {"queuedMedia": True}, "m2": {"queuedMedia": "yes"}, "m3": {}}),
         "connecting", 2, gates),
        ("an auto room without links shows the run-time status", "Rm7c2QvKx0aZ9pLm3NtY8wEb",
         stored_meta(v4, dict(busy, discovery={"auto": {"status": "stale", "x": 1}})), "connecting", 0, gates),
        ("a dated local room, no discovery", "HM1room0000000000000001",
         stored_meta(v1, {"mode": "lan", "left": True}), "connecting", 0, {"usage": False, "local": True, "epoch": 0}),
        ("an owned internet room on the owner's device", "ownedroom000000000000001",
         stored_meta(v5, {"mode": "internet", "ownerPrivateKey": "seed", "relayConnected": True,
                          "discovery": {"internet": {"status": "relay-ready", "networkEpoch": 1}},
                          "mailboxStatus": "retrying", "mailboxStatusEpoch": 1}),
         "connecting", 2, {"usage": True, "local": False, "epoch": 1}),
        ("an owned room on another device, mode not a text", "ownedroom000000000000002",
         stored_meta(v5, {"mode": 7, "ownerPrivateKey": None, "discovery": {"lan": {"status": "scanning"}}}),
         "connecting", 1, gates),
        ("a code that does not decode", "brokenroom00000000000001", stored_meta("HM9-nothing", None),
         "connecting", 0, gates),
    ]


def vectors():
    out = []
    for name, record, full, arrival in view_cases():
        request = {"record": record, "members": MEMBERS, "full": full}
        if arrival is not None:
            request["arrival"] = arrival
        out.append(vector(name, "message-view", request, ok=message_view(MEMBERS, record, full, arrival)))
    for name, view in snapshot_cases():
        out.append(vector(name, "delivery-snapshot", {"view": view}, ok=delivery_state_view(view)))
    for name, room, key_a, key_b in pair_cases():
        out.append(vector(name, "pair-code", {"room": room, "ownKey": key_a, "peerKey": key_b},
                          ok=pair_code(room, key_a, key_b)))
    for name, command, request, answer in app_vector_cases():
        out.append({"name": name, "command": command, "input": request, "answer": answer})
    for name, room, meta, status, linked, gates in status_cases():
        request = {"room": room, "meta": meta, "status": status, "linked": linked, "gates": gates}
        out.append(vector(name, "room-status-view", request,
                          ok=room_status_view(room, meta, status, linked, gates)))
    return out
