"""Oracle for the local network's messages: the discovery announcement with its receive checks, the link hello
with its keep-alive offer, and the keep-alive, written from the rules alone. The room's authentication key and
discovery tag come from the room code as invite.py derives them."""
import re

from cryptography.hazmat.primitives import hashes, hmac

from common import b64u, compact, vector
import invite

MEMBER_INVALID = "本地成员无效"
HANDSHAKE_INVALID = "本地握手无效"
AUTH_FAILED = "本地握手认证失败"
IGNORED = "announcement ignored"

LAN_CODE = invite.code(3, invite.rules(3))
AUTO_CODE = invite.code(4, invite.rules(4))
OTHER_CODE = invite.code(3, invite.rules(3, secret=b64u(invite.SECRET2)))

OWN = "own-member-0001"
PEER = "peer-member-0002"
NONCE = "AAAAAAAAAAAAAAAAAAAAAA"
NONCE2 = "nonce_two-0123456789ab"


def room(code: str):
    decoded = invite.decode_room_code(code)
    return invite.strict_b64u(decoded["roomAuthKey"]), decoded["discoveryTag"]


def code_of(key: bytes, text: str) -> str:
    h = hmac.HMAC(key, hashes.SHA256())
    h.update(text.encode("utf-8"))
    return b64u(h.finalize())


def verifies(key: bytes, text: str, value) -> bool:
    if not isinstance(value, str):
        return False
    try:
        tag = invite.strict_b64u(value)
    except invite.Refused:
        return False
    return len(tag) == 32 and code_of(key, text) == b64u(tag)


def identifier(value, shortest: int, longest: int) -> bool:
    return (isinstance(value, str) and shortest <= len(value.encode("utf-8")) <= longest
            and re.fullmatch(r"[A-Za-z0-9_-]+", value) is not None)


def integer_is(value, n: int) -> bool:
    return invite.is_int(value) and value == n


# ---- announcement ----

def announcement(code: str, peer: str, port: int) -> dict:
    key, tag = room(code)
    return {"v": 2, "r": tag, "p": peer, "port": port, "m": code_of(key, f"discover|2|{tag}|{peer}|{port}")}


def check_announcement(code: str, own: str, datagram: str) -> dict:
    key, tag = room(code)
    data = datagram.encode("utf-8")
    if len(data) > 1536:
        return {"error": IGNORED}
    try:
        value = invite.strict_json(data)
    except ValueError:
        return {"error": IGNORED}
    if not isinstance(value, dict):
        return {"error": IGNORED}
    p, port, v, r = value.get("p"), value.get("port"), value.get("v"), value.get("r")
    if not identifier(p, 8, 64) or p == own:
        return {"error": IGNORED}
    if not invite.is_int(port) or not 1024 <= port <= 65535:
        return {"error": IGNORED}
    if not integer_is(v, 2) or r != tag or not isinstance(r, str):
        return {"error": IGNORED}
    if not verifies(key, f"discover|2|{tag}|{p}|{port}", value.get("m")):
        return {"error": IGNORED}
    return {"ok": {"peer": p, "port": port}}


# ---- hello and keep-alive ----

def hello(code: str, peer: str, nonce: str) -> dict:
    key, tag = room(code)
    return {"type": "hello", "v": 2, "r": tag, "p": peer, "n": nonce, "m": code_of(key, f"hello|2|{tag}|{peer}|{nonce}"),
            "keepAlive": 1, "keepAliveMac": code_of(key, f"keepalive-cap|1|{tag}|{peer}|{nonce}")}


def check_hello(code: str, own: str, expected, message) -> dict:
    key, tag = room(code)
    value = message if isinstance(message, dict) else {}
    p = value.get("p")
    if not identifier(p, 8, 64) or p == own:
        return {"error": MEMBER_INVALID}
    n = value.get("n")
    if not identifier(n, 16, 64):
        return {"error": HANDSHAKE_INVALID}
    if (value.get("type") != "hello" or not integer_is(value.get("v"), 2) or value.get("r") != tag
            or (expected is not None and p != expected)
            or not verifies(key, f"hello|2|{tag}|{p}|{n}", value.get("m"))):
        return {"error": AUTH_FAILED}
    keep_alive = (integer_is(value.get("keepAlive"), 1) and isinstance(n, str)
                  and verifies(key, f"keepalive-cap|1|{tag}|{p}|{n}", value.get("keepAliveMac")))
    return {"ok": {"peer": p, "keepAlive": keep_alive}}


