"""Oracle for the session key exchange, device identities and room avatar signatures.

Written from the rules alone: HKDF, HMAC, X25519 and Ed25519 come from python3-cryptography; the room values are
derived here from the room code; Ed25519 point validity is decided by the RFC 8032 decoding below. Ed25519
signatures are deterministic, so signed records and updates are fixed vectors."""
import base64
import json
import struct
import zlib

from cryptography.hazmat.primitives import hashes, hmac
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

from common import b64u, compact, unb64u, vector

X25519_PUBLIC_PREFIX = bytes.fromhex("302a300506032b656e032100")
ED25519_PUBLIC_PREFIX = bytes.fromhex("302a300506032b6570032100")
MAX_SAFE = 2**53 - 1


# ---- primitives ----

def sha256(data: bytes) -> bytes:
    h = hashes.Hash(hashes.SHA256())
    h.update(data)
    return h.finalize()


def hmac_sha256(key: bytes, data: bytes) -> bytes:
    h = hmac.HMAC(key, hashes.SHA256())
    h.update(data)
    return h.finalize()


def hkdf(ikm: bytes, salt: bytes, info: bytes, length: int) -> bytes:
    return HKDF(algorithm=hashes.SHA256(), length=length, salt=salt, info=info).derive(ikm)


def x25519_public(secret: bytes) -> bytes:
    return X25519PrivateKey.from_private_bytes(secret).public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)


def x25519_shared(secret: bytes, peer: bytes) -> bytes:
    """The shared secret; the library raises ValueError for an all-zero result."""
    return X25519PrivateKey.from_private_bytes(secret).exchange(X25519PublicKey.from_public_bytes(peer))


def ed25519_public(seed: bytes) -> bytes:
    return Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)


def ed25519_sign(seed: bytes, message: bytes) -> bytes:
    return Ed25519PrivateKey.from_private_bytes(seed).sign(message)


