#!/usr/bin/env python3
"""Message views and their delivery snapshots, written from the rules alone: the stored record (a copy) with
arrivalOrder, messageId, profile, recipientProfiles and receipt or read set in place or appended, the light
form without image bytes, and the SHA-256 of the eight delivery values."""
import copy
import hashlib

from common import compact, vector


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


def vectors():
    out = []
    for name, record, full, arrival in view_cases():
        request = {"record": record, "members": MEMBERS, "full": full}
        if arrival is not None:
            request["arrival"] = arrival
        out.append(vector(name, "message-view", request, ok=message_view(MEMBERS, record, full, arrival)))
    for name, view in snapshot_cases():
        out.append(vector(name, "delivery-snapshot", {"view": view}, ok=delivery_state_view(view)))
    return out
