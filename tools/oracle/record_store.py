#!/usr/bin/env python3
"""Oracle for sealed records and the record store, written from the rules alone.

A sealed payload is a 12-byte nonce, the AES-256-GCM ciphertext of the record's compact JSON text and the
16-byte tag, with the record's context label as associated data.

Used three ways:
  vectors()                      fixed sealed inputs for `morvel-core record-open` with their expected answers;
  record_store.py open  < req    opens {"key", "label", "sealed"} and prints {"ok": {"text", "record"}} or
                                 {"error": text} (for tests that seal in C++, where the nonce is random);
  record_store.py dump  < req    reads the database {"db", "key"} with Python's own sqlite3 module and opens every
                                 row under the label its identifiers give.
"""
import json
import sqlite3
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from common import b64u, compact, unb64u, vector

DAMAGED = "记录损坏"
LOCKED = "记录无法解锁"
FORMAT_INVALID = "记录格式无效"


def room_label(room):
    return "Morvel-cache|1|room|" + room


def message_label(room, message):
    return "Morvel-cache|1|message|" + room + "|" + message


def media_label(room, message, slot):
    return "Morvel-media|1|" + room + "|" + message + "|" + str(slot)


def vault_label(name):
    return "Morvel-vault|1|" + name


def seal_text(key: bytes, label: str, text: bytes, nonce: bytes) -> bytes:
    return nonce + AESGCM(key).encrypt(nonce, text, label.encode("utf-8"))


def seal(key: bytes, label: str, value, nonce: bytes) -> bytes:
    return seal_text(key, label, compact(value).encode("utf-8"), nonce)


class Refused(Exception):
    pass


def _no_duplicates(pairs):
    seen = set()
    for name, _ in pairs:
        if name in seen:
            raise ValueError("duplicate key")
        seen.add(name)
    return dict(pairs)


def _refuse_constant(name):
    raise ValueError("not JSON: " + name)


def _depth(value):
    if isinstance(value, dict):
        return 1 + max((_depth(v) for v in value.values()), default=0)
    if isinstance(value, list):
        return 1 + max((_depth(v) for v in value), default=0)
    return 0


def parse_record(text: bytes):
    """The system's strict reading: UTF-8, one JSON value, no duplicate keys, nesting at most 128."""
    try:
        value = json.loads(text.decode("utf-8"), object_pairs_hook=_no_duplicates, parse_constant=_refuse_constant)
    except (UnicodeDecodeError, ValueError, RecursionError):
        raise Refused(FORMAT_INVALID)
    if _depth(value) > 128:
        raise Refused(FORMAT_INVALID)
    return value


def open_text(key: bytes, label: str, payload: bytes) -> bytes:
    if len(payload) < 28:
        raise Refused(DAMAGED)
    try:
        return AESGCM(key).decrypt(payload[:12], payload[12:], label.encode("utf-8"))
    except InvalidTag:
        raise Refused(LOCKED)


def open_record(key: bytes, label: str, payload: bytes):
    return parse_record(open_text(key, label, payload))