P = 2**255 - 19
D = (-121665 * pow(121666, P - 2, P)) % P
SQRT_M1 = pow(2, (P - 1) // 4, P)


def is_ed25519_point(key: bytes) -> bool:
    """RFC 8032 section 5.1.3: y below p, x recoverable, x = 0 only with a zero sign bit."""
    if len(key) != 32:
        return False
    y = int.from_bytes(key, "little")
    sign = y >> 255
    y &= (1 << 255) - 1
    if y >= P:
        return False
    u = (y * y - 1) % P
    v = (D * y * y + 1) % P
    x = (u * pow(v, 3, P) * pow(u * pow(v, 7, P), (P - 5) // 8, P)) % P
    if (v * x * x - u) % P == 0:
        pass
    elif (v * x * x + u) % P == 0:
        x = (x * SQRT_M1) % P
    else:
        return False
    return not (x == 0 and sign == 1)


def first_non_point() -> bytes:
    """The smallest y (sign bit clear) below p that is not the y of any curve point."""
    y = 2
    while is_ed25519_point(y.to_bytes(32, "little")):
        y += 1
    return y.to_bytes(32, "little")


def is_id(text: str) -> bool:
    return all(c.isascii() and (c.isalnum() or c in "-_") for c in text)


# ---- rooms ----

def code(obj: dict) -> str:
    return f"HM{obj['v']}-" + b64u(compact(obj).encode("utf-8"))


def room(code_text: str) -> dict:
    """Room tag and authentication key of a version 3 or 5 code (the two kinds these vectors use)."""
    body = code_text[4:]
    obj = json.loads(unb64u(body))
    binding = {"v": obj["v"], "mode": obj["mode"], "retention": obj["retention"], "expiresAt": obj["expiresAt"],
               "relayUrl": obj["relayUrl"]}
    if obj["v"] == 5:
        binding["ownerPublicKey"] = obj["ownerPublicKey"]
    binding_text = compact(binding).encode("utf-8")
    secret = unb64u(obj["secret"])
    auth = hkdf(secret, b"Tovrakeli-room-auth-v2", binding_text, 32)
    tag = b64u(hmac_sha256(auth, b"discover|" + binding_text)[:18])
    return {"tag": tag, "auth": auth, "owner": obj.get("ownerPublicKey", "")}


def unowned_code(secret: bytes) -> str:
    return code({"v": 3, "mode": "lan", "retention": "room", "expiresAt": 0, "relayUrl": "", "secret": b64u(secret)})


def owned_code(secret: bytes, owner_key: bytes) -> str:
    return code({"v": 5, "mode": "lan", "retention": "room", "expiresAt": 0, "relayUrl": "", "secret": b64u(secret),
                 "ownerPublicKey": b64u(owner_key)})


# ---- key exchange ----

def kex_mac(r: dict, sender: str, pub: str) -> str:
    return b64u(hmac_sha256(r["auth"], f"kex|1|{r['tag']}|{sender}|{pub}".encode("utf-8")))


def kex_message(r: dict, sender: str, secret: bytes) -> dict:
    pub = b64u(X25519_PUBLIC_PREFIX + x25519_public(secret))
    return {"t": "kex", "v": 1, "p": sender, "pub": pub, "m": kex_mac(r, sender, pub)}


def kex_accept(r: dict, me: str, peer: str, secret: bytes, message) -> dict:
    """{"ok": {"send", "receive"}} or {"error": text}: the rules of accepting, in their order."""
    def valid_id(i):
        return 1 <= len(i) <= 128 and is_id(i)
    if not valid_id(me) or not valid_id(peer) or me == peer:
        return {"error": "成员标识无效"}
    m = message if isinstance(message, dict) else {}
    v = m.get("v")
    if m.get("t") != "kex" or type(v) is not int or v != 1 or m.get("p") != peer or not isinstance(m.get("p"), str):
        return {"error": "握手身份无效"}
    if not isinstance(m.get("pub"), str):
        return {"error": "握手公钥无效"}
    if not isinstance(m.get("m"), str):
        return {"error": "握手认证无效"}
    mac = strict_b64u(m["m"])
    if isinstance(mac, str):
        return {"error": mac}
    if mac != hmac_sha256(r["auth"], f"kex|1|{r['tag']}|{peer}|{m['pub']}".encode("utf-8")):
        return {"error": "握手认证失败"}
    der = strict_b64u(m["pub"])
    if isinstance(der, str):
        return {"error": der}
    if len(der) != 44 or der[:12] != X25519_PUBLIC_PREFIX:
        return {"error": "握手公钥无效"}
    try:
        shared = x25519_shared(secret, der[12:])
    except ValueError:
        shared = bytes(32)
    if shared == bytes(32):
        return {"error": "握手公钥无效"}
    lower, higher = sorted([me.encode(), peer.encode()])
    both = hkdf(shared, r["auth"], b"session|" + lower + b"|" + higher, 64)
    lower_sends, higher_sends = both[:32], both[32:]
    if me.encode() == lower:
        return {"ok": {"send": b64u(lower_sends), "receive": b64u(higher_sends)}}
    return {"ok": {"send": b64u(higher_sends), "receive": b64u(lower_sends)}}


ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"


def strict_b64u(text: str):
    """Bytes, or the decoder's refusal text."""
    if any(c not in ALPHABET for c in text) or len(text) % 4 == 1:
        return "编码无效"
    data = unb64u(text)
    if b64u(data) != text:
        # Non-zero unused bits are refused as invalid before the round trip is looked at.
        return "编码无效"
    return data


# ---- device identity ----

def device_public_key(seed: bytes) -> str:
    return b64u(ED25519_PUBLIC_PREFIX + ed25519_public(seed))


def fingerprint_of_der(der: bytes) -> str:
    digits = sha256(b"Morvel-device-fingerprint-v1\x00" + der).hex().upper()
    return " ".join(digits[i:i + 8] for i in range(0, 64, 8))


def transcript(ctx: dict) -> bytes:
    values = [ctx["roomTag"], ctx["peerId"], ctx["remotePeerId"], ctx["localEphemeralKey"],
              ctx["remoteEphemeralKey"]]
    return b"Morvel-device-session-v1\x00" + compact(values).encode("utf-8")


def device_record(seed: bytes, ctx: dict) -> dict:
    public_key = device_public_key(seed)
    der = unb64u(public_key)
    return {"version": 1, "algorithm": "Ed25519", "publicKey": public_key, "fingerprint": fingerprint_of_der(der),
            "signature": b64u(ed25519_sign(seed, transcript(ctx)))}


def identity_of(record: dict) -> dict:
    der = unb64u(record["publicKey"])
    return {"version": 1, "algorithm": "Ed25519", "publicKey": record["publicKey"],
            "fingerprint": fingerprint_of_der(der)}


# ---- avatars ----

def chunk(kind: bytes, data: bytes) -> bytes:
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png_avatar(width: int, height: int, colour: bytes) -> str:
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    rows = b"".join(b"\x00" + colour * width for _ in range(height))
    data = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 9)) +
            chunk(b"IEND", b""))
    return "data:image/png;base64," + base64.b64encode(data).decode("ascii")


