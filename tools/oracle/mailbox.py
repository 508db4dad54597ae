#!/usr/bin/env python3
"""Oracle for mailbox command bodies, written from the rules alone.

A command body is a JSON object with its keys in this order: v (1), action, roomId (the relay room id of the room
code), address, expiresAt (the code's expiry), at (now), nonce, the command's own fields (envelope for "put", ids
for "ack"), then, for every action but "put", publicKey (the signing member of the room's offline capability) and
signature, and token (the relay token of the code) last. The signature is Ed25519 with the room's offline signing
key over "Morvel-mailbox-command-v1", one NUL byte and the compact array [action, roomId, address, at, nonce,
ids or []], written as URL-safe base64 without padding. The body is sent as its compact text to
/v1/mailboxes/<roomId>/<address>.

As a module: `vectors()` gives the deterministic morvel-core vectors (the nonce is fixed through the tool's
optional "nonce" input, so the whole body is reproducible: Ed25519 signatures are deterministic)."""
import re
from common import b64u, compact, vector
import invite
import offline

LABEL = "Morvel-mailbox-command-v1"
NOW = invite.NOW
NONCE = b64u(bytes(range(16)))


def signed_text(action, room_id, address, at, nonce, ids):
    return LABEL + "\0" + compact([action, room_id, address, at, nonce, ids])


ACTION_INVALID = "投递操作无效"
ADDRESS_INVALID = "投递地址无效"


class Refused(Exception):
    pass


def path_segment(text):
    return re.fullmatch(r"[A-Za-z0-9_-]+", text) is not None


def body(code, stored_keys, action, address, now, nonce, envelope=None, ids=None):
    if action not in ("put", "list", "ack"):
        raise Refused(ACTION_INVALID)
    decoded = invite.decode_room_code(code, now, invite.datetime.timezone.utc)
    keys = offline.import_keys(stored_keys)
    # Nothing in the address or the room id may change what the path names.
    if not path_segment(decoded["relayRoomId"]) or not path_segment(address):
        raise Refused(ADDRESS_INVALID)
    out = {"v": 1, "action": action, "roomId": decoded["relayRoomId"], "address": address,
           "expiresAt": decoded["expiresAt"], "at": now, "nonce": nonce}
    if action == "put" and envelope is not None:
        out["envelope"] = envelope
    if action == "ack" and ids is not None:
        out["ids"] = ids
    if action != "put":
        out["publicKey"] = offline.capability(keys)["signing"]
        out["signature"] = offline.sign(keys, signed_text(action, out["roomId"], address, now, nonce,
                                                          out.get("ids", [])))
    out["token"] = decoded["relayToken"]
    return {"path": "/v1/mailboxes/" + decoded["relayRoomId"] + "/" + address, "body": compact(out)}


def command_vector(name, code, action, address, envelope=None, ids=None, now=NOW, keys=None):
    keys = keys or offline.BOB
    request = {"code": code, "keys": keys, "action": action, "address": address, "now": now, "nonce": NONCE}
    if envelope is not None:
        request["envelope"] = envelope
    if ids is not None:
        request["ids"] = ids
    try:
        return vector(name, "mailbox-command", request, ok=body(code, keys, action, address, now, NONCE,
                                                               envelope, ids))
    except (offline.Refused, Refused) as refused:
        return vector(name, "mailbox-command", request, error=str(refused))
    except invite.Refused as refused:
        return vector(name, "mailbox-command", request, error=str(refused))


def vectors():
    internet = invite.code(2, invite.rules(2))
    auto = invite.code(4, invite.rules(4))
    own = offline.capability(offline.import_keys(offline.BOB))["address"]
    recipient = offline.capability(offline.import_keys(offline.ALICE))["address"]
    envelope = offline.fixed_seal()
    return [
        command_vector("put carries the envelope, no key or signature", internet, "put", recipient,
                       envelope=envelope),
        command_vector("put in a room without expiry", auto, "put", recipient, envelope=envelope),
        command_vector("list signs an empty id list", internet, "list", own),
        command_vector("list in a room without expiry", auto, "list", own),
        command_vector("ack signs the very ids of the body", internet, "ack", own,
                       ids=[envelope["id"], "second-id-000000000000"]),
        command_vector("ack of one id", auto, "ack", own, ids=["x" * 24]),
        command_vector("an expired room code is refused", internet, "list", own, now=NOW + 3_600_000),
        command_vector("damaged keys are refused", internet, "list", own, keys={"signing": "AAAA"}),
        command_vector("an unknown action is an error answer", internet, "delete", own),
    ] + [command_vector(f"address {address!r} never reaches the path", internet, "list", address)
         for address in ("../x", "a/b", "?", "%2F", "=", "+", " ", "\\", "é", "#", "")]
