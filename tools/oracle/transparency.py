"""Oracle for transparency records, written from the rules alone: the display copy (only the listed protocol
fields are shown, limits count values visited, nesting depth, array elements, object members and the Unicode
scalar values of texts), the category read from the frame, and the record of a frame with its sizes and
digests. The records' frames are those of tests/web/fixtures/transparency-frames.json, which the page tests
explain."""
import hashlib
import json
import pathlib

from common import compact, vector

FRAMES = pathlib.Path(__file__).resolve().parents[2] / "tests" / "web" / "fixtures" / "transparency-frames.json"

KNOWN = {"at", "messages", "ok", "stored", "deleted", "envelope", "address", "senderKey", "ephemeral",
         "createdAt", "toBox", "signature", "publicKey", "nonce", "ids", "type", "v", "id", "to", "toConnection",
         "from", "connectionId", "peerId", "roomId", "expiresAt", "packet", "peers", "t", "p", "pub", "s", "iv",
         "ct", "tag", "auto", "kind", "stream", "seq", "digest", "route", "receipt", "frameDigest",
         "packetDigest", "forwardedPacketDigest", "receivedBytes", "receivedAt", "action", "storage", "code", "r",
         "port", "n"}
assert len(KNOWN) == 52
WATCH_HIDDEN = {"publicKey", "signature", "address"}
LIMIT = "[display limit]"


def plain(name: str) -> bool:
    letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
    return (1 <= len(name) <= 40 and name[0] in letters
            and all(c in letters or c in "0123456789_" for c in name[1:]))


class Walk:
    def __init__(self):
        self.nodes = 0
        self.redactions = []
        self.truncated = False


def redact(value, path: str, depth: int, walk: Walk):
    walk.nodes += 1
    if walk.nodes > 48 or depth > 5:
        walk.truncated = True
        return LIMIT
    if isinstance(value, str):
        if len(value) <= 384:  # a Python text counts Unicode scalar values
            return value
        walk.truncated = True
        return value[:192] + "…[display limit]…" + value[-192:]
    if isinstance(value, list):
        if len(value) > 8:
            walk.truncated = True
        return [redact(v, f"{path}[{i}]", depth + 1, walk) for i, v in enumerate(value[:8])]
    if isinstance(value, dict):
        watch = value.get("type") == "mailbox-watch"
        out = {}
        for walked, (name, member) in enumerate(value.items()):
            if walked == 48:
                break
            shown = name if plain(name) else "[unknown field]"
            child = f"{path}.{shown}"
            if (watch and name in WATCH_HIDDEN) or name not in KNOWN:
                out[shown] = "[redacted]"
                walk.redactions.append(child)
            else:
                out[shown] = redact(member, child, depth + 1, walk)
            if walk.nodes >= 48:
                walk.truncated = True
                break
        if len(value) > 48:
            walk.truncated = True
        return out
    return value


def display(value) -> dict:
    walk = Walk()
    envelope = redact(value, "", 0, walk)
    return {"envelope": envelope, "redactions": walk.redactions, "truncated": walk.truncated}


def category(frame) -> str:
    def member(value, key):
        return value.get(key) if isinstance(value, dict) else None

    def has_ct(value):
        return isinstance(member(value, "ct"), str)

    messages = member(frame, "messages")
    if isinstance(messages, list) and any(has_ct(m) for m in messages):
        return "encrypted"
    if member(frame, "action") == "put" and has_ct(member(frame, "envelope")):
        return "encrypted"
    packet = member(frame, "packet")
    auto = member(packet, "auto")
    if member(auto, "kind") == "ack":
        return "transport-ack"
    chosen = auto["packet"] if isinstance(auto, dict) and "packet" in auto else packet
    kind = member(chosen, "t")
    if kind == "enc":
        return "encrypted"
    if kind == "kex":
        return "key-exchange"
    return "control"


