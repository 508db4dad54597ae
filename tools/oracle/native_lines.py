"""Oracle for the native services helper's lines, written from the line rules alone: the request line the client
writes, what the reader makes of one line of the helper's output, the checks of an "http" reply and the wait
of a request."""
import base64
import json

from common import compact, vector

LIMIT = 25_165_824  # request text before its line feed; reply line with its line feed
USER_WAITS = {"choose-images", "legacy-password", "notify", "notification-test", "local-authenticate"}


def is_int(value) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


def request_line(rid: str, command: str, payload):
    if command == "http" and isinstance(payload, dict):
        payload = dict(payload)
        payload["requestId"] = rid
    line = compact({"id": rid, "command": command, "payload": payload})
    if len(line.encode("utf-8")) > LIMIT:
        return None, "原生请求过大"
    return line, None


def strict_object_pairs(pairs):
    keys = [k for k, _ in pairs]
    if len(keys) != len(set(keys)):
        raise ValueError("duplicate key")
    return dict(pairs)


def refuse_constant(name):
    raise ValueError(name)


def read_line(raw: bytes):
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError:
        return {"kind": "stop"}
    if len(raw) + 1 > LIMIT:
        return {"kind": "skipped"}
    try:
        value = json.loads(text, object_pairs_hook=strict_object_pairs, parse_constant=refuse_constant)
    except ValueError:
        return {"kind": "skipped"}
    if not isinstance(value, dict):
        return {"kind": "skipped"}
    if "event" in value:
        out = {"kind": "event", "event": value["event"]}
        if "socketId" in value:
            out["socketId"] = value["socketId"]
        return out
    if not isinstance(value.get("id"), str):
        return {"kind": "skipped"}
    if isinstance(value.get("error"), str):
        return {"kind": "reply", "id": value["id"], "error": value["error"]}
    return {"kind": "reply", "id": value["id"], "value": value.get("value")}


def http_reply(value, max_bytes: int):
    status = value.get("status") if isinstance(value, dict) else None
    if not is_int(status) or not 100 <= status <= 599:
        return None, "网络响应状态无效"
    body = value.get("body")
    if not isinstance(body, str) or len(body) > 4 * -(-max_bytes // 3):
        return None, "网络响应过大"
    try:
        decoded = base64.b64decode(body, validate=True)
    except ValueError:
        return None, "网络响应格式无效"
    if base64.b64encode(decoded).decode("ascii") != body:
        return None, "网络响应格式无效"
    if len(decoded) > max_bytes:
        return None, "网络响应过大"
    return {"status": status, "body": body}, None


def wait_seconds(command: str, payload) -> int:
    if command == "http":
        timeout = payload.get("timeout") if isinstance(payload, dict) else None
        t = timeout if is_int(timeout) and timeout >= 0 else 10
        return 4 if t == 0 else min(t, 180) + 3
    return 180 if command in USER_WAITS else 15


def vectors():
    out = []
    rid = "AAAAAAAAAAAAAAAAAAAAAAAA"
    for name, command, payload in [
        ("http gets its request id", "http", {"url": "https://h/", "method": "GET", "body": None}),
        ("http keeps the place of a given request id", "http", {"requestId": "x", "timeout": 3}),
        ("other commands unchanged", "notify", {"room": "r", "messageId": "m"}),
        ("texts as UTF-8, slash raw", "clipboard-write-text", {"text": "房间 / \u007f\n\t\"\\"}),
        ("a payload that is not an object", "http", [1, 2]),
    ]:
        line, error = request_line(rid, command, payload)
        out.append(vector(name, "native-request-line", {"id": rid, "command": command, "payload": payload},
                          ok=line, error=error))

    for name, raw in [
        ("error text wins over value", b'{"id":"a","error":"bad","value":1}'),
        ("error not text: the value", b'{"id":"a","error":7,"value":"x"}'),
        ("missing value is null", b'{"id":"a"}'),
        ("event wins over id", b'{"event":"system-wake","id":"a"}'),
        ("socket event", b'{"event":"socket-message","socketId":"s","data":"d"}'),
        ("array skipped", b"[]"),
        ("not JSON skipped", b"hello"),
        ("id not text skipped", b'{"id":5,"value":1}'),
        ("duplicate key skipped", b'{"id":"a","id":"b"}'),
        ("not UTF-8 stops", b'{"id":"\xff"}'),
        ("trailing content skipped", b'{"id":"a"} x'),
    ]:
        out.append(vector(name, "native-reply-read", {"bytes": base64.b64encode(raw).decode("ascii")},
                          ok=read_line(raw)))

    ten = base64.b64encode(b"x" * 10).decode("ascii")
    for name, value, max_bytes in [
        ("status 99", {"status": 99, "body": ""}, 10),
        ("status 600", {"status": 600, "body": ""}, 10),
        ("status 404 answered", {"status": 404, "body": "bm8="}, 10),
        ("status as float", {"status": 200.0, "body": ""}, 10),
        ("ten bytes in sixteen characters", {"status": 200, "body": ten}, 10),
        ("eleven bytes", {"status": 200, "body": base64.b64encode(b"x" * 11).decode("ascii")}, 10),
        ("twelve bytes", {"status": 200, "body": base64.b64encode(b"x" * 12).decode("ascii")}, 10),
        ("twenty characters", {"status": 200, "body": "A" * 20}, 10),
        ("no body", {"status": 200}, 10),
        ("padding not canonical", {"status": 200, "body": "bm9="}, 10),
        ("padding missing", {"status": 200, "body": "bm8"}, 10),
    ]:
        ok, error = http_reply(value, max_bytes)
        out.append(vector(name, "native-http-reply", {"value": value, "maxBytes": max_bytes}, ok=ok, error=error))

    for name, command, payload in [
        ("http timeout 0", "http", {"timeout": 0}),
        ("http timeout 5", "http", {"timeout": 5}),
        ("http timeout 500", "http", {"timeout": 500}),
        ("http timeout missing", "http", {}),
        ("http timeout negative", "http", {"timeout": -1}),
        ("http timeout fractional", "http", {"timeout": 1.5}),
        ("notify", "notify", {}),
        ("notification-status", "notification-status", {}),
    ]:
        out.append(vector(name, "native-wait", {"command": command, "payload": payload},
                          ok=wait_seconds(command, payload)))
    return out