def avatar_text(tag: str, counter, author, image) -> bytes:
    return b"Morvel-room-avatar-v1\x00" + compact([tag, counter, author, image]).encode("utf-8")


def avatar_update(r: dict, image: str, counter: int, author: str, owner_seed) -> dict:
    update = {"v": 1, "counter": counter, "author": r["owner"] or author, "image": image, "signature": ""}
    if r["owner"]:
        update["signature"] = b64u(ed25519_sign(owner_seed, avatar_text(r["tag"], counter, update["author"], image)))
    return update


# ---- fixtures ----

def fixed(label: str) -> bytes:
    return sha256(label.encode("utf-8"))


ROOM_SECRET = fixed("session room")
OTHER_ROOM_SECRET = fixed("session other room")
ALICE_SECRET = fixed("alice ephemeral")
BOB_SECRET = fixed("bob ephemeral")
CAROL_SECRET = fixed("carol ephemeral")
ALICE = "alice-member-0001"
BOB = "bob-member-000002"
CAROL = "carol-member-0003"
DEVICE_SEED = fixed("device seed")
OTHER_DEVICE_SEED = fixed("other device seed")
OWNER_SEED = fixed("room owner seed")
FOREIGN_SEED = fixed("someone else's seed")


def with_(obj: dict, **changes) -> dict:
    out = dict(obj)
    for key, value in changes.items():
        if value is DROP:
            out.pop(key, None)
        else:
            out[key] = value
    return out


DROP = object()