def record(request: dict) -> dict:
    text = request["frame"]
    frame = json.loads(text)
    copy = display(frame)
    size = len(text.encode("utf-8"))
    packet = frame.get("packet") if isinstance(frame, dict) else None
    return {
        "v": 1, "id": request["id"], "observedAt": request["observedAt"], "mode": request["route"],
        "direction": request["direction"], "stage": request["stage"], "peerId": request.get("peer"),
        "category": category(frame), "wireBytes": size,
        "bytesToServer": size if request["route"] == "internet" and request["direction"] == "outgoing" else 0,
        "byteScope": "application-frame-excludes-network-overhead",
        "frameDigest": hashlib.sha256(text.encode("utf-8")).hexdigest(),
        "packetDigest": hashlib.sha256(compact(packet).encode("utf-8")).hexdigest()
        if isinstance(packet, dict) else None,
        "envelope": copy["envelope"], "redactions": copy["redactions"], "truncated": copy["truncated"],
        "receipt": request.get("receipt"),
    }


def record_vectors():
    out = []
    for index, frame in enumerate(json.loads(FRAMES.read_text(encoding="utf-8"))):
        request = {"id": "event-%d" % index, "observedAt": 1_767_225_600_000 + index * 1000,
                   "route": frame["route"], "direction": frame["direction"], "stage": frame["stage"],
                   "frame": frame["frame"]}
        for key in ("peer", "receipt"):
            if key in frame:
                request[key] = frame[key]
        out.append(vector("record: " + frame["name"], "transparency-record", request, ok=record(request)))
    return out


def nested(depth: int):
    value = 7
    for _ in range(depth):
        value = {"packet": value}
    return value


def vectors():
    long_ct = "".join(chr(ord("A") + i % 26) for i in range(1000))
    envelope = {"v": 1, "id": "env-1", "room": "room-secret-value", "signing": "sig-key", "toBox": "box",
                "expiresAt": 1_700_000_000_000, "ct": long_ct}
    cases = [
        ("mailbox put with a long ct and a token",
         {"action": "put", "token": "relay-access-token", "envelope": envelope}),
        ("mailbox watch request",
         {"type": "mailbox-watch", "v": 1, "address": "addr", "publicKey": "pk", "signature": "sig", "at": 5}),
        ("mailbox command shows its address and keys",
         {"action": "list", "address": "addr", "publicKey": "pk", "signature": "sig", "at": 5}),
        ("odd member names",
         {"to-peer": 1, "_t": 2, "t": "enc", "1abc": 3, "名字": 4, "a" * 40: 5, "b" * 41: 6, "": 7}),
        ("unknown names keep the first place and the last value",
         {"x-1": "first", "t": "kex", "x-2": "second"}),
        ("relay frame with an auto ack",
         {"type": "send", "to": "peer", "packet": {"t": "enc", "auto": {"v": 1, "kind": "ack", "seq": 3},
                                                   "mac": "m"}}),
        ("local hello hides its MAC", {"type": "hello", "r": "tag", "p": "peer", "port": 47673, "m": "mac"}),
        ("9 elements", {"ids": list(range(9))}),
        ("8 elements", {"ids": list(range(8))}),
        ("depth 5 shown", nested(5)),
        ("depth 6 cut", nested(6)),
        ("50 members", {name: i for i, name in enumerate(sorted(KNOWN)[:50])}),
        ("49 nodes in an array", {"messages": [{"id": i, "ct": "c", "s": i} for i in range(8)] + [1]}),
        ("384 non-ASCII characters", {"ct": "密" * 384}),
        ("385 non-ASCII characters", {"ct": "密" * 385}),
        ("385 characters outside the basic plane", {"ct": "😀" * 200 + "é" * 185}),
        ("a bare text", "x" * 400),
        ("scalars", {"ok": True, "stored": None, "n": -3, "at": 1.5}),
        ("members of an array element", {"peers": [{"peerId": "p", "secret": "s"}]}),
    ]
    return [vector(name, "transparency-redact", {"value": value}, ok=display(value)) for name, value in cases] + \
        record_vectors()
