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
    for name, room, meta, status, linked, gates in status_cases():
        request = {"room": room, "meta": meta, "status": status, "linked": linked, "gates": gates}
        out.append(vector(name, "room-status-view", request,
                          ok=room_status_view(room, meta, status, linked, gates)))
    return out