def kex_vectors() -> list:
    out = []
    code_text = unowned_code(ROOM_SECRET)
    other_code = unowned_code(OTHER_ROOM_SECRET)
    r = room(code_text)
    other = room(other_code)

    def message_vector(name, me, peer, secret, code_used=code_text, ok=None, error=None):
        request = {"code": code_used, "self": me, "peer": peer, "secret": b64u(secret)}
        return vector(name, "kex-message", request, ok=ok, error=error)

    def accept_vector(name, me, peer, secret, message, code_used=code_text):
        request = {"code": code_used, "self": me, "peer": peer, "secret": b64u(secret), "message": message}
        return vector(name, "kex-accept", request, **kex_accept(room(code_used), me, peer, secret, message))

    # Pairs of ids: the first lower, the first higher, one id a prefix of the other, a 128-character id.
    pairs = [("lower first", ALICE, BOB), ("higher first", CAROL, BOB), ("prefix", "abc", "abcd"),
             ("128 characters", "z" * 128, "A" * 128)]
    for label, a, b in pairs:
        message_a = kex_message(r, a, ALICE_SECRET)
        message_b = kex_message(r, b, BOB_SECRET)
        out.append(message_vector(f"kex-message {label}", a, b, ALICE_SECRET, ok=message_a))
        a_side = kex_accept(r, a, b, ALICE_SECRET, message_b)
        b_side = kex_accept(r, b, a, BOB_SECRET, message_a)
        assert a_side["ok"]["send"] == b_side["ok"]["receive"] and a_side["ok"]["receive"] == b_side["ok"]["send"]
        out.append(accept_vector(f"kex-accept {label}: first side", a, b, ALICE_SECRET, message_b))
        out.append(accept_vector(f"kex-accept {label}: second side", b, a, BOB_SECRET, message_a))

    for name, me, peer in [("129-character id", "z" * 129, BOB), ("equal ids", ALICE, ALICE), ("empty id", "", BOB),
                           ("id with a full stop", ALICE, "bob.member"), ("non-ASCII id", "ålice", BOB)]:
        out.append(message_vector(f"kex-message {name}", me, peer, ALICE_SECRET, error="成员标识无效"))
        out.append(accept_vector(f"kex-accept {name}", me, peer, ALICE_SECRET, kex_message(r, peer, BOB_SECRET)))

    good = kex_message(r, BOB, BOB_SECRET)
    ed_pub = b64u(ED25519_PUBLIC_PREFIX + ed25519_public(DEVICE_SEED))
    zero_pub = b64u(X25519_PUBLIC_PREFIX + bytes(32))
    one_pub = b64u(X25519_PUBLIC_PREFIX + (1).to_bytes(32, "little"))
    short_pub = b64u(X25519_PUBLIC_PREFIX + bytes(31))
    raw_pub = b64u(x25519_public(BOB_SECRET))

    def signed(pub: str, sender=BOB, r_used=r) -> dict:
        return {"t": "kex", "v": 1, "p": sender, "pub": pub, "m": kex_mac(r_used, sender, pub)}

    changed_pub = b64u(X25519_PUBLIC_PREFIX + x25519_public(CAROL_SECRET))
    refusals = [
        ("third member with a valid MAC", kex_message(r, CAROL, CAROL_SECRET)),
        ("pub changed after the MAC", with_(good, pub=changed_pub)),
        ("another room's key", kex_message(other, BOB, BOB_SECRET)),
        ("v 1.0", with_(good, v=1.0)),
        ("v text", with_(good, v="1")),
        ("v true", with_(good, v=True)),
        ("v 2", with_(good, v=2)),
        ("t upper case", with_(good, t="KEX")),
        ("t missing", with_(good, t=DROP)),
        ("p missing", with_(good, p=DROP)),
        ("not an object", [good]),
        ("Ed25519 public key with a valid MAC", signed(ed_pub)),
        ("all-zero point with a valid MAC", signed(zero_pub)),
        ("low-order point 1 with a valid MAC", signed(one_pub)),
        ("31-byte key with a valid MAC", signed(short_pub)),
        ("raw key without prefix with a valid MAC", signed(raw_pub)),
        ("pub not base64url with a valid MAC", signed("not base64url!")),
        ("pub padded with a valid MAC", signed(good["pub"] + "=")),
        ("pub missing", with_(good, pub=DROP)),
        ("pub a number", with_(good, pub=5)),
        ("m missing", with_(good, m=DROP)),
        ("m null", with_(good, m=None)),
        ("m padded", with_(good, m=good["m"] + "=")),
        ("m with unused bits set", with_(good, m=good["m"][:-1] + ALPHABET[ALPHABET.index(good["m"][-1]) ^ 1])),
        ("m of 31 bytes", with_(good, m=b64u(bytes(31)))),
        ("m of 33 bytes", with_(good, m=b64u(bytes(33)))),
        ("m made over the receiver's id", with_(good, m=kex_mac(r, ALICE, good["pub"]))),
    ]
    for name, message in refusals:
        out.append(accept_vector(f"kex-accept refuses {name}", ALICE, BOB, ALICE_SECRET, message))
    return out


