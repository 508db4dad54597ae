"""Image attachments in transit, from the written rules: the fileId of image k of a message (the first 12
bytes of HMAC-SHA-256 under the room's authentication key over "media|" + message id + "|" + k, in URL-safe
base64 without padding) and the chunk payloads of an image (pieces of 98,304 bytes, the last one shorter)."""
import hashlib

import invite
from common import b64u, unb64u, vector

CHUNK = 98_304


def file_id(code: str, message_id: str, index: int) -> str:
    key = unb64u(invite.decode_room_code(code)["roomAuthKey"])
    mac = invite.hmac_sha256(key, f"media|{message_id}|{index}".encode("utf-8"))
    return b64u(mac[:12])


def chunks(message_id: str, fid: str, data: bytes) -> list:
    n = (len(data) + CHUNK - 1) // CHUNK
    return [{"t": "chunk", "messageId": message_id, "fileId": fid, "i": i, "n": n,
             "data": b64u(data[i * CHUNK:(i + 1) * CHUNK])} for i in range(n)]


def pattern(size: int, seed: int) -> bytes:
    out = bytearray()
    counter = 0
    while len(out) < size:
        out += hashlib.sha256(bytes([seed]) + counter.to_bytes(4, "big")).digest()
        counter += 1
    return bytes(out[:size])


def vectors():
    out = []
    room = invite.code(3, invite.rules(3))
    other = invite.code(3, invite.rules(3, secret=b64u(invite.SECRET2)))
    for name, code, message_id, index in [
        ("first image", room, "AAAAAAAAAAAAAAAAAAAAAA", 0),
        ("eighth image", room, "AAAAAAAAAAAAAAAAAAAAAA", 7),
        ("another message", room, "m-0001-message-id", 0),
        ("another room", other, "AAAAAAAAAAAAAAAAAAAAAA", 0),
        ("index 10 in decimal", room, "AAAAAAAAAAAAAAAAAAAAAA", 10),
    ]:
        request = {"code": code, "messageId": message_id, "index": index}
        out.append(vector(f"file id: {name}", "image-file-id", request, ok=file_id(code, message_id, index)))

    fid = file_id(room, "AAAAAAAAAAAAAAAAAAAAAA", 0)
    for name, size in [("one byte", 1), ("one byte over a chunk", CHUNK + 1)]:
        data = pattern(size, size % 251)
        request = {"messageId": "AAAAAAAAAAAAAAAAAAAAAA", "fileId": fid, "data": b64u(data)}
        out.append(vector(f"chunks: {name}", "image-chunks", request,
                          ok=chunks("AAAAAAAAAAAAAAAAAAAAAA", fid, data)))
    return out
