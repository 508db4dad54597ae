"""Oracle for room codes, invitation links, the relay join request and the relay endpoints.

Written from the rules alone. `vectors()` holds the cases whose answers do not depend on the local time zone;
`python3 invite.py decode ZONE TEXT [NOW]` answers one `invite-decode` request in a named time zone (tests with
a fixed TZ call it for the local-date codes)."""
import base64
import binascii
import datetime
import ipaddress
import json
import pathlib
import re
import sys
import zoneinfo

from cryptography.hazmat.primitives import hashes, hmac
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

from common import b64u, compact, vector

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent

MAX_SAFE = 2**53
BURN_WINDOW = 93_600_000

WHITE_SPACE = set(range(0x09, 0x0E)) | {0x20, 0x85, 0xA0, 0x1680} | set(range(0x2000, 0x200B)) | {
    0x2028, 0x2029, 0x202F, 0x205F, 0x3000}

LONG_RELAY_TEXT = "公网服务地址必须是安全的 WSS 主机地址，不含路径、账号或参数"

KEYS = {
    2: ["expiresAt", "mode", "relayUrl", "secret", "v"],
    3: ["expiresAt", "mode", "relayUrl", "retention", "secret", "v"],
    4: ["expiresAt", "mode", "relayUrl", "retention", "secret", "v"],
    5: ["expiresAt", "mode", "ownerPublicKey", "relayUrl", "retention", "secret", "v"],
}
MODES = {
    2: {"internet", "lan", "offline"},
    3: {"internet", "lan", "offline"},
    4: {"auto"},
    5: {"auto", "internet", "lan", "offline"},
}


class Refused(Exception):
    pass


# ---- primitives ----

def sha256(data: bytes) -> bytes:
    h = hashes.Hash(hashes.SHA256())
    h.update(data)
    return h.finalize()


def hmac_sha256(key: bytes, data: bytes) -> bytes:
    h = hmac.HMAC(key, hashes.SHA256())
    h.update(data)
    return h.finalize()


def hkdf(ikm: bytes, salt: bytes, info: bytes) -> bytes:
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=info).derive(ikm)


def strict_b64u(text: str) -> bytes:
    if re.fullmatch(r"[A-Za-z0-9_-]*", text) is None or len(text) % 4 == 1:
        raise Refused("编码无效")
    data = base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))
    if b64u(data) != text:
        # Non-zero unused bits are the only way left to fail re-encoding.
        raise Refused("编码无效")
    return data


def is_int(value) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


def strict_json(data: bytes):
    """JSON as the system reads outside input: UTF-8, no duplicate keys, nesting at most 128, no NaN."""
    def pairs(items):
        keys = [k for k, _ in items]
        if len(set(keys)) != len(keys):
            raise ValueError("duplicate key")
        return dict(items)

    def constant(_):
        raise ValueError("constant")

    text = data.decode("utf-8")
    value = json.loads(text, object_pairs_hook=pairs, parse_constant=constant)

    def depth(v):
        if isinstance(v, dict):
            return 1 + max((depth(x) for x in v.values()), default=0)
        if isinstance(v, list):
            return 1 + max((depth(x) for x in v), default=0)
        return 0

    if depth(value) > 128:
        raise ValueError("too deep")
    return value


# ---- links ----

def trim(text: str) -> str:
    start, end = 0, len(text)
    while start < end and ord(text[start]) in WHITE_SPACE:
        start += 1
    while end > start and ord(text[end - 1]) in WHITE_SPACE:
        end -= 1
    return text[start:end]


def strip_invite_link(text: str) -> bytes:
    text = trim(text)
    raw = text.encode("utf-8")
    if len(raw) > 8192:
        raise Refused("邀请内容过长")
    for prefix in (b"morvel://join/#", b"morvel://join#"):
        if raw.startswith(prefix):
            body = raw[len(prefix):]
            break
    else:
        return raw
    out = bytearray()
    i = 0
    hexdigits = b"0123456789abcdefABCDEF"
    while i < len(body):
        if body[i] != ord("%"):
            out.append(body[i])
            i += 1
            continue
        pair = body[i + 1:i + 3]
        if len(pair) < 2:
            raise Refused("邀请链接编码无效")
        if pair[0] in hexdigits and pair[1] in hexdigits:
            out.append(int(pair.decode("ascii"), 16))
        elif pair[0] == ord("+") and pair[1] in hexdigits:
            out.append(int(pair[1:].decode("ascii"), 16))
        else:
            raise Refused("邀请链接编码无效")
        i += 3
    try:
        bytes(out).decode("utf-8")
    except UnicodeDecodeError:
        raise Refused("邀请链接编码无效")
    return bytes(out)


