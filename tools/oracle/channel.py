"""Oracle for the secure channel's `enc` frame: the key schedule, the associated data and AES-256-GCM, written
from the rules alone (HMAC-SHA-256 and AES-256-GCM from python3-cryptography). The chain keys come from the key
exchange as session.py computes it, so a frame sealed by one member opens with the other member's chain.

Both directions are proven: `channel-seal` vectors give the iv, so the C++ frame must equal the one computed
here byte for byte; `channel-open` vectors hold frames sealed here, which the C++ side must open (or refuse)."""
import json

from cryptography.hazmat.primitives import hashes, hmac
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from common import b64u, compact, unb64u, vector
import session

LAST_SENDABLE_AFTER = 9_007_199_254_740_990
REFUSED = "加密帧无效"


def hmac_sha256(key: bytes, data: bytes) -> bytes:
    h = hmac.HMAC(key, hashes.SHA256())
    h.update(data)
    return h.finalize()


def message_key(chain: bytes) -> bytes:
    return hmac_sha256(chain, b"message-key")


def next_chain(chain: bytes) -> bytes:
    return hmac_sha256(chain, b"next-chain-key")


def associated_data(sender: str, receiver: str, s: int) -> bytes:
    return f"Haldmere|1|{sender}|{receiver}|{s}".encode("utf-8")


def seal(chain: bytes, sender: str, receiver: str, last: int, inner, iv: bytes, plaintext=None) -> dict:
    """{"ok": {"frame", "next"}} or {"error"}, in the sender's order of checks."""
    if plaintext is None:
        if not isinstance(inner, dict):
            return {"error": "消息格式无效"}
        if last > LAST_SENDABLE_AFTER:
            return {"error": "会话需要重新连接"}
        plaintext = compact(inner).encode("utf-8")
    s = last + 1
    sealed = AESGCM(message_key(chain)).encrypt(iv, plaintext, associated_data(sender, receiver, s))
    frame = {"t": "enc", "v": 1, "s": s, "iv": b64u(iv), "ct": b64u(sealed[:-16]), "tag": b64u(sealed[-16:])}
    return {"ok": {"frame": frame, "next": b64u(next_chain(chain))}}


def open_frame(chain: bytes, sender: str, receiver: str, last: int, frame) -> dict:
    """{"ok": {"frame", "next"}} or the refusal: every check of a receiver that takes frames strictly in order."""
    refused = {"error": REFUSED}
    if not isinstance(frame, dict) or frame.get("t") != "enc":
        return refused
    v, s = frame.get("v"), frame.get("s")
    if type(v) is not int or v != 1 or type(s) is not int or s < 0 or s != last + 1:
        return refused
    parts = []
    for key in ("iv", "ct", "tag"):
        text = frame.get(key)
        if not isinstance(text, str):
            return refused
        data = session.strict_b64u(text)
        if isinstance(data, str):
            return refused
        parts.append(data)
    iv, ct, tag = parts
    if len(iv) != 12 or len(tag) != 16:
        return refused
    try:
        plaintext = AESGCM(message_key(chain)).decrypt(iv, ct + tag, associated_data(sender, receiver, s))
        inner = json.loads(plaintext.decode("utf-8"))
    except Exception:  # noqa: BLE001 - any failure of the cipher or of the JSON text is a refusal
        return refused
    if not isinstance(inner, dict):
        return refused
    return {"ok": {"frame": inner, "next": b64u(next_chain(chain))}}


def chains(me: str, peer: str, me_secret: bytes, peer_secret: bytes) -> dict:
    """The chain keys of `me` after a key exchange with `peer`, as session.py derives them."""
    r = session.room(session.unowned_code(session.ROOM_SECRET))
    theirs = session.kex_message(r, peer, peer_secret)
    keys = session.kex_accept(r, me, peer, me_secret, theirs)["ok"]
    return {"send": unb64u(keys["send"]), "receive": unb64u(keys["receive"])}


ALICE, BOB = session.ALICE, session.BOB  # ALICE sorts first
INNER = {"t": "message", "id": "m-0001", "text": "你好，世界 👋", "files": []}
PROFILE = {"t": "profile", "alias": "Ann", "avatarIndex": 3, "avatarImage": "", "messageActions": True,
           "stickers": True, "images": True}


def iv_of(n: int) -> bytes:
    return bytes((n * 7 + i) % 256 for i in range(12))


def flip(text: str, byte: int) -> str:
    data = bytearray(unb64u(text))
    data[byte] ^= 0x01
    return b64u(bytes(data))


def seal_request(chain: bytes, sender: str, receiver: str, last: int, inner, iv: bytes) -> dict:
    return {"send": b64u(chain), "sender": sender, "receiver": receiver, "last": last, "frame": inner,
            "iv": b64u(iv)}


