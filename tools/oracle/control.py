#!/usr/bin/env python3
"""Oracle for the control document, on python3-cryptography, written from the rules alone: the signed text
(label, one zero byte, the compact JSON array of the payload's values in byte order of their keys), the binding
(SHA-256 of the compact payload, members in received order) and the checks a copy must pass.

As a module: `vectors()` gives the deterministic morvel-core vectors of `control-verify`.
As a program: `control.py <command>` reads one JSON object on standard input and writes {"ok": value} or
{"error": text}. Commands:
  signed-text {"payload"}  -> lower-case hex of the signed bytes
  binding     {"payload"}  -> the binding
  sign        {"payload", "seed": hex of 32 bytes} -> the document text
"""
import hashlib
import json
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

from common import b64u, compact, vector

LABEL = b"Morvel-global-control-v1"
SEED = bytes(range(32))
OTHER_SEED = bytes(range(100, 132))
NOW = 1_800_000_000_000


def signed_text(payload: dict) -> bytes:
    values = [payload[key] for key in sorted(payload.keys(), key=lambda k: k.encode("utf-8"))]
    return LABEL + b"\x00" + compact(values).encode("utf-8")


def binding(payload: dict) -> str:
    return hashlib.sha256(compact(payload).encode("utf-8")).hexdigest()


def key_text(seed: bytes) -> str:
    public = Ed25519PrivateKey.from_private_bytes(seed).public_key()
    return b64u(public.public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo))


def signature(seed: bytes, payload: dict) -> bytes:
    return Ed25519PrivateKey.from_private_bytes(seed).sign(signed_text(payload))


def document(payload: dict, seed: bytes = SEED, **extra) -> str:
    doc = {"payload": payload, "signature": b64u(signature(seed, payload))}
    doc.update(extra)
    return compact(doc)


def base_payload(**changes) -> dict:
    payload = {"app": "morvel", "enabled": True, "issuedAt": NOW - 60_000, "minVersion": "0.19.21",
               "reason": "scheduled", "revision": 7, "v": 1}
    payload.update(changes)
    return payload


def ok(payload: dict) -> dict:
    return {"payload": payload, "binding": binding(payload)}


def vectors():
    key = key_text(SEED)
    out = []

    def case(name, text, answer=None, error=None, now=NOW, key_used=key):
        out.append(vector(name, "control-verify", {"document": text, "key": key_used, "now": now}, answer, error))

    plain = base_payload()
    case("valid without notice", document(plain), ok(plain))
    noticed = base_payload(notice="维护/升级\t稍后 \x01 \u007f \"quoted\" \\ back")
    case("valid with notice: slash, tab, control, DEL, quote, non-ASCII", document(noticed), ok(noticed))
    reordered = {k: plain[k] for k in ["v", "revision", "reason", "minVersion", "issuedAt", "enabled", "app"]}
    case("reordered members verify; their binding differs", document(reordered), ok(reordered))
    case("extra top-level member ignored", document(plain, comment="x"), ok(plain))
    case("issuedAt exactly 300000 ms ahead", document(base_payload(issuedAt=NOW + 300_000)),
         ok(base_payload(issuedAt=NOW + 300_000)))
    case("issuedAt 300001 ms ahead", document(base_payload(issuedAt=NOW + 300_001)), error="无效策略")
    case("extra payload key", document(base_payload(expiresAt=NOW)), error="无效策略")
    no_reason = base_payload()
    del no_reason["reason"]
    case("no reason", document(no_reason), error="无效策略")
    case("v as 1.0", compact({"payload": base_payload(), "signature": "x"}).replace('"v":1}', '"v":1.0}'),
         error="无效策略")
    case("v 2", document(base_payload(v=2)), error="无效策略")
    case("revision 0", document(base_payload(revision=0)), error="无效策略")
    case("revision negative", document(base_payload(revision=-3)), error="无效策略")
    case("issuedAt 0", document(base_payload(issuedAt=0)), error="无效策略")
    case("app other", document(base_payload(app="other")), error="无效策略")
    case("enabled not a boolean", document(base_payload(enabled=1)), error="无效策略")
    case("payload not an object", compact({"payload": [1], "signature": "x"}), error="无效策略")
    case("document not an object", "[]", error="无效策略")
    sig = b64u(signature(SEED, plain))
    case("padded signature", compact({"payload": plain, "signature": sig + "=="}), error="无效签名")
    standard = sig.replace("-", "+").replace("_", "/")
    if standard != sig:
        case("standard alphabet signature", compact({"payload": plain, "signature": standard}), error="无效签名")
    case("signature missing", compact({"payload": plain}), error="无效签名")
    case("signature of 63 bytes", compact({"payload": plain, "signature": b64u(signature(SEED, plain)[:63])}),
         error="无效签名")
    case("one changed value", compact({"payload": base_payload(revision=8), "signature": sig}), error="签名不匹配")
    case("signed by another key", document(plain, OTHER_SEED), error="签名不匹配")
    case("key of 43 bytes", document(plain), error="无效公钥", key_used=b64u(bytes(43)))
    case("key not base64url", document(plain), error="无效公钥", key_used="****")
    bad_point = bytes.fromhex("302a300506032b6570032100") + bytes([0xff] * 31 + [0x7f])
    case("key not a valid point", document(plain), error="无效公钥", key_used=b64u(bad_point))
    case("not JSON", "{", error="签名策略记录损坏")
    return out


def main():
    command = sys.argv[1] if len(sys.argv) > 1 else ""
    request = json.loads(sys.stdin.read())
    if command == "signed-text":
        print(json.dumps({"ok": signed_text(request["payload"]).hex()}))
    elif command == "binding":
        print(json.dumps({"ok": binding(request["payload"])}))
    elif command == "sign":
        print(json.dumps({"ok": document(request["payload"], bytes.fromhex(request["seed"]))}, ensure_ascii=False))
    else:
        print(json.dumps({"error": "unknown command"}))


if __name__ == "__main__":
    main()