def keepalive(code: str, peer: str, nonce: str) -> dict:
    key, tag = room(code)
    return {"type": "keepalive", "v": 1, "p": peer, "n": nonce, "m": code_of(key, f"keepalive|1|{tag}|{peer}|{nonce}")}


def check_keepalive(code: str, peer: str, message) -> bool:
    key, tag = room(code)
    if not isinstance(message, dict):
        return False
    n = message.get("n")
    return (message.get("type") == "keepalive" and integer_is(message.get("v"), 1) and message.get("p") == peer
            and identifier(n, 16, 64) and verifies(key, f"keepalive|1|{tag}|{peer}|{n}", message.get("m")))


# ---- vectors ----

def changed(obj: dict, **changes) -> dict:
    out = dict(obj)
    for k, v in changes.items():
        if v is invite.DROP:
            out.pop(k, None)
        else:
            out[k] = v
    return out


def vectors():
    out = []
    for name, code, peer, port in [("lan room", LAN_CODE, PEER, 47673), ("auto room", AUTO_CODE, OWN, 1024),
                                    ("highest port", LAN_CODE, "a" * 64, 65535)]:
        out.append(vector(f"announcement: {name}", "lan-announcement", {"code": code, "peer": peer, "port": port},
                          ok=compact(announcement(code, peer, port))))

    good = announcement(LAN_CODE, PEER, 50000)
    key, tag = room(LAN_CODE)
    padded_to = lambda text, size: text[:-1] + " " * (size - len(text.encode())) + "}"  # noqa: E731
    forged = changed(good, m=code_of(key, f"discover|2|{tag}|{PEER}|50001"))
    datagrams = [
        ("valid", compact(good)),
        ("valid, keys in another order", compact({k: good[k] for k in ("m", "port", "p", "r", "v")})),
        ("padded to 1,536 bytes", padded_to(compact(good), 1536)),
        ("padded to 1,537 bytes", padded_to(compact(good), 1537)),
        ("own id", compact(announcement(LAN_CODE, OWN, 50000))),
        ("port 80", compact(announcement(LAN_CODE, PEER, 80))),
        ("port 1023", compact(announcement(LAN_CODE, PEER, 1023))),
        ("port 70000", compact(changed(good, port=70000, m=code_of(key, f"discover|2|{tag}|{PEER}|70000")))),
        ("port 50000.0", compact(good).replace("50000", "50000.0")),
        ("v 1", compact(changed(good, v=1))),
        ("v 2.0", compact(good).replace('"v":2', '"v":2.0')),
        ("v text", compact(changed(good, v="2"))),
        ("another room's tag", compact(changed(good, r=room(OTHER_CODE)[1]))),
        ("another room", compact(announcement(OTHER_CODE, PEER, 50000))),
        ("forged m", compact(forged)),
        ("padded m", compact(changed(good, m=good["m"] + "="))),
        ("no m", compact(changed(good, m=invite.DROP))),
        ("p of 7 bytes", compact(announcement(LAN_CODE, "abcdefg", 50000))),
        ("p of 8 bytes", compact(announcement(LAN_CODE, "abcdefgh", 50000))),
        ("p with a dot", compact(announcement(LAN_CODE, "peer.member", 50000))),
        ("duplicate key", compact(good)[:-1] + ',"v":2}'),
        ("not JSON", "discover"),
        ("an array", "[1,2]"),
    ]
    for name, datagram in datagrams:
        result = check_announcement(LAN_CODE, OWN, datagram)
        out.append(vector(f"announcement check: {name}", "lan-announcement-check",
                          {"code": LAN_CODE, "own": OWN, "datagram": datagram}, **result))

    for name, code, peer, nonce in [("lan room", LAN_CODE, PEER, NONCE), ("auto room", AUTO_CODE, OWN, NONCE2),
                                    ("long nonce", LAN_CODE, PEER, "n" * 64)]:
        out.append(vector(f"hello: {name}", "local-hello", {"code": code, "peer": peer, "nonce": nonce},
                          ok=hello(code, peer, nonce)))

    h = hello(LAN_CODE, PEER, NONCE)
    mac = invite.strict_b64u(h["m"])
    hellos = [
        ("valid", None, h),
        ("valid, expected", PEER, h),
        ("unexpected member", "third-member-03", h),
        ("own id", None, hello(LAN_CODE, OWN, NONCE)),
        ("own id and short nonce", None, changed(hello(LAN_CODE, OWN, NONCE), n="short")),
        ("not an object", None, [1, 2]),
        ("no p", None, changed(h, p=invite.DROP)),
        ("p of 65 bytes", None, hello(LAN_CODE, "p" * 65, NONCE)),
        ("15-character nonce", None, hello(LAN_CODE, PEER, "A" * 15)),
        ("16-character nonce", None, hello(LAN_CODE, PEER, "A" * 16)),
        ("nonce not text", None, changed(h, n=12345678901234567)),
        ("v 2.0", None, changed(h, v=2.0)),
        ("v text", None, changed(h, v="2")),
        ("type welcome", None, changed(h, type="welcome")),
        ("another room's tag", None, changed(h, r=room(OTHER_CODE)[1])),
        ("another room's key", None, hello(OTHER_CODE, PEER, NONCE)),
        ("padded m", None, changed(h, m=h["m"] + "=")),
        ("31-byte m", None, changed(h, m=b64u(mac[:31]))),
        ("33-byte m", None, changed(h, m=b64u(mac + b"\0"))),
        ("keepAlive 2", None, changed(h, keepAlive=2)),
        ("keepAlive 1.0", None, changed(h, keepAlive=1.0)),
        ("no offer", None, changed(h, keepAlive=invite.DROP, keepAliveMac=invite.DROP)),
        ("offer over another nonce", None, changed(h, keepAliveMac=hello(LAN_CODE, PEER, NONCE2)["keepAliveMac"])),
        ("offer with the hello's code", None, changed(h, keepAliveMac=h["m"])),
    ]
    for name, expected, message in hellos:
        out.append(vector(f"hello check: {name}", "local-hello-check",
                          {"code": LAN_CODE, "own": OWN, "expected": expected, "hello": message},
                          **check_hello(LAN_CODE, OWN, expected, message)))

    for name, code, peer, nonce in [("lan room", LAN_CODE, PEER, NONCE), ("auto room", AUTO_CODE, OWN, NONCE2)]:
        out.append(vector(f"keep-alive: {name}", "local-keepalive", {"code": code, "peer": peer, "nonce": nonce},
                          ok=keepalive(code, peer, nonce)))

    k = keepalive(LAN_CODE, PEER, NONCE)
    messages = [
        ("valid", k),
        ("a third member's", keepalive(LAN_CODE, "third-member-03", NONCE)),
        ("another room's key", keepalive(OTHER_CODE, PEER, NONCE)),
        ("v 1.0", changed(k, v=1.0)),
        ("type hello", changed(k, type="hello")),
        ("15-character nonce", keepalive(LAN_CODE, PEER, "A" * 15)),
        ("the hello's code", changed(k, m=h["m"])),
        ("the hello's offer code", changed(k, m=h["keepAliveMac"])),
        ("a hello", h),
        ("an app message", {"type": "app", "packet": None}),
        ("null", None),
    ]
    for name, message in messages:
        out.append(vector(f"keep-alive check: {name}", "local-keepalive-check",
                          {"code": LAN_CODE, "peer": PEER, "nonce": NONCE, "message": message},
                          ok=check_keepalive(LAN_CODE, PEER, message)))
    return out