def open_request(chain: bytes, sender: str, receiver: str, last: int, frame) -> dict:
    return {"receive": b64u(chain), "sender": sender, "receiver": receiver, "last": last, "frame": frame}


def vectors():
    out = []
    alice = chains(ALICE, BOB, session.ALICE_SECRET, session.BOB_SECRET)
    bob = chains(BOB, ALICE, session.BOB_SECRET, session.ALICE_SECRET)
    assert alice["send"] == bob["receive"] and alice["receive"] == bob["send"]

    # Three frames each way, each sealed with the chain the previous step left.
    for label, sender, receiver, send_chain in [("lower id", ALICE, BOB, alice["send"]),
                                                ("higher id", BOB, ALICE, bob["send"])]:
        chain = send_chain
        for n in range(1, 4):
            inner = dict(INNER, id=f"m-{n:04d}")
            iv = iv_of(n + len(label))
            sealed = seal(chain, sender, receiver, n - 1, inner, iv)
            out.append(vector(f"seal {label} frame {n}", "channel-seal",
                              seal_request(chain, sender, receiver, n - 1, inner, iv), **sealed))
            out.append(vector(f"open {label} frame {n}", "channel-open",
                              open_request(chain, sender, receiver, n - 1, sealed["ok"]["frame"]),
                              **open_frame(chain, sender, receiver, n - 1, sealed["ok"]["frame"])))
            chain = unb64u(sealed["ok"]["next"])

    chain = alice["send"]
    iv = iv_of(40)
    for name, last, inner in [("profile frame", 41, PROFILE),
                              ("empty object", 0, {}),
                              ("last number 2^53-2 gives s 2^53-1", LAST_SENDABLE_AFTER, INNER),
                              ("last number 2^53-1 is exhausted", LAST_SENDABLE_AFTER + 1, INNER),
                              ("last number 2^53 is exhausted", 2**53, INNER),
                              ("last number 2^64-1 is exhausted", 2**64 - 1, INNER),
                              ("inner frame an array", 0, [INNER]),
                              ("inner frame a text", 0, "message")]:
        out.append(vector(f"seal {name}", "channel-seal", seal_request(chain, ALICE, BOB, last, inner, iv),
                          **seal(chain, ALICE, BOB, last, inner, iv)))

    # Frames sealed here, opened (or refused) by the receiver whose last number is 6.
    good = seal(chain, ALICE, BOB, 6, INNER, iv)["ok"]["frame"]
    ahead = seal(chain, ALICE, BOB, 7, INNER, iv)["ok"]["frame"]
    same = seal(chain, ALICE, BOB, 5, INNER, iv)["ok"]["frame"]
    swapped = seal(chain, BOB, ALICE, 6, INNER, iv)["ok"]["frame"]
    array_inner = seal(chain, ALICE, BOB, 6, None, iv, plaintext=b"[1,2]")["ok"]["frame"]
    not_json = seal(chain, ALICE, BOB, 6, None, iv, plaintext=b"{\"t\":")["ok"]["frame"]
    long_iv = seal(chain, ALICE, BOB, 6, INNER, bytes(16))["ok"]["frame"]
    cases = [
        ("next in order", good),
        ("s equal to the last received", same),
        ("s two ahead", ahead),
        ("bit flipped in ct", dict(good, ct=flip(good["ct"], 3))),
        ("bit flipped in tag", dict(good, tag=flip(good["tag"], 15))),
        ("bit flipped in iv", dict(good, iv=flip(good["iv"], 0))),
        ("16-byte iv", long_iv),
        ("member ids swapped in the associated data", swapped),
        ("s as a text", dict(good, s="7")),
        ("s as a float", dict(good, s=7.0)),
        ("v 2", dict(good, v=2)),
        ("t kex", dict(good, t="kex")),
        ("tag missing", {k: v for k, v in good.items() if k != "tag"}),
        ("iv padded", dict(good, iv=good["iv"] + "=")),
        ("plaintext an array", array_inner),
        ("plaintext not JSON", not_json),
        ("frame not an object", [good]),
    ]
    for name, frame in cases:
        out.append(vector(f"open {name}", "channel-open", open_request(chain, ALICE, BOB, 6, frame),
                          **open_frame(chain, ALICE, BOB, 6, frame)))
    # A receiver whose last number is the greatest unsigned 64-bit one can take no next frame.
    for last in (2**53, 2**64 - 1):
        out.append(vector(f"open after last number {last}", "channel-open", open_request(chain, ALICE, BOB, last, good),
                          **open_frame(chain, ALICE, BOB, last, good)))
    return out
