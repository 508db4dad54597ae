#!/usr/bin/env python3
"""Oracle for offline identities and envelopes, on python3-cryptography, written from the rules alone.

As a module: `vectors()` gives the deterministic morvel-core vectors (key encodings, capabilities, text signatures,
opening a fixed sealed envelope and its refusals, sealing refusals).
As a program, for the two-way tests: `offline.py <command>` reads one JSON object on standard input and writes
{"ok": value} or {"error": text}. Commands:
  keys-new    {}                                              -> {"stored", "capability"}
  check-keys  {"stored"}                                      -> {"stored", "capability"} re-made by the library
  seal        {"keys", "recipient", "room", "from", "to", "payload", "roomExpiresAt", "now"} -> envelope
  open        {"keys", "envelope", "room", "from", "to", "sender", "now"}                  -> payload
"""
import base64
import hashlib
import json
import os
import re
import sys

from cryptography.exceptions import InvalidSignature, InvalidTag
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

from common import b64u, compact, vector

ED_PUB = bytes.fromhex("302a300506032b6570032100")
X_PUB = bytes.fromhex("302a300506032b656e032100")
ED_PRIV = bytes.fromhex("302e020100300506032b657004220420")
X_PRIV = bytes.fromhex("302e020100300506032b656e04220420")

LIFETIME = 604_800_000
SKEW = 300_000
PLAINTEXT_MAX = 90_000
CT_TEXT_MAX = 120_000
HEADER = ["v", "id", "room", "from", "to", "toBox", "senderKey", "ephemeral", "createdAt", "expiresAt"]
ALL_KEYS = HEADER + ["iv", "ct", "tag", "signature"]

ID_RE = re.compile(r"[A-Za-z0-9_-]{16,64}")
B64U_ALPHABET = set("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_")


class Refused(Exception):
    """A refusal with the system's message."""


# ---- encodings ----

def strict_b64u(text):
    if any(c not in B64U_ALPHABET for c in text) or len(text) % 4 == 1:
        raise Refused("编码无效")
    data = base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))
    if b64u(data) != text:
        raise Refused("编码无效")  # non-zero unused bits in the last character
    return data


def is_id(value):
    return isinstance(value, str) and ID_RE.fullmatch(value) is not None


def is_int(value):
    return isinstance(value, int) and not isinstance(value, bool)


# ---- keys (serialised by the library, so the DER is its own) ----

def private_der(key):
    return key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


def public_der(key):
    return key.public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)


def stored_form(seed, secret):
    return {"signing": b64u(private_der(Ed25519PrivateKey.from_private_bytes(seed))),
            "encryption": b64u(private_der(X25519PrivateKey.from_private_bytes(secret)))}


def import_keys(stored):
    """(Ed25519 private key, X25519 private key) of a stored form."""
    if not isinstance(stored, dict) or not isinstance(stored.get("signing"), str):
        raise Refused("本机离线密钥无效")
    signing = strict_b64u(stored["signing"])
    if not isinstance(stored.get("encryption"), str):
        raise Refused("本机离线密钥无效")
    encryption = strict_b64u(stored["encryption"])
    if len(signing) != 48 or signing[:16] != ED_PRIV or len(encryption) != 48 or encryption[:16] != X_PRIV:
        raise Refused("本机离线密钥无效")
    return (serialization.load_der_private_key(signing, None), serialization.load_der_private_key(encryption, None))


def capability(keys):
    signing = public_der(keys[0].public_key())
    return {"v": 1, "signing": b64u(signing), "encryption": b64u(public_der(keys[1].public_key())),
            "address": b64u(hashlib.sha256(signing).digest())}


def decode_public(text, prefix):
    der = strict_b64u(text)
    if len(der) != 44 or der[:12] != prefix:
        raise Refused("离线公钥无效")
    return der[12:]