def device_vectors() -> list:
    out = []
    r = room(unowned_code(ROOM_SECRET))
    other = room(unowned_code(OTHER_ROOM_SECRET))
    alice_pub = b64u(X25519_PUBLIC_PREFIX + x25519_public(ALICE_SECRET))
    bob_pub = b64u(X25519_PUBLIC_PREFIX + x25519_public(BOB_SECRET))
    carol_pub = b64u(X25519_PUBLIC_PREFIX + x25519_public(CAROL_SECRET))
    ctx = {"roomTag": r["tag"], "peerId": ALICE, "remotePeerId": BOB, "localEphemeralKey": alice_pub,
           "remoteEphemeralKey": bob_pub}

    for name, seed in [("fixed seed", DEVICE_SEED), ("zero seed", bytes(32)), ("other seed", OTHER_DEVICE_SEED)]:
        public_key = device_public_key(seed)
        out.append(vector(f"device-public-key {name}", "device-public-key", {"seed": b64u(seed)}, ok=public_key))
        out.append(vector(f"device-fingerprint {name}", "device-fingerprint", {"publicKey": public_key},
                          ok=fingerprint_of_der(ED25519_PUBLIC_PREFIX + ed25519_public(seed))))
    not_point = b64u(ED25519_PUBLIC_PREFIX + first_non_point())
    out.append(vector("device-fingerprint of a key that is not a point", "device-fingerprint",
                      {"publicKey": not_point}, ok=fingerprint_of_der(ED25519_PUBLIC_PREFIX + first_non_point())))
    for name, text, error in [
        ("an X25519 key", alice_pub, "设备公钥无效"),
        ("a raw key", b64u(ed25519_public(DEVICE_SEED)), "设备公钥无效"),
        ("a padded key", device_public_key(DEVICE_SEED) + "=", "编码无效"),
        ("a key with a plus sign", "+" + device_public_key(DEVICE_SEED)[1:], "编码无效"),
        ("the empty text", "", "设备公钥无效"),
    ]:
        out.append(vector(f"device-fingerprint refuses {name}", "device-fingerprint", {"publicKey": text},
                          error=error))

    record = device_record(DEVICE_SEED, ctx)
    out.append(vector("device-record-sign", "device-record-sign", {"seed": b64u(DEVICE_SEED), "context": ctx},
                      ok=record))
    long_ctx = with_(ctx, roomTag="T" * 128, peerId="p" * 16, remotePeerId="q" * 128)
    out.append(vector("device-record-sign with 16- and 128-character ids", "device-record-sign",
                      {"seed": b64u(OTHER_DEVICE_SEED), "context": long_ctx},
                      ok=device_record(OTHER_DEVICE_SEED, long_ctx)))
    context_refusals = [
        ("a 15-character room tag", with_(ctx, roomTag="T" * 15), "设备验证上下文无效"),
        ("a 129-character peer id", with_(ctx, peerId="p" * 129), "设备验证上下文无效"),
        ("a remote peer id with a space", with_(ctx, remotePeerId="bob member 000002"), "设备验证上下文无效"),
        ("a missing room tag", with_(ctx, roomTag=DROP), "设备验证上下文无效"),
        ("equal peer ids", with_(ctx, remotePeerId=ALICE), "不能验证自己"),
        ("a missing local ephemeral key", with_(ctx, localEphemeralKey=DROP), "握手公钥无效"),
        ("a numeric remote ephemeral key", with_(ctx, remoteEphemeralKey=7), "握手公钥无效"),
        ("an Ed25519 ephemeral key", with_(ctx, remoteEphemeralKey=device_public_key(DEVICE_SEED)), "设备公钥无效"),
        ("a padded ephemeral key", with_(ctx, localEphemeralKey=alice_pub + "="), "编码无效"),
    ]
    for name, bad_ctx, error in context_refusals:
        out.append(vector(f"device-record-sign refuses {name}", "device-record-sign",
                          {"seed": b64u(DEVICE_SEED), "context": bad_ctx}, error=error))

    # The verifier names the signer as peerId and the signer's key as localEphemeralKey: the same context.
    identity = identity_of(record)
    signature = unb64u(record["signature"])
    order = 2**252 + 27742317777372353535851937790883648493
    s_plus_order = signature[:32] + (int.from_bytes(signature[32:], "little") + order).to_bytes(32, "little")
    not_point_record = with_(record, publicKey=not_point, fingerprint=DROP)
    verify_cases = [
        ("the signing context", record, ctx, {"ok": identity}),
        ("without fingerprint", with_(record, fingerprint=DROP), ctx, {"ok": identity}),
        ("another room's tag", record, with_(ctx, roomTag=other["tag"]), {"error": "设备签名不匹配"}),
        ("other ephemeral keys", record, with_(ctx, remoteEphemeralKey=carol_pub), {"error": "设备签名不匹配"}),
        ("the ids swapped", record, with_(ctx, peerId=BOB, remotePeerId=ALICE), {"error": "设备签名不匹配"}),
        ("version text", with_(record, version="1"), ctx, {"error": "设备签名无效"}),
        ("version 1.0", with_(record, version=1.0), ctx, {"error": "设备签名无效"}),
        ("algorithm lower case", with_(record, algorithm="ed25519"), ctx, {"error": "设备签名无效"}),
        ("publicKey missing", with_(record, publicKey=DROP), ctx, {"error": "设备公钥无效"}),
        ("publicKey an X25519 key", with_(record, publicKey=alice_pub), ctx, {"error": "设备公钥无效"}),
        ("publicKey padded", with_(record, publicKey=record["publicKey"] + "="), ctx, {"error": "编码无效"}),
        ("fingerprint of another key", with_(record, fingerprint=fingerprint_of_der(
            ED25519_PUBLIC_PREFIX + ed25519_public(OTHER_DEVICE_SEED))), ctx, {"error": "设备指纹无效"}),
        ("fingerprint in lower case", with_(record, fingerprint=record["fingerprint"].lower()), ctx,
         {"error": "设备指纹无效"}),
        ("fingerprint null", with_(record, fingerprint=None), ctx, {"error": "设备指纹无效"}),
        ("publicKey not a point", not_point_record, ctx, {"error": "设备公钥无效"}),
        ("another device's key", with_(record, publicKey=device_public_key(OTHER_DEVICE_SEED), fingerprint=DROP),
         ctx, {"error": "设备签名不匹配"}),
        ("a bad context before the signature", with_(record, signature=DROP), with_(ctx, roomTag="short"),
         {"error": "设备验证上下文无效"}),
        ("signature missing", with_(record, signature=DROP), ctx, {"error": "设备签名无效"}),
        ("signature of 63 bytes", with_(record, signature=b64u(signature[:63])), ctx, {"error": "设备签名无效"}),
        ("signature padded", with_(record, signature=record["signature"] + "=="), ctx, {"error": "编码无效"}),
        ("signature with S above the order", with_(record, signature=b64u(s_plus_order)), ctx,
         {"error": "设备签名不匹配"}),
        ("not an object", [record], ctx, {"error": "设备签名无效"}),
    ]
    for name, rec, verify_ctx, answer in verify_cases:
        out.append(vector(f"device-record-verify {name}", "device-record-verify",
                          {"record": rec, "context": verify_ctx}, **answer))
    return out