def vectors():
    key = bytes(range(32))
    other_key = bytes([0xA5]) * 32

    def nonce(i):
        return bytes([i]) * 12

    out = []

    def ok_case(name, label, value, i):
        sealed = seal(key, label, value, nonce(i))
        request = {"key": b64u(key), "label": label, "sealed": b64u(sealed)}
        out.append(vector("record-open " + name, "record-open", request, ok={"record": value}))

    def error_case(name, label, payload, error, use_key=key):
        request = {"key": b64u(use_key), "label": label, "sealed": b64u(payload)}
        out.append(vector("record-open " + name, "record-open", request, error=error))

    ok_case("room record", room_label("r1"), {"name": "房间", "members": ["a", "b"], "expiresAt": 0}, 1)
    ok_case("message record", message_label("r1", "alice:m1"),
            {"text": "hi\u0001\"/", "n": -3, "f": 1.5, "nested": {"b": [True, False, None]}}, 2)
    ok_case("attachment image", media_label("r1", "m1", 0), {"name": "a.png", "data": "iVBORw0KGgo="}, 3)
    ok_case("sticker image", media_label("r1", "m1", -1), {"pack": "p", "data": "R0lGOD=="}, 4)
    ok_case("vault text", vault_label("policy"), "just a text", 5)
    ok_case("vault null", vault_label("empty"), None, 6)
    ok_case("vault array", vault_label("list"), [1, 2, 3], 7)

    room_payload = seal(key, room_label("r1"), {"n": 1}, nonce(8))
    message_payload = seal(key, message_label("r1", "m1"), {"t": 1}, nonce(9))
    image_payload = seal(key, media_label("r1", "m1", 0), {"data": "AA=="}, nonce(10))
    error_case("room payload under another room", room_label("r2"), room_payload, LOCKED)
    error_case("message payload under another message", message_label("r1", "m2"), message_payload, LOCKED)
    error_case("message payload under another room", message_label("r2", "m1"), message_payload, LOCKED)
    error_case("image payload under another slot", media_label("r1", "m1", 1), image_payload, LOCKED)
    error_case("image payload as sticker", media_label("r1", "m1", -1), image_payload, LOCKED)
    error_case("room payload as message", message_label("r1", "m1"), room_payload, LOCKED)
    error_case("another key", room_label("r1"), room_payload, LOCKED, use_key=other_key)
    flipped = bytearray(room_payload)
    flipped[15] ^= 0x01
    error_case("altered ciphertext", room_label("r1"), bytes(flipped), LOCKED)
    error_case("27 bytes", room_label("r1"), room_payload[:27], DAMAGED)
    error_case("empty payload", room_label("r1"), b"", DAMAGED)
    error_case("28 bytes that are no seal", room_label("r1"), bytes(28), LOCKED)
    error_case("valid seal of the empty text", vault_label("x"), seal_text(key, vault_label("x"), b"", nonce(11)),
               FORMAT_INVALID)
    error_case("plaintext not JSON", vault_label("x"), seal_text(key, vault_label("x"), b"{\"a\":", nonce(12)),
               FORMAT_INVALID)
    error_case("plaintext with a duplicate key", vault_label("x"),
               seal_text(key, vault_label("x"), b"{\"a\":1,\"a\":2}", nonce(13)), FORMAT_INVALID)
    error_case("plaintext not UTF-8", vault_label("x"), seal_text(key, vault_label("x"), b"\"\xff\"", nonce(14)),
               FORMAT_INVALID)
    return out


def _open_command(request):
    key = unb64u(request["key"])
    try:
        text = open_text(key, request["label"], unb64u(request["sealed"]))
        return {"ok": {"text": text.decode("utf-8"), "record": parse_record(text)}}
    except Refused as refused:
        return {"error": str(refused)}


def _dump_command(request):
    key = unb64u(request["key"])
    db = sqlite3.connect(request["db"])

    def text_of(label, payload):
        return open_text(key, label, bytes(payload)).decode("utf-8")

    out = {"pragmas": {"journal_mode": db.execute("PRAGMA journal_mode").fetchone()[0]}}
    out["rooms"] = [{"id": room, "text": text_of(room_label(room), payload)}
                    for room, payload in db.execute("SELECT id, payload FROM rooms ORDER BY id")]
    out["messages"] = [{"room": room, "id": mid, "arrival": arrival, "text": text_of(message_label(room, mid), payload)}
                       for room, mid, arrival, payload in
                       db.execute("SELECT room, id, arrival, payload FROM messages ORDER BY arrival")]
    out["media"] = [{"room": room, "message": mid, "slot": slot, "text": text_of(media_label(room, mid, slot), payload)}
                    for room, mid, slot, payload in
                    db.execute("SELECT room, message, slot, payload FROM media ORDER BY room, message, slot")]
    out["vault"] = [{"id": name, "text": text_of(vault_label(name), payload)}
                    for name, payload in db.execute("SELECT id, payload FROM vault ORDER BY id")]
    db.close()
    return out


def main():
    operations = {"open": _open_command, "dump": _dump_command}
    if len(sys.argv) != 2 or sys.argv[1] not in operations:
        sys.stderr.write("usage: record_store.py open|dump < request.json\n")
        sys.exit(2)
    request = json.loads(sys.stdin.read())
    sys.stdout.write(compact(operations[sys.argv[1]](request)) + "\n")


if __name__ == "__main__":
    main()
