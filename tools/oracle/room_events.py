#!/usr/bin/env python3
"""The room event task's decision for one changed message, written from the rules alone: nothing at all for a
message whose deadline (a positive integer) is not later than now; else, in order, a withdrawal when it is
withdrawn now and was not before, for an own message a receipt when its receipt changed (or, never shown, unless
withdrawn), for a new incoming message never shown and not withdrawn the light view, and a destruction offer when
its deadline is new or changed; and the delivery snapshot to remember."""
from check_vectors import same
from common import vector
from views import ALICE, BOB, CAROL, MEMBERS, delivery_state_view, incoming, message_view, outgoing

NOW = 1_800_000_000_000


def past_deadline(record, now):
    at = record.get("expiresAt") if isinstance(record, dict) else None
    return isinstance(at, int) and not isinstance(at, bool) and 0 < at <= now


def room_event_decision(record, members, arrival, new, previous, now):
    if past_deadline(record, now):
        return {"events": [], "snapshot": None}
    message_id = record.get("id") if isinstance(record, dict) and isinstance(record.get("id"), str) else ""
    view = message_view(members, record, False, arrival)
    snapshot = delivery_state_view(view)

    def changed(key):
        before = previous.get(key) if isinstance(previous, dict) else None
        return not same(before, snapshot[key])

    events = []
    withdrawn = snapshot["withdrawn"] is True
    if withdrawn and (previous is None or changed("withdrawn")):
        events.append({"channel": "room-message-withdrawn",
                       "payload": {"messageId": message_id, "from": view.get("from"), "out": view.get("out"),
                                   "profile": view.get("profile")}})
    if view.get("out") is True:
        if (changed("receiptDigest") if previous is not None else not withdrawn):
            events.append({"channel": "room-receipt", "payload": view["receipt"]})
    elif previous is None and new and not withdrawn:
        events.append({"channel": "room-message", "payload": view})
    if snapshot["expiresAt"] is not None and (previous is None or changed("expiresAt")):
        events.append({"channel": "room-destroy-offer",
                       "payload": {"messageId": message_id, "expiresAt": snapshot["expiresAt"]}})
    return {"events": events, "snapshot": snapshot}


def shown(record):
    return delivery_state_view(message_view(MEMBERS, record, False, 1))


def cases():
    sending = outgoing(delivered=[], readBy=[], deliveryState="sending")
    delivered = outgoing(delivered=[ALICE], readBy=[], deliveryState="sending")
    return [
        ("new incoming, never shown", incoming(), 4, True, None),
        ("incoming not new, never shown", incoming(), 4, False, None),
        ("incoming shown before", incoming(), 4, True, shown(incoming())),
        ("incoming stored withdrawn", incoming(withdrawn=True), 4, True, None),
        ("incoming withdrawn later", incoming(withdrawn=True), 4, False, shown(incoming())),
        ("withdrawal already shown", incoming(withdrawn=True, text=""), 4, False, shown(incoming(withdrawn=True))),
        ("withdrawn not the JSON true", incoming(withdrawn=1), 4, True, None),
        ("own, never shown", sending, 5, True, None),
        ("own, receipt unchanged", sending, 5, False, shown(sending)),
        ("own, delivered to one", delivered, 5, False, shown(sending)),
        ("own stored withdrawn", outgoing(withdrawn=True), 5, True, None),
        ("own withdrawn later", outgoing(withdrawn=True), 5, False, shown(outgoing())),
        ("deadline exactly now", incoming(expiresAt=NOW), 6, True, None),
        ("deadline passed, shown before", outgoing(expiresAt=NOW - 1), 6, False, shown(outgoing())),
        ("deadline ahead, new incoming", incoming(expiresAt=NOW + 1), 6, True, None),
        ("deadline given later", incoming(expiresAt=NOW + 1), 6, False, shown(incoming())),
        ("deadline already offered", incoming(expiresAt=NOW + 1, text="edited"), 6, False,
         shown(incoming(expiresAt=NOW + 1))),
        ("deadline 0", incoming(expiresAt=0), 6, False, None),
        ("deadline negative", incoming(expiresAt=-5), 6, False, None),
        ("deadline a text", incoming(expiresAt="soon"), 6, False, None),
        ("deadline a fraction", incoming(expiresAt=1.5), 6, False, None),
        ("previous without its keys", incoming(), 7, True, {}),
        ("id not a text, sender unknown", {"id": 5, "from": "stranger-member-01", "withdrawn": True}, 8, True,
         None),
        ("record not an object", [1, 2], 9, True, None),
        ("incoming from a known member with attachments",
         incoming(**{"from": BOB, "attachments": [{"name": "a.png", "data": "AAAA"}]}), 10, True, None),
        ("own message to an unknown member", outgoing(recipients=[CAROL]), 11, True, None),
    ]


def vectors():
    out = []
    for name, record, arrival, new, previous in cases():
        request = {"record": record, "members": MEMBERS, "arrival": arrival, "new": new, "previous": previous,
                   "nowMs": NOW}
        out.append(vector(name, "room-event-decision", request,
                          ok=room_event_decision(record, MEMBERS, arrival, new, previous, NOW)))
    return out