# ---- relay addresses ----

URI = re.compile(r"^(([^:/?#]+):)?(//([^/?#]*))?([^?#]*)(\?([^#]*))?(#(.*))?$", re.S)
URI_CHARS = re.compile(r"^([A-Za-z0-9\-._~:/?#\[\]@!$&'()*+,;=]|%[0-9A-Fa-f]{2})*$")


def relay_address(text: str) -> str:
    """"origin", "not a url" or "not a secure origin"."""
    m = URI.match(text)
    if not URI_CHARS.match(text) or not m.group(2) or not re.fullmatch(r"[A-Za-z][A-Za-z0-9+.\-]*", m.group(2)):
        return "not a url"
    scheme, authority, path, query, fragment = m.group(2), m.group(4), m.group(5), m.group(6), m.group(8)
    userinfo = host = port = None
    if authority is not None:
        rest = authority
        if "@" in rest:
            userinfo, rest = rest.rsplit("@", 1)
        if rest.startswith("["):
            close = rest.find("]")
            if close < 0:
                return "not a url"
            host, after = rest[:close + 1], rest[close + 1:]
            if after and not after.startswith(":"):
                return "not a url"
            port = after[1:] if after else None
            if "%" in host:
                return "not a url"  # a URL's IPv6 host has no zone
            try:
                ip6 = ipaddress.IPv6Address(host[1:-1])
            except ValueError:
                return "not a url"
            host_form = "[" + ip6.compressed + "]"
        else:
            host, _, port_text = rest.partition(":")
            port = port_text if ":" in rest else None
            if "[" in host or "]" in host:
                return "not a url"
            host_form = None
        if port is not None and port != "":
            if not port.isdigit() or not port.isascii() or int(port) > 65535:
                return "not a url"
        if host == "":
            return "not a url"
    if len(text.encode("utf-8")) > 300:
        return "not a secure origin"
    if scheme != "wss" or authority is None or userinfo is not None:
        return "not a secure origin"
    if host_form is None:
        labels = host[:-1].split(".") if host.endswith(".") else host.split(".")
        dotted_quad = len(labels) == 4 and all(
            lab.isdigit() and str(int(lab)) == lab and int(lab) <= 255 for lab in labels) and not host.endswith(".")
        last = labels[-1]
        numeric = (last != "" and last.isdigit()) or (last[:2] in ("0x", "0X") and all(
            c in "0123456789abcdefABCDEF" for c in last[2:]))
        if not dotted_quad and (numeric or re.fullmatch(r"[a-z0-9._-]+", host) is None):
            return "not a secure origin"
        host_form = host
    origin = "wss://" + host_form
    if port not in (None, "") and int(port) != 443:
        origin += ":" + str(int(port))
    return "origin" if origin == text else "not a secure origin"


# ---- decoding ----

def first_local_midnight(day: datetime.date, zone) -> int:
    """Seconds since the epoch of the first 00:00:00 of `day` in `zone`; Refused when the zone skips it."""
    naive = datetime.datetime(day.year, day.month, day.day)
    earlier = naive.replace(tzinfo=zone, fold=0)  # fold 0: the earlier of a repeated wall time
    instant = earlier.astimezone(datetime.timezone.utc)
    if instant.astimezone(zone).replace(tzinfo=None) != naive:
        raise Refused("日期无效")
    seconds = int(instant.timestamp())
    if seconds <= 0:
        raise Refused("日期无效")
    return seconds