def avatar_vectors() -> list:
    out = []
    owner_key = ed25519_public(OWNER_SEED)
    owned = owned_code(ROOM_SECRET, owner_key)
    owned_elsewhere = owned_code(OTHER_ROOM_SECRET, owner_key)
    unowned = unowned_code(ROOM_SECRET)
    not_point_owned = owned_code(ROOM_SECRET, first_non_point())
    above_p_owned = owned_code(ROOM_SECRET, (2**255 - 19).to_bytes(32, "little"))
    r_owned, r_elsewhere, r_unowned = room(owned), room(owned_elsewhere), room(unowned)
    image = png_avatar(1, 1, b"\x10\x20\x30\xff")
    other_image = png_avatar(2, 2, b"\x90\x80\x70\xff")
    author = "A" * 22

    def sign_vector(name, code_text, img, counter, fallback, seed, answer):
        request = {"code": code_text, "image": img, "counter": counter, "author": fallback,
                   "ownerSeed": b64u(seed) if seed is not None else None}
        out.append(vector(f"avatar-sign {name}", "avatar-sign", request, **answer))

    signed = avatar_update(r_owned, image, 3, author, OWNER_SEED)
    plain = avatar_update(r_unowned, image, 1, author, None)
    sign_vector("owned room", owned, image, 3, author, OWNER_SEED, {"ok": signed})
    sign_vector("owned room, the largest counter", owned, other_image, MAX_SAFE, "", OWNER_SEED,
                {"ok": avatar_update(r_owned, other_image, MAX_SAFE, "", OWNER_SEED)})
    sign_vector("owned room, no picture", owned, "", 4, author, OWNER_SEED,
                {"ok": avatar_update(r_owned, "", 4, author, OWNER_SEED)})
    sign_vector("unowned room", unowned, image, 1, author, None, {"ok": plain})
    sign_vector("unowned room ignores an owner seed", unowned, image, 1, author, FOREIGN_SEED, {"ok": plain})
    sign_vector("owned room without the owner seed", owned, image, 3, author, None,
                {"error": "只有房主能修改房间头像"})
    sign_vector("owned room with a foreign seed", owned, image, 3, author, FOREIGN_SEED, {"error": "房主身份不匹配"})
    sign_vector("counter 0", owned, image, 0, author, OWNER_SEED, {"error": "房间头像无效"})
    sign_vector("a JPEG data URL", owned, "data:image/jpeg;base64,AAAA", 3, author, OWNER_SEED,
                {"error": "头像必须是 PNG"})
    sign_vector("unowned room, a 21-character author", unowned, image, 1, "A" * 21, None,
                {"error": "旧房间头像作者无效"})
    sign_vector("unowned room, an author with a full stop", unowned, image, 1, "A" * 21 + ".", None,
                {"error": "旧房间头像作者无效"})

    def verify_vector(name, code_text, update, error=None):
        answer = {"error": error} if error else {"ok": update}
        out.append(vector(f"avatar-verify {name}", "avatar-verify", {"code": code_text, "update": update},
                          **answer))

    sig = unb64u(signed["signature"])
    elsewhere = avatar_update(r_elsewhere, image, 3, author, OWNER_SEED)
    verify_vector("owned room", owned, signed)
    verify_vector("owned room, keys in another order", owned,
                  {k: signed[k] for k in ["signature", "image", "author", "counter", "v"]})
    verify_vector("unowned room", unowned, plain)
    verify_vector("another member as author", owned, with_(signed, author=author), "只有房主能修改房间头像")
    verify_vector("signed over another room's tag", owned, elsewhere, "头像签名不匹配")
    verify_vector("counter changed after signing", owned, with_(signed, counter=4), "头像签名不匹配")
    verify_vector("image changed after signing", owned, with_(signed, image=other_image), "头像签名不匹配")
    verify_vector("a sixth key", owned, with_(signed, extra=1), "房间头像无效")
    verify_vector("signature missing", owned, with_(signed, signature=DROP), "房间头像无效")
    verify_vector("counter 0", owned, with_(signed, counter=0), "房间头像无效")
    verify_vector("counter 2^53", owned, with_(signed, counter=MAX_SAFE + 1), "房间头像无效")
    verify_vector("counter 1.0", owned, with_(signed, counter=1.0), "房间头像无效")
    verify_vector("counter negative", owned, with_(signed, counter=-1), "房间头像无效")
    verify_vector("v text", owned, with_(signed, v="1"), "房间头像无效")
    verify_vector("not an object", owned, [signed], "房间头像无效")
    verify_vector("image not PNG", owned, with_(signed, image="data:image/gif;base64,R0lG"), "头像必须是 PNG")
    verify_vector("signature not a text", owned, with_(signed, signature=None), "头像签名无效")
    verify_vector("signature of 63 bytes", owned, with_(signed, signature=b64u(sig[:63])), "头像签名无效")
    verify_vector("signature padded", owned, with_(signed, signature=signed["signature"] + "=="), "头像签名无效")
    verify_vector("empty signature in an owned room", owned, with_(signed, signature=""), "头像签名无效")
    verify_vector("owner key not a point", not_point_owned,
                  with_(signed, author=b64u(first_non_point())), "房主公钥无效")
    verify_vector("owner key y above the field", above_p_owned,
                  with_(signed, author=b64u((2**255 - 19).to_bytes(32, "little"))), "房主公钥无效")
    verify_vector("unowned room, a 21-character author", unowned, with_(plain, author="A" * 21), "旧房间头像作者无效")
    verify_vector("unowned room, a 23-character author", unowned, with_(plain, author="A" * 23), "旧房间头像作者无效")
    verify_vector("unowned room, a non-empty signature", unowned, with_(plain, signature=signed["signature"]),
                  "旧房间头像作者无效")
    verify_vector("unowned room, a null signature", unowned, with_(plain, signature=None), "旧房间头像作者无效")
    verify_vector("unowned room, a numeric author", unowned, with_(plain, author=22), "旧房间头像作者无效")
    verify_vector("owned update in an unowned room", unowned, signed, "旧房间头像作者无效")
    return out


def vectors():
    assert is_ed25519_point(ed25519_public(DEVICE_SEED)) and not is_ed25519_point(first_non_point())
    return kex_vectors() + device_vectors() + avatar_vectors()


def main():
    """`python3 session.py kex-accept < request.json`: answers one kex-accept request of morvel-core."""
    import sys
    if sys.argv[1:] != ["kex-accept"]:
        sys.exit("usage: session.py kex-accept < request.json")
    request = json.load(sys.stdin)
    answer = kex_accept(room(request["code"]), request["self"], request["peer"], unb64u(request["secret"]),
                        request["message"])
    print(json.dumps(answer, ensure_ascii=False))


if __name__ == "__main__":
    main()
