"""Oracle for the primitive helpers: SHA-256, HMAC-SHA-256 and HKDF-SHA-256 from python3-cryptography."""
from cryptography.hazmat.primitives import hashes, hmac
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

from common import b64u, vector


def sha256(data: bytes) -> bytes:
    digest = hashes.Hash(hashes.SHA256())
    digest.update(data)
    return digest.finalize()


def hmac_sha256(key: bytes, data: bytes) -> bytes:
    mac = hmac.HMAC(key, hashes.SHA256())
    mac.update(data)
    return mac.finalize()


def hkdf_sha256(ikm: bytes, salt: bytes, info: bytes, length: int) -> bytes:
    if length == 0:
        return b""
    return HKDF(algorithm=hashes.SHA256(), length=length, salt=salt, info=info).derive(ikm)


def vectors():
    out = []
    for name, data in [("empty", b""), ("abc", b"abc"), ("block", bytes(range(64))), ("long", b"x" * 1000)]:
        out.append(vector("sha256 " + name, "sha256", {"data": b64u(data)}, ok=b64u(sha256(data))))
    for name, key, data in [
        ("short key", b"key", b"The quick brown fox"),
        ("block key", bytes(64), b"msg"),
        ("long key", bytes(range(100)), b"hashed first"),
        ("empty", b"", b""),
    ]:
        out.append(vector("hmac " + name, "hmac", {"key": b64u(key), "data": b64u(data)},
                          ok=b64u(hmac_sha256(key, data))))
    for name, ikm, salt, info, length in [
        ("label as salt", bytes(32), b"Morvel-room-v1", b"20260101", 32),
        ("two blocks", b"\x01" * 32, b"", b"info", 64),
        ("empty", b"ikm", b"salt", b"", 0),
        ("odd length", b"ikm", b"salt", b"ctx", 42),
    ]:
        request = {"ikm": b64u(ikm), "salt": b64u(salt), "info": b64u(info), "length": length}
        out.append(vector("hkdf " + name, "hkdf", request, ok=b64u(hkdf_sha256(ikm, salt, info, length))))
    # The longest info the implementation takes, and one byte more, which the tool refuses instead of
    # handing it on.
    longest = bytes(i % 251 for i in range(32768))
    request = {"ikm": b64u(b"ikm"), "salt": b64u(b"salt"), "info": b64u(longest), "length": 42}
    out.append(vector("hkdf longest info", "hkdf", request, ok=b64u(hkdf_sha256(b"ikm", b"salt", longest, 42))))
    request = {"ikm": b64u(b"ikm"), "salt": b64u(b"salt"), "info": b64u(longest + b"x"), "length": 42}
    out.append(vector("hkdf info too long", "hkdf", request, usage='"info" must be at most 32768 bytes'))
    return out