def check_capability(cap):
    if not isinstance(cap, dict) or not is_int(cap.get("v")) or cap["v"] != 1:
        raise Refused("离线能力版本无效")
    if not isinstance(cap.get("signing"), str):
        raise Refused("离线身份无效")
    decode_public(cap["signing"], ED_PUB)
    if not isinstance(cap.get("encryption"), str):
        raise Refused("离线密钥无效")
    decode_public(cap["encryption"], X_PUB)
    if cap.get("address") != b64u(hashlib.sha256(strict_b64u(cap["signing"])).digest()):
        raise Refused("离线地址无效")


def sign(keys, text):
    return b64u(keys[0].sign(text.encode("utf-8")))


# ---- Ed25519 point check and canonical S (RFC 8032 section 5.1.3), in plain integers ----

P = 2**255 - 19
L = 2**252 + 27742317777372353535851937790883648493
D = -121665 * pow(121666, P - 2, P) % P
SQRT_M1 = pow(2, (P - 1) // 4, P)


def valid_point(raw):
    y = int.from_bytes(raw, "little") & (2**255 - 1)
    sign_bit = raw[31] >> 7
    if y >= P:
        return False
    x2 = (y * y - 1) * pow(D * y * y + 1, P - 2, P) % P
    if x2 == 0:
        return sign_bit == 0
    x = pow(x2, (P + 3) // 8, P)
    if x * x % P != x2:
        x = x * SQRT_M1 % P
    return x * x % P == x2


def verify(raw_public, message, signature):
    if not valid_point(raw_public) or int.from_bytes(signature[32:], "little") >= L:
        return False
    try:
        Ed25519PublicKey.from_public_bytes(raw_public).verify(signature, message)
        return True
    except InvalidSignature:
        return False


# ---- envelope ----

def fields_text(env):
    return compact([env.get(k) for k in HEADER])


def signing_text(env):
    return "Morvel-offline-envelope-v1\0" + compact([env.get(k) for k in HEADER + ["iv", "ct", "tag"]])


def content_key(shared, room):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=room.encode("utf-8"),
                info=b"Morvel-offline-v1").derive(shared)


def seal(keys, recipient, room, sender_id, recipient_id, payload, room_expires_at, now,
         one_time=None, id_bytes=None, nonce=None, plaintext=None, change=None):
    """Seals as the rules say. The optional arguments fix the random values or, for refusal vectors, replace the
    plaintext or change header fields before encryption and signing (`change(envelope)`)."""
    check_capability(recipient)
    if not (is_id(room) and is_id(sender_id) and is_id(recipient_id)):
        raise Refused("离线接收方无效")
    expires = now + LIFETIME
    if room_expires_at != 0 and room_expires_at < expires:
        expires = room_expires_at
    if expires <= now:
        raise Refused("房间已到期")
    one_time = X25519PrivateKey.from_private_bytes(one_time or os.urandom(32))
    env = {"v": 1, "id": b64u(id_bytes or os.urandom(18)), "room": room, "from": sender_id, "to": recipient_id,
           "toBox": recipient["address"], "senderKey": capability(keys)["signing"],
           "ephemeral": b64u(public_der(one_time.public_key())), "createdAt": now, "expiresAt": expires}
    if change:
        change(env)
    peer = X25519PublicKey.from_public_bytes(decode_public(recipient["encryption"], X_PUB))
    try:
        shared = one_time.exchange(peer)
    except ValueError:
        shared = bytes(32)
    if shared == bytes(32):
        raise Refused("离线密钥无效")
    key = content_key(shared, room)
    nonce = nonce or os.urandom(12)
    if plaintext is None:
        plaintext = compact(payload).encode("utf-8")
        if len(plaintext) > PLAINTEXT_MAX:
            raise Refused("离线消息过大")
    sealed = AESGCM(key).encrypt(nonce, plaintext, fields_text(env).encode("utf-8"))
    env["iv"] = b64u(nonce)
    env["ct"] = b64u(sealed[:-16])
    env["tag"] = b64u(sealed[-16:])
    env["signature"] = sign(keys, signing_text(env))
    return env


def refuse_constant(name):
    raise ValueError(name)


def open_envelope(keys, env, room, sender_id, own_id, sender, now):
    check_capability(sender)
    created, expires = (env.get("createdAt"), env.get("expiresAt")) if isinstance(env, dict) else (None, None)
    if not (is_int(created) and created >= 0 and is_int(expires) and expires >= 0):
        raise Refused("离线时间无效")
    v = env.get("v")
    bound = (sorted(env.keys()) == sorted(ALL_KEYS) and is_int(v) and v == 1 and is_id(env["id"])
             and isinstance(env["room"], str) and env["room"] == room
             and isinstance(env["from"], str) and env["from"] == sender_id
             and isinstance(env["to"], str) and env["to"] == own_id
             and env["toBox"] == capability(keys)["address"] and env["senderKey"] == sender["signing"]
             and created <= now + SKEW and expires > now and expires > created and expires - created <= LIFETIME)
    if not bound:
        raise Refused("离线信封无效或到期")
    sender_public = decode_public(sender["signing"], ED_PUB)
    if not valid_point(sender_public):
        raise Refused("离线身份无效")
    if not isinstance(env["signature"], str):
        raise Refused("离线签名无效")
    signature = strict_b64u(env["signature"])
    if len(signature) != 64:
        raise Refused("离线签名无效")
    if not verify(sender_public, signing_text(env).encode("utf-8"), signature):
        raise Refused("离线签名不匹配")
    if not isinstance(env["ephemeral"], str):
        raise Refused("离线握手无效")
    ephemeral = X25519PublicKey.from_public_bytes(decode_public(env["ephemeral"], X_PUB))
    try:
        shared = keys[1].exchange(ephemeral)
    except ValueError:
        shared = bytes(32)
    if shared == bytes(32):
        raise Refused("离线握手无效")
    key = content_key(shared, room)
    if not isinstance(env["iv"], str):
        raise Refused("离线随机数无效")
    nonce = strict_b64u(env["iv"])
    if not isinstance(env["ct"], str) or len(env["ct"]) > CT_TEXT_MAX:
        raise Refused("离线密文过大")
    ct = strict_b64u(env["ct"])
    if not isinstance(env["tag"], str):
        raise Refused("离线认证无效")
    tag = strict_b64u(env["tag"])
    if len(nonce) != 12 or len(tag) != 16:
        raise Refused("离线参数无效")
    try:
        plaintext = AESGCM(key).decrypt(nonce, ct + tag, fields_text(env).encode("utf-8"))
    except InvalidTag:
        raise Refused("离线认证失败")
    if len(plaintext) > PLAINTEXT_MAX:
        raise Refused("离线内容过大")
    try:
        return json.loads(plaintext.decode("utf-8"), object_pairs_hook=unique_object,
                          parse_constant=refuse_constant)
    except (ValueError, UnicodeDecodeError):
        raise Refused("离线内容无效")


def unique_object(pairs):
    out = {}
    for key, value in pairs:
        if key in out:
            raise ValueError("duplicate key")
        out[key] = value
    return out


# ---- deterministic vectors ----

def fixed_keys(label):
    return stored_form(hashlib.sha256(label + b"-signing").digest(), hashlib.sha256(label + b"-encryption").digest())


ALICE = fixed_keys(b"alice")
BOB = fixed_keys(b"bob")
CAROL = fixed_keys(b"carol")
ROOM = "Rm7c2QvKx0aZ9pLm3NtY8wEb"
OTHER_ROOM = "Zz7c2QvKx0aZ9pLm3NtY8wEb"
ALICE_ID = "alice-member-0001"
BOB_ID = "bob-member-000002"
CAROL_ID = "carol-member-0003"
NOW = 1_760_000_000_000
PAYLOAD = {"t": "message", "messageId": "m-0123456789abcdef", "text": "你好 \"quoted\" / tab\t end"}
# A point of order 8 on the X25519 curve: every shared secret with it is zero.
LOW_ORDER_X25519 = bytes.fromhex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800")


def fixed_seal(change=None, plaintext=None, room_expires_at=0, now=NOW):
    keys = import_keys(ALICE)
    return seal(keys, capability(import_keys(BOB)), ROOM, ALICE_ID, BOB_ID, PAYLOAD, room_expires_at, now,
                one_time=hashlib.sha256(b"one-time").digest(), id_bytes=bytes(range(18)),
                nonce=bytes(range(100, 112)), plaintext=plaintext, change=change)


def open_request(env, keys=None, room=ROOM, sender_id=ALICE_ID, own_id=BOB_ID, sender=None, now=NOW):
    return {"keys": keys or BOB, "envelope": env, "room": room, "from": sender_id, "to": own_id,
            "sender": sender or capability(import_keys(ALICE)), "now": now}


def answer_of(fn, *args):
    try:
        return {"ok": fn(*args)}
    except Refused as refused:
        return {"error": str(refused)}


def open_vector(name, request):
    """A vector whose expected answer is what this oracle's opener says."""
    answer = answer_of(open_envelope, import_keys(request["keys"]), request["envelope"], request["room"],
                       request["from"], request["to"], request["sender"], request["now"])
    return vector(name, "offline-open", request, **answer)


def with_changes(env, **changes):
    out = dict(env)
    out.update(changes)
    return out


def bump_first(text):
    return ("B" if text[0] != "B" else "C") + text[1:]


def key_vectors():
    out = []
    for name, stored in [("alice", ALICE), ("bob", BOB)]:
        out.append(vector("capability " + name, "offline-capability", {"keys": stored},
                          ok=capability(import_keys(stored))))
    ed_public = b64u(public_der(import_keys(ALICE)[0].public_key()))
    refusals = [
        ("signing holds a public key", {"signing": ed_public, "encryption": ALICE["encryption"]}, "本机离线密钥无效"),
        ("signing missing", {"encryption": ALICE["encryption"]}, "本机离线密钥无效"),
        ("signing not a text", {"signing": 5, "encryption": ALICE["encryption"]}, "本机离线密钥无效"),
        ("encryption missing", {"signing": ALICE["signing"]}, "本机离线密钥无效"),
        ("keys swapped", {"signing": ALICE["encryption"], "encryption": ALICE["signing"]}, "本机离线密钥无效"),
        ("signing padded", {"signing": ALICE["signing"] + "=", "encryption": ALICE["encryption"]}, "编码无效"),
        ("encryption padded before kind check", {"signing": ed_public, "encryption": ALICE["encryption"] + "=="},
         "编码无效"),
        ("not an object", [], "本机离线密钥无效"),
    ]
    for name, stored, error in refusals:
        out.append(vector("stored keys " + name, "offline-capability", {"keys": stored}, error=error))
    for name, text in [("ascii", "hello"), ("empty", ""), ("unicode and nul", "房间\u0000ünï"),
                       ("mailbox command", "Morvel-mailbox|put|" + "x" * 40)]:
        out.append(vector("sign-text " + name, "sign-text", {"keys": ALICE, "text": text},
                          ok=sign(import_keys(ALICE), text)))
    return out


def capability_refusals(base):
    x_public = base["encryption"]
    return [
        ("version 2", with_changes(base, v=2), "离线能力版本无效"),
        ("version text", with_changes(base, v="1"), "离线能力版本无效"),
        ("version float", with_changes(base, v=1.0), "离线能力版本无效"),
        ("not an object", "cap", "离线能力版本无效"),
        ("signing missing", {k: v for k, v in base.items() if k != "signing"}, "离线身份无效"),
        ("signing is an X25519 key", with_changes(base, signing=x_public), "离线公钥无效"),
        ("signing padded", with_changes(base, signing=base["signing"] + "="), "编码无效"),
        ("signing non-canonical bits", with_changes(base, signing=base["signing"][:-1] + "B"), "编码无效"),
        ("encryption not a text", with_changes(base, encryption=None), "离线密钥无效"),
        ("encryption is an Ed25519 key", with_changes(base, encryption=base["signing"]), "离线公钥无效"),
        ("address changed", with_changes(base, address=bump_first(base["address"])), "离线地址无效"),
        ("signing of another identity", with_changes(base, signing=capability(import_keys(CAROL))["signing"]),
         "离线地址无效"),
    ]


def seal_vectors():
    out = []
    recipient = capability(import_keys(BOB))

    def request(**changes):
        base = {"keys": ALICE, "recipient": recipient, "room": ROOM, "from": ALICE_ID, "to": BOB_ID,
                "payload": PAYLOAD, "roomExpiresAt": 0, "now": NOW}
        base.update(changes)
        return base

    for name, cap, error in capability_refusals(recipient):
        out.append(vector("seal recipient " + name, "offline-seal", request(recipient=cap), error=error))
    cases = [
        ("recipient id 15 characters", request(to="b" * 15), "离线接收方无效"),
        ("sender id 65 characters", request(**{"from": "a" * 65}), "离线接收方无效"),
        ("room tag with a dot", request(room="Rm7c2QvKx0aZ9pLm.NtY8wEb"), "离线接收方无效"),
        ("room ended now", request(roomExpiresAt=NOW), "房间已到期"),
        ("room ended before", request(roomExpiresAt=NOW - 1), "房间已到期"),
        ("recipient key of low order",
         request(recipient=with_changes(recipient, encryption=b64u(X_PUB + LOW_ORDER_X25519))), "离线密钥无效"),
    ]
    for name, req, error in cases:
        # The oracle agrees with the expected refusal.
        assert answer_of(lambda r: seal(import_keys(r["keys"]), r["recipient"], r["room"], r["from"], r["to"],
                                        r["payload"], r["roomExpiresAt"], r["now"]), req) == {"error": error}, name
        out.append(vector("seal " + name, "offline-seal", req, error=error))
    return out


def open_vectors():
    out = []
    env = fixed_seal()
    alice_cap = capability(import_keys(ALICE))
    out.append(open_vector("open fixed envelope", open_request(env)))
    out.append(open_vector("open at the edge of the clock skew", open_request(env, now=NOW - SKEW)))
    out.append(open_vector("open one millisecond before expiry", open_request(env, now=NOW + LIFETIME - 1)))
    room_end = NOW + 3_600_000
    out.append(open_vector("open envelope of a room ending within the hour",
                           open_request(fixed_seal(room_expires_at=room_end), now=room_end - 1)))

    def signed(change=None, plaintext=None):
        return fixed_seal(change=change, plaintext=plaintext)

    refusals = [
        ("other member", open_request(env, keys=CAROL, own_id=CAROL_ID)),
        ("other member's id", open_request(env, own_id=CAROL_ID)),
        ("other mailbox", open_request(env, keys=CAROL)),
        ("other room", open_request(env, room=OTHER_ROOM)),
        ("other sender id", open_request(env, sender_id=CAROL_ID)),
        ("other sender capability", open_request(env, sender=capability(import_keys(CAROL)))),
        ("ct changed", open_request(with_changes(env, ct=bump_first(env["ct"])))),
        ("iv changed", open_request(with_changes(env, iv=bump_first(env["iv"])))),
        ("tag changed", open_request(with_changes(env, tag=bump_first(env["tag"])))),
        ("createdAt changed within the window", open_request(with_changes(env, createdAt=NOW + 1))),
        ("fifteenth key", open_request(with_changes(env, extra=1))),
        ("key missing", open_request({k: v for k, v in env.items() if k != "tag"})),
        ("key renamed", open_request({(k if k != "tag" else "Tag"): v for k, v in env.items()})),
        ("createdAt float", open_request(with_changes(env, createdAt=1.7e12))),
        ("createdAt negative", open_request(with_changes(env, createdAt=-1))),
        ("expiresAt text", open_request(with_changes(env, expiresAt=str(env["expiresAt"])))),
        ("not an object", open_request([1, 2])),
        ("v float", open_request(with_changes(env, v=1.0))),
        ("id too short", open_request(with_changes(env, id="abc"))),
        ("createdAt 300,001 ms ahead", open_request(env, now=NOW - SKEW - 1)),
        ("expiresAt equal to now", open_request(env, now=NOW + LIFETIME)),
        ("window one millisecond over 7 days",
         open_request(signed(change=lambda e: e.update(expiresAt=e["createdAt"] + LIFETIME + 1)))),
        ("expiresAt not after createdAt", open_request(signed(change=lambda e: e.update(expiresAt=e["createdAt"])))),
        ("signature not a text", open_request(with_changes(env, signature=None))),
        ("signature 63 bytes", open_request(with_changes(env, signature=b64u(bytes(63))))),
        ("signature padded", open_request(with_changes(env, signature=env["signature"] + "=="))),
        ("signature of another text", open_request(with_changes(env, signature=sign(import_keys(ALICE), "x")))),
        ("signature S not canonical", open_request(with_changes(env, signature=non_canonical(env["signature"])))),
        ("ephemeral not a text", open_request(signed(change=lambda e: e.update(ephemeral=7)))),
        ("ephemeral an Ed25519 key", open_request(signed(change=lambda e: e.update(ephemeral=alice_cap["signing"])))),
        ("ephemeral of low order",
         open_request(signed(change=lambda e: e.update(ephemeral=b64u(X_PUB + LOW_ORDER_X25519))))),
        ("sender capability version 2", open_request(env, sender=with_changes(alice_cap, v=2))),
        ("sender capability address", open_request(env, sender=with_changes(alice_cap, address=bump_first(
            alice_cap["address"])))),
        ("plaintext not JSON", open_request(signed(plaintext=b"{not json"))),
        ("plaintext with a duplicate key", open_request(signed(plaintext=b'{"t":1,"t":2}'))),
        # Resealed over a plaintext one byte past the limit: its ciphertext text is then 120,002 characters,
        # so the ciphertext limit answers first; the content limit ("离线内容过大") stands behind it and no
        # envelope within the ciphertext limit can reach it (120,000 characters decode to 90,000 bytes).
        ("plaintext one byte over the limit", open_request(signed(plaintext=b'"' + b"x" * 89999 + b'"' + b" "))),
    ]
    for name, req in refusals:
        out.append(open_vector("refuse " + name, req))
    # Refusals whose envelope the oracle must sign with broken fields after encryption.
    for name, field, value in [("iv not a text", "iv", 12), ("iv 16 bytes", "iv", b64u(bytes(16))),
                               ("tag 15 bytes", "tag", b64u(bytes(15))), ("ct number", "ct", 0),
                               ("ct re-signed", "ct", bump_first(env["ct"])),
                               ("tag not a text", "tag", False), ("iv padded", "iv", env["iv"] + "=")]:
        broken = with_changes(env, **{field: value})
        broken["signature"] = sign(import_keys(ALICE), signing_text(broken))
        out.append(open_vector("refuse " + name, open_request(broken)))
    return out


def non_canonical(signature_text):
    raw = base64.urlsafe_b64decode(signature_text + "==")
    s = int.from_bytes(raw[32:], "little") + L
    return b64u(raw[:32] + s.to_bytes(32, "little"))


def vectors():
    return key_vectors() + seal_vectors() + open_vectors()


# ---- command line for the two-way tests ----

def main():
    command = sys.argv[1]
    request = json.loads(sys.stdin.buffer.read().decode("utf-8"))
    try:
        if command == "keys-new":
            stored = stored_form(os.urandom(32), os.urandom(32))
            ok = {"stored": stored, "capability": capability(import_keys(stored))}
        elif command == "check-keys":
            keys = import_keys(request["stored"])
            ok = {"stored": {"signing": b64u(private_der(keys[0])), "encryption": b64u(private_der(keys[1]))},
                  "capability": capability(keys)}
        elif command == "seal":
            r = request
            ok = seal(import_keys(r["keys"]), r["recipient"], r["room"], r["from"], r["to"], r["payload"],
                      r["roomExpiresAt"], r["now"])
        elif command == "open":
            r = request
            ok = open_envelope(import_keys(r["keys"]), r["envelope"], r["room"], r["from"], r["to"], r["sender"],
                               r["now"])
        else:
            sys.exit(f"unknown command {command}")
        answer = {"ok": ok}
    except Refused as refused:
        answer = {"error": str(refused)}
    sys.stdout.buffer.write(compact(answer).encode("utf-8") + b"\n")


if __name__ == "__main__":
    main()
