"""Oracle of the room codes this device generates and of the invitation links the bridge hands out, written from
the rules alone: the version-5 object in its key order, the next local midnight of a burn room, the owner's
Ed25519 key from its seed, and links rebuilt from the bare code. Local time is UTC here (the vectors are
checked in UTC)."""
import datetime

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

from common import b64u, compact, vector
from invite import (NOW, RELAY, Refused, SECRET, built_in_endpoints, decode_answer, first_local_midnight,
                    local_date, sha256, strict_b64u, strip_invite_link)

UTC = datetime.timezone.utc
MODES = ("auto", "internet", "lan", "offline")
SEED = sha256(b"owner seed one")
LINK_PREFIX = "morvel://join/#"


def next_local_midnight(now_ms: int) -> int:
    try:
        day = local_date(now_ms, UTC) + datetime.timedelta(days=1)
        return first_local_midnight(day, UTC) * 1000
    except (Refused, OverflowError, ValueError):
        raise Refused("本机日期无效")


def owner_public_key(seed_text: str) -> str:
    try:
        seed = strict_b64u(seed_text)
    except Refused:
        raise Refused("房主身份无效")
    if len(seed) != 32:
        raise Refused("房主身份无效")
    key = Ed25519PrivateKey.from_private_bytes(seed).public_key()
    return b64u(key.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw))


def generate(request: dict) -> dict:
    mode = request.get("mode")
    if not isinstance(mode, str) or mode not in MODES:
        raise Refused("房间模式无效")
    retention = request.get("retention")
    if isinstance(retention, str):
        if retention not in ("room", "burn"):
            raise Refused("消息清除方式无效")
    else:
        retention = "burn"
    expires_at = next_local_midnight(request["nowMs"]) if retention == "burn" else 0
    owner = owner_public_key(request["ownerSeed"])
    relay = ""
    if mode in ("auto", "internet"):
        given = request.get("relayUrl")
        relay = given if isinstance(given, str) and given else built_in_endpoints()[3]
    obj = {"v": 5, "mode": mode, "retention": retention, "expiresAt": expires_at, "relayUrl": relay,
           "secret": request["secret"], "ownerPublicKey": owner}
    code = "HM5-" + b64u(compact(obj).encode("utf-8"))
    decoded = decode_answer(code, request["nowMs"], UTC)
    if "error" in decoded:
        raise Refused(decoded["error"])
    return {"code": code, "roomId": decoded["ok"]["discoveryTag"], "expiresAt": expires_at}


def generate_vector(name, **fields):
    request = {"nowMs": NOW, "secret": b64u(SECRET), "ownerSeed": b64u(SEED)}
    request.update(fields)
    try:
        return vector(name, "room-code-generate", request, ok=generate(request))
    except Refused as refused:
        return vector(name, "room-code-generate", request, error=str(refused))


def link_vector(name, text, now=NOW):
    request = {"text": text, "nowMs": now}
    try:
        code = strip_invite_link(text).decode("utf-8")
    except Refused as refused:
        return vector(name, "invitation-link", request, error=str(refused))
    decoded = decode_answer(code, now, UTC)
    if "error" in decoded:
        return vector(name, "invitation-link", request, error=decoded["error"])
    return vector(name, "invitation-link", request, ok={"code": code, "link": LINK_PREFIX + code})


def vectors():
    out = [
        generate_vector("lan burns by default", mode="lan"),
        generate_vector("lan ignores a relay", mode="lan", relayUrl=RELAY),
        generate_vector("offline kept", mode="offline", retention="room"),
        generate_vector("internet kept, built-in relay", mode="internet", retention="room"),
        generate_vector("internet, empty relay", mode="internet", relayUrl=""),
        generate_vector("auto with its own relay", mode="auto", relayUrl="wss://own-relay.example.invalid:8443"),
        generate_vector("auto with a relay that is not an origin", mode="auto", relayUrl=RELAY + "/join"),
        generate_vector("relay not a text", mode="internet", relayUrl=7),
        generate_vector("retention null burns", mode="lan", retention=None),
        generate_vector("retention a number burns", mode="lan", retention=1),
        generate_vector("retention x", mode="lan", retention="x"),
        generate_vector("retention Room", mode="lan", retention="Room"),
        generate_vector("mode LAN", mode="LAN"),
        generate_vector("mode a number", mode=7),
        generate_vector("no mode"),
        generate_vector("owner seed of 31 bytes", mode="lan", ownerSeed=b64u(SEED[:31])),
        generate_vector("owner seed not base64url", mode="lan", ownerSeed="!" * 43),
        generate_vector("last millisecond of the day", mode="lan", nowMs=NOW + 86_399_999),
        generate_vector("first millisecond of the next day", mode="lan", nowMs=NOW + 86_400_000),
        generate_vector("a clock beyond the local calendar", mode="lan", nowMs=2**53 - 1),
        generate_vector("a kept room needs no date", mode="offline", retention="room", nowMs=2**53 - 1),
    ]
    lasting = "HM3-" + b64u(compact({"v": 3, "mode": "lan", "retention": "room", "expiresAt": 0, "relayUrl": "",
                                     "secret": b64u(SECRET)}).encode())
    burn = generate(
        {"mode": "internet", "nowMs": NOW, "secret": b64u(SECRET), "ownerSeed": b64u(SEED)})["code"]
    out += [
        link_vector("bare code", lasting),
        link_vector("link with slash", LINK_PREFIX + lasting),
        link_vector("link without slash, escaped", "morvel://join#" + lasting.replace("-", "%2D", 1)),
        link_vector("white space around a link", " \t" + LINK_PREFIX + lasting + "\n"),
        link_vector("burn code in its window", burn),
        link_vector("burn code past its window", burn, NOW + 86_400_000),
        link_vector("broken escape", "morvel://join#HM3-%G0"),
        link_vector("not a code", "hello"),
        link_vector("empty", ""),
    ]
    return out