def local_date(now_ms: int, zone) -> datetime.date:
    if now_ms >= 2**63:
        raise Refused("本机日期无效")
    return datetime.datetime.fromtimestamp(now_ms // 1000, zone).date()


def derive(secret: bytes, auth_salt: bytes, auth_info: bytes, context: bytes, relay_info: bytes,
           expires_at: int) -> dict:
    auth_key = hkdf(secret, auth_salt, auth_info)
    tag = hmac_sha256(auth_key, b"discover|" + context)[:18]
    token = b64u(hkdf(secret, b"Tovrakeli-relay-access-v1", relay_info))
    room_id = b64u(sha256(b"TovrakeliRelay|1|" + str(expires_at).encode() + b"|" + token.encode()))
    return {"discoveryTag": b64u(tag), "relayRoomId": room_id, "relayToken": token, "roomAuthKey": b64u(auth_key)}


def answer(version, room_date, mode, binding, relay_url, retention, owner, expires_at, derived) -> dict:
    out = {"version": version, "roomDate": room_date, "mode": mode, "binding": binding, "relayUrl": relay_url,
           "retention": retention, "ownerPublicKey": owner, "expiresAt": expires_at}
    out.update(derived)
    return out


def decode_date_code(code: bytes, now, zone) -> dict:
    rest = code[4:]
    dash = rest.find(b"-")
    if dash < 0:
        raise Refused("邀请码格式无效")
    digits = rest[:dash]
    if dash != 8 or not all(48 <= b <= 57 for b in digits):
        raise Refused("房间日期无效")
    year, month, day = int(digits[:4]), int(digits[4:6]), int(digits[6:8])
    try:
        date = datetime.date(year, month, day)
    except ValueError:
        raise Refused("房间日期无效")
    if now is not None and local_date(now, zone) != date:
        raise Refused("这个房间码已过期")
    expires_at = first_local_midnight(date + datetime.timedelta(days=1), zone) * 1000
    try:
        secret_text = rest[dash + 1:].decode("ascii")
    except UnicodeDecodeError:
        raise Refused("编码无效")
    secret = strict_b64u(secret_text)
    if len(secret) != 32:
        raise Refused("密钥无效")
    room_date = digits.decode()
    derived = derive(secret, b"Haldmere-room-auth-v1", b"auth|" + digits, digits, b"", expires_at)
    return answer(1, room_date, "lan", "", "", "burn", "", expires_at, derived)


def decode_room_code(text: str, now=None, zone=None) -> dict:
    code = strip_invite_link(text)
    if len(code) > 1200:
        raise Refused("邀请码过长")
    if len(code) < 4:
        raise Refused("邀请码无效")
    if code.startswith(b"HM1-"):
        return decode_date_code(code, now, zone)
    if len(code) > 4 and code[4] & 0xC0 == 0x80:
        raise Refused("邀请码无效")
    prefix = code[:4]
    if prefix not in (b"HM2-", b"HM3-", b"HM4-", b"HM5-"):
        raise Refused("不支持的邀请码版本")
    version = int(prefix[2:3])
    try:
        body_text = code[4:].decode("ascii")
    except UnicodeDecodeError:
        raise Refused("编码无效")
    body = strict_b64u(body_text)
    try:
        obj = strict_json(body)
    except (ValueError, UnicodeDecodeError):
        raise Refused("邀请码格式无效")
    if not isinstance(obj, dict):
        raise Refused("邀请码格式无效")
    v = obj.get("v")
    if not is_int(v) or v < 0:
        raise Refused("版本无效")
    if f"HM{v}-".encode() != prefix:
        raise Refused("版本不匹配")
    if sorted(obj.keys()) != KEYS[version]:
        raise Refused("邀请字段无效")
    mode = obj["mode"]
    if not isinstance(mode, str) or mode not in MODES[version]:
        raise Refused("模式无效")
    if version == 2:
        retention = "burn"
    else:
        retention = obj["retention"]
        if not isinstance(retention, str):
            raise Refused("保留规则无效")
    expires = obj["expiresAt"]
    if not is_int(expires) or expires < 0 or expires >= MAX_SAFE:
        raise Refused("期限无效")
    ok = retention in ("room", "burn")
    ok = ok and not (retention == "room" and expires != 0)
    ok = ok and not (retention == "burn" and expires == 0)
    if retention == "burn" and now is not None:
        ok = ok and now < expires <= min(now + BURN_WINDOW, 2**64 - 1)
    ok = ok and not (version == 3 and retention == "burn")
    if not ok:
        raise Refused("邀请已过期或规则无效")
    relay = obj["relayUrl"]
    if not isinstance(relay, str):
        raise Refused("服务地址无效")
    if mode in ("internet", "auto"):
        check = relay_address(relay)
        if check == "not a url":
            raise Refused("服务地址无效")
        if check != "origin":
            raise Refused(LONG_RELAY_TEXT)
    elif relay != "":
        raise Refused("本地模式服务地址无效")
    secret_text = obj["secret"]
    if not isinstance(secret_text, str):
        raise Refused("密钥无效")
    secret = strict_b64u(secret_text)
    if len(secret) != 32:
        raise Refused("密钥无效")
    binding = {"v": v, "mode": mode}
    if version != 2:
        binding["retention"] = retention
    binding["expiresAt"] = expires
    binding["relayUrl"] = relay
    owner = ""
    if version == 5:
        owner = obj["ownerPublicKey"]
        if not isinstance(owner, str):
            raise Refused("房主身份无效")
        if len(strict_b64u(owner)) != 32:
            raise Refused("房主身份无效")
        binding["ownerPublicKey"] = owner
    text_binding = compact(binding)
    b = text_binding.encode("utf-8")
    derived = derive(secret, b"Tovrakeli-room-auth-v2", b, b, b, expires)
    return answer(version, "", mode, text_binding, relay, retention, owner, expires, derived)


def decode_answer(text, now=None, zone=None) -> dict:
    try:
        return {"ok": decode_room_code(text, now, zone)}
    except Refused as refused:
        return {"error": str(refused)}


def relay_join(text: str, peer: str) -> str:
    invite = decode_room_code(text, None, datetime.timezone.utc)
    return compact({"type": "join", "v": 1, "roomId": invite["relayRoomId"], "peerId": peer,
                    "token": invite["relayToken"], "expiresAt": invite["expiresAt"]})


def built_in_endpoints() -> list:
    config = json.loads((ROOT / "config" / "deployment.json").read_text(encoding="utf-8"))
    return config["relayEndpoints"]


def relay_endpoints_for(url: str) -> list:
    built_in = built_in_endpoints()
    if url in built_in:
        return built_in
    return [url] if url else []


# ---- vectors ----

SECRET = sha256(b"room secret one")
SECRET2 = sha256(b"room secret two")
OWNER = b64u(sha256(b"owner key"))
NOW = 1_767_225_600_000  # 2026-01-01T00:00:00Z
RELAY = "wss://relay.example.invalid"


def code(version: int, obj: dict, prefix=None) -> str:
    return (prefix or f"HM{version}-") + b64u(compact(obj).encode("utf-8"))


def rules(version: int, **changes) -> dict:
    """A valid object of the version ("room" retention where the version allows it)."""
    if version == 2:
        obj = {"v": 2, "mode": "internet", "expiresAt": NOW + 3_600_000, "relayUrl": RELAY, "secret": b64u(SECRET)}
    elif version == 3:
        obj = {"v": 3, "mode": "lan", "retention": "room", "expiresAt": 0, "relayUrl": "", "secret": b64u(SECRET)}
    elif version == 4:
        obj = {"v": 4, "mode": "auto", "retention": "room", "expiresAt": 0, "relayUrl": RELAY,
               "secret": b64u(SECRET)}
    else:
        obj = {"v": 5, "mode": "internet", "retention": "burn", "expiresAt": NOW + 60_000, "relayUrl": RELAY,
               "secret": b64u(SECRET), "ownerPublicKey": OWNER}
    for key, value in changes.items():
        if value is DROP:
            obj.pop(key, None)
        else:
            obj[key] = value
    return obj


DROP = object()


def decode_vector(name, text, now=None):
    request = {"text": text, "now": now}
    result = decode_answer(text, now, datetime.timezone.utc)
    return vector(name, "invite-decode", request, **({"ok": result["ok"]} if "ok" in result else result))


def vectors():
    out = []
    v4_reordered = {"secret": b64u(SECRET), "relayUrl": RELAY, "v": 4, "expiresAt": 0, "retention": "room",
                    "mode": "auto"}
    accepted = [
        ("v2 internet burn", code(2, rules(2)), NOW),
        ("v2 lan without now", code(2, rules(2, mode="lan", relayUrl="")), None),
        ("v2 offline", code(2, rules(2, mode="offline", relayUrl="", secret=b64u(SECRET2))), NOW),
        ("v3 lan room", code(3, rules(3)), NOW),
        ("v3 internet room", code(3, rules(3, mode="internet", relayUrl=RELAY)), None),
        ("v4 auto room", code(4, rules(4)), NOW),
        ("v4 keys reordered", code(4, v4_reordered), NOW),
        ("v4 auto burn", code(4, rules(4, retention="burn", expiresAt=NOW + 93_600_000)), NOW),
        ("v4 relay with port", code(4, rules(4, relayUrl="wss://relay.example.invalid:8443")), NOW),
        ("v5 internet burn", code(5, rules(5)), NOW),
        ("v5 burn without now", code(5, rules(5, expiresAt=1)), None),
        ("v5 auto room", code(5, rules(5, mode="auto", retention="room", expiresAt=0)), NOW),
        ("v5 offline room", code(5, rules(5, mode="offline", retention="room", expiresAt=0, relayUrl="")), NOW),
        ("v5 ipv6 relay", code(5, rules(5, relayUrl="wss://[2001:db8::1]:9000")), NOW),
        ("v5 ipv4 relay", code(5, rules(5, relayUrl="wss://192.0.2.7")), NOW),
        ("link with slash", "morvel://join/#" + code(4, rules(4)).replace("-", "%2D", 1), None),
        ("link without slash", "morvel://join#" + code(4, rules(4)).replace("H", "%48", 1), None),
        ("white space around code", "\u00a0 " + code(3, rules(3)) + " \r\n", NOW),
    ]
    for name, text, now in accepted:
        out.append(decode_vector(name, text, now))

    long_json = rules(4, relayUrl="wss://" + "a" * 300)
    refused = [
        ("link too long", "morvel://join#" + "A" * 8179, None),
        ("link plus escape read as one byte", "morvel://join#HM4-%+9", None),
        ("link escape of a plus sign", "morvel://join#HM4-%2B", None),
        ("link escape cut short", "morvel://join#HM4-%4", None),
        ("link escape not hex", "morvel://join#HM4-%G0", None),
        ("link escape plus plus", "morvel://join#HM4-%++", None),
        ("link escape not utf-8", "morvel://join#HM4-%FF", None),
        ("code too long", "HM4-" + "A" * 1197, None),
        ("three bytes", "HM4", None),
        ("empty", "  ", None),
        ("prefix splits a character", "HM2\u00e9", None),
        ("unsupported version", code(6, {"v": 6}), None),
        ("lower-case prefix", "hm4-" + code(4, rules(4))[4:], None),
        ("body not base64url", "HM4-!!!!", None),
        ("body not canonical", "HM4-AB", None),
        ("body not JSON", "HM4-" + b64u(b"not json"), None),
        ("body a JSON array", "HM4-" + b64u(b"[1,2]"), None),
        ("duplicate key", "HM4-" + b64u(b'{"v":4,"v":4}'), None),
        ("NUL byte after the object", "HM4-" + b64u(compact(rules(4)).encode() + b"\x00x"), None),
        ("byte-order mark before the object", "HM4-" + b64u(b"\xef\xbb\xbf" + compact(rules(4)).encode()), None),
        ("v missing", code(4, rules(4, v=DROP)), None),
        ("v negative", code(4, rules(4, v=-4)), None),
        ("v a float", code(4, rules(4, v=4.0)), None),
        ("v a text", code(4, rules(4, v="4")), None),
        ("v mismatch", code(4, rules(4, v=5)), None),
        ("extra key", code(4, rules(4, extra=1)), None),
        ("missing key", code(4, rules(4, relayUrl=DROP)), None),
        ("v2 with retention", code(2, rules(2, retention="burn")), None),
        ("v5 without owner", code(5, rules(5, ownerPublicKey=DROP)), None),
        ("key differs in case", code(4, {**rules(4, mode=DROP), "Mode": "auto"}), None),
        ("v2 auto", code(2, rules(2, mode="auto")), None),
        ("v4 lan", code(4, rules(4, mode="lan", relayUrl="")), None),
        ("unknown mode", code(5, rules(5, mode="bluetooth")), None),
        ("mode not a text", code(5, rules(5, mode=1)), None),
        ("retention not a text", code(4, rules(4, retention=None)), None),
        ("expiresAt negative", code(4, rules(4, expiresAt=-1)), None),
        ("expiresAt 2^53", code(4, rules(4, retention="burn", expiresAt=2**53)), None),
        ("expiresAt a float", code(4, rules(4, expiresAt=0.0)), None),
        ("unknown retention", code(4, rules(4, retention="forever")), None),
        ("room with expiry", code(4, rules(4, expiresAt=5)), None),
        ("burn without expiry", code(4, rules(4, retention="burn", expiresAt=0)), None),
        ("v2 expiresAt 0 counts as burn", code(2, rules(2, expiresAt=0)), None),
        ("v3 burn", code(3, rules(3, retention="burn", expiresAt=NOW + 1)), None),
        ("burn expired", code(5, rules(5, expiresAt=NOW)), NOW),
        ("burn beyond 26 hours", code(5, rules(5, expiresAt=NOW + 93_600_001)), NOW),
        ("relay not a text", code(4, rules(4, relayUrl=None)), None),
        ("relay empty for auto", code(4, rules(4, relayUrl="")), None),
        ("relay not a url", code(4, rules(4, relayUrl="relay example")), None),
        ("relay IPv6 with a zone", code(4, rules(4, relayUrl="wss://[fe80::1%25eth0]")), None),
        ("relay port out of range", code(4, rules(4, relayUrl="wss://relay.example.invalid:65536")), None),
        ("relay trailing slash", code(4, rules(4, relayUrl=RELAY + "/")), None),
        ("relay upper-case host", code(4, rules(4, relayUrl="wss://Relay.example.invalid")), None),
        ("relay ws", code(4, rules(4, relayUrl="ws://relay.example.invalid")), None),
        ("relay https", code(3, rules(3, mode="internet", relayUrl="https://relay.example.invalid")), None),
        ("relay user", code(4, rules(4, relayUrl="wss://user@relay.example.invalid")), None),
        ("relay path", code(4, rules(4, relayUrl=RELAY + "/join")), None),
        ("relay query", code(4, rules(4, relayUrl=RELAY + "?room=1")), None),
        ("relay fragment", code(4, rules(4, relayUrl=RELAY + "#x")), None),
        ("relay default port", code(4, rules(4, relayUrl=RELAY + ":443")), None),
        ("relay over 300 bytes", code(4, long_json), None),
        ("relay for lan", code(3, rules(3, relayUrl=RELAY)), None),
        ("secret not a text", code(4, rules(4, secret=7)), None),
        ("secret not base64url", code(4, rules(4, secret="+" * 43)), None),
        ("secret not canonical", code(4, rules(4, secret=b64u(SECRET)[:-1] + "B")), None),
        ("secret 31 bytes", code(4, rules(4, secret=b64u(SECRET[:31]))), None),
        ("secret 33 bytes", code(4, rules(4, secret=b64u(SECRET + b"x"))), None),
        ("owner not a text", code(5, rules(5, ownerPublicKey=[])), None),
        ("owner not base64url", code(5, rules(5, ownerPublicKey="=")), None),
        ("owner 31 bytes", code(5, rules(5, ownerPublicKey=b64u(SECRET[:31]))), None),
        ("v1 no second dash", "HM1-20300115", None),
        ("v1 dash at 7", "HM1-2030011-" + b64u(SECRET), None),
        ("v1 letters in date", "HM1-2030O115-" + b64u(SECRET), None),
        ("v1 thirtieth of February", "HM1-20300230-" + b64u(SECRET), None),
        ("v1 month 13", "HM1-20301301-" + b64u(SECRET), None),
        ("v1 another day", "HM1-20300115-" + b64u(SECRET), NOW),
        ("v1 clock beyond the local calendar", "HM1-20300115-" + b64u(SECRET), 2**63),
        ("v1 secret 31 bytes", "HM1-20300115-" + b64u(SECRET[:31]), None),
        ("v1 secret not base64url", "HM1-20300115-" + b64u(SECRET)[:-1] + "=", None),
    ]
    for name, text, now in refused:
        out.append(decode_vector(name, text, now))

    for name, text in [
        ("v4 room", code(4, rules(4))),
        ("v5 burn", code(5, rules(5))),
        ("v2 link", "morvel://join#" + code(2, rules(2))),
    ]:
        request = {"text": text, "peer": "peer-0123456789abcdef"}
        out.append(vector("join " + name, "relay-join", request, ok=relay_join(text, request["peer"])))
    out.append(vector("join refused code", "relay-join", {"text": "HM4", "peer": "peer-0123456789abcdef"},
                      error="邀请码无效"))

    built_in = built_in_endpoints()
    for name, url in [
        ("first built-in", built_in[0]),
        ("second built-in", built_in[1]),
        ("relay host", built_in[3]),
        ("built-in with trailing slash", built_in[1] + "/"),
        ("built-in upper case", built_in[2].upper()),
        ("room's own relay", "wss://own-relay.example.invalid:8443"),
        ("empty", ""),
    ]:
        out.append(vector("endpoints " + name, "relay-endpoints", {"url": url}, ok=relay_endpoints_for(url)))
    return out


def main():
    if len(sys.argv) in (4, 5) and sys.argv[1] == "decode":
        zone = zoneinfo.ZoneInfo(sys.argv[2])
        now = int(sys.argv[4]) if len(sys.argv) == 5 else None
        print(compact(decode_answer(sys.argv[3], now, zone)))
        return
    print("usage: invite.py decode ZONE TEXT [NOW]", file=sys.stderr)
    sys.exit(2)


if __name__ == "__main__":
    main()
