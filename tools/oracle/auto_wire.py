"""Oracle for the automatic-channel frame: the checker's answers and the wrapper's MAC, from the written rules
(HMAC-SHA-256 from python3-cryptography)."""
import base64
import json

from cryptography.hazmat.primitives import hashes, hmac

from common import b64u, compact, vector

MAX_SEQ = 2 ** 53 - 1


def mac(key: bytes, first: str, second: str, frame) -> str:
    h = hmac.HMAC(key, hashes.SHA256())
    h.update(("Morvel-auto-stream|1|" + first + "|" + second + "|" + compact(frame)).encode("utf-8"))
    return b64u(h.finalize())


STREAM = b64u(bytes(range(16)))
DIGEST = b64u(bytes(range(32)))


def data(**changes):
    frame = {"v": 1, "kind": "data", "stream": STREAM, "seq": 1, "packet": {"t": "enc", "c": "Zm9v"}}
    return apply(frame, changes)


def ack(**changes):
    frame = {"v": 1, "kind": "ack", "stream": STREAM, "seq": 1, "route": "lan", "digest": DIGEST}
    return apply(frame, changes)


def apply(frame, changes):
    frame = dict(frame)
    for key, value in changes.items():
        if value is REMOVE:
            del frame[key]
        else:
            frame[key] = value
    return frame


REMOVE = object()


def sized_packet(size):
    packet = {"t": "enc", "body": ""}
    packet["body"] = "x" * (size - len(compact(packet).encode()))
    return packet


def vectors():
    out = []
    for name, frame, error in [
        ("data", data(), None),
        ("ack", ack(), None),
        ("ack internet", ack(route="internet"), None),
        ("kex packet", data(packet={"t": "kex"}), None),
        ("seq 2^53-1", data(seq=MAX_SEQ), None),
        ("seq 0", data(seq=0), "通道序号无效"),
        ("seq 2^53", data(seq=MAX_SEQ + 1), "通道序号无效"),
        ("float v", data(v=1.0), "通道序号无效"),
        ("float seq", data(seq=1.0), "通道序号无效"),
        ("not an object", [1], "通道格式无效"),
        ("stream 21 characters", data(stream=STREAM[:21]), "通道标识无效"),
        ("stream unused bits", data(stream=STREAM[:21] + "B"), "编码无效"),
        ("packet 245760 bytes", data(packet=sized_packet(245_760)), None),
        ("packet 245761 bytes", data(packet=sized_packet(245_761)), "通道消息无效"),
        ("packet holding auto", data(packet={"t": "enc", "auto": {}}), "通道消息无效"),
        ("packet of another type", data(packet={"t": "hello"}), "通道消息无效"),
        ("data extra key route", data(route="lan"), "通道消息无效"),
        ("ack without route", ack(route=REMOVE), "通道确认无效"),
        ("ack route in capitals", ack(route="LAN"), "通道确认无效"),
        ("ack digest number", ack(digest=5), "通道摘要无效"),
        ("ack digest padded", ack(digest=DIGEST + "="), "编码无效"),
        ("ack digest 16 bytes", ack(digest=STREAM), "通道确认无效"),
        ("kind in capitals", ack(kind="ACK"), "通道类型无效"),
        ("kind missing", data(kind=REMOVE), "通道类型无效"),
    ]:
        if error is None:
            out.append(vector("auto-frame-parse " + name, "auto-frame-parse", {"frame": frame}, ok=True))
        else:
            out.append(vector("auto-frame-parse " + name, "auto-frame-parse", {"frame": frame}, error=error))

    key = bytes(range(32))
    for name, first, second, frame in [
        ("data", "device-a", "device-b", data()),
        ("data swapped texts", "device-b", "device-a", data()),
        ("ack", "device-a", "device-b", ack(seq=MAX_SEQ)),
        ("non-ascii texts and packet", "甲", "乙", data(packet={"t": "enc", "note": "héllo 😀", "n": [1, -2, True]})),
        ("empty texts", "", "", ack()),
    ]:
        request = {"key": b64u(key), "first": first, "second": second, "frame": frame}
        out.append(vector("auto-frame-wrap " + name, "auto-frame-wrap", request,
                          ok={"t": "enc", "auto": frame, "mac": mac(key, first, second, frame)}))
    out.append(vector("auto-frame-wrap refuses seq 0", "auto-frame-wrap",
                      {"key": b64u(key), "first": "a", "second": "b", "frame": data(seq=0)}, error="通道序号无效"))
    return out
