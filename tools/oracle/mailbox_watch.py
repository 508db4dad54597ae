"""Oracle for the mailbox watch request: which welcomes allow it, and the signed request object, written from
the rules alone. Offline keys are the offline oracle's fixed ones."""
import re

from common import compact, vector
import invite
import offline

LABEL = "Morvel-mailbox-watch-v1"
CAPABILITY = "mailbox-ready-v1"
RELAY_ROOM = "rR0omIdAtTheRelay_0123456789abcdefghijklmn"
PEER = "peer-at-relay-01"


def connection_of(welcome):
    if not isinstance(welcome, dict):
        return None
    caps = welcome.get("capabilities")
    if not isinstance(caps, list) or not any(isinstance(c, str) and c == CAPABILITY for c in caps):
        return None
    conn = welcome.get("connectionId")
    if not isinstance(conn, str) or not 8 <= len(conn.encode("utf-8")) <= 128:
        return None
    if re.fullmatch(r"[A-Za-z0-9_-]+", conn) is None:
        return None
    return conn


def request(stored, relay_room, peer, welcome):
    conn = connection_of(welcome)
    if conn is None:
        return None
    keys = offline.import_keys(stored)
    cap = offline.capability(keys)
    text = LABEL + "\0" + compact([relay_room, peer, conn, cap["address"]])
    return {"type": "mailbox-watch", "v": 1, "address": cap["address"], "publicKey": cap["signing"],
            "signature": offline.sign(keys, text)}


def welcome(conn, caps=(CAPABILITY,)):
    return {"type": "welcome", "connectionId": conn, "capabilities": list(caps)}


def vectors():
    cases = [
        ("offered", welcome("conn-0001"), RELAY_ROOM, PEER),
        ("other capabilities around it", welcome("c_" + "x" * 126, ("a", CAPABILITY, "b")), RELAY_ROOM, PEER),
        ("non-ASCII peer id signed as UTF-8", welcome("AbCdEfGh"), RELAY_ROOM, "pair-é-ü"),
        ("not offered", welcome("conn-0001", ("mailbox-ready-v2",)), RELAY_ROOM, PEER),
        ("capabilities not an array", {"connectionId": "conn-0001", "capabilities": CAPABILITY}, RELAY_ROOM, PEER),
        ("connection id of 7 bytes", welcome("conn-01"), RELAY_ROOM, PEER),
        ("connection id of 129 bytes", welcome("c" * 129), RELAY_ROOM, PEER),
        ("connection id with a dot", welcome("conn.0001"), RELAY_ROOM, PEER),
        ("connection id not a text", welcome(12345678), RELAY_ROOM, PEER),
    ]
    out = []
    for name, wel, relay_room, peer in cases:
        req = {"keys": offline.ALICE, "relayRoomId": relay_room, "peerId": peer, "welcome": wel}
        out.append(vector(f"watch request: {name}", "mailbox-watch-request", req,
                          ok=request(offline.ALICE, relay_room, peer, wel)))
    # The form named by the room's code, the member id and the welcome's two members: the relay's room id is
    # derived from the code, as the program does.
    code = invite.code(4, invite.rules(4))
    relay_room = invite.decode_room_code(code)["relayRoomId"]
    for name, conn, caps in [("named by the room code", "conn-0001", [CAPABILITY]),
                             ("named by the room code, not offered", "conn-0001", ["mailbox-ready-v2"])]:
        req = {"code": code, "keys": offline.ALICE, "peer": PEER, "connectionId": conn, "capabilities": caps}
        out.append(vector(f"watch request: {name}", "mailbox-watch-request", req,
                          ok=request(offline.ALICE, relay_room, PEER, welcome(conn, tuple(caps)))))
    return out
