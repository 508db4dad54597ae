"""Shared helpers of the test oracle: encodings and the compact JSON writer, written from the rules alone."""
import base64
import json


def b64u(data: bytes) -> str:
    """URL-safe base64 without padding."""
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def unb64u(text: str) -> bytes:
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def compact(value) -> str:
    """Compact JSON: no white space, keys in insertion order, non-ASCII as UTF-8."""
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


def vector(name, command, request, ok=None, error=None, usage=None):
    """One vector: `morvel-core <command>` given `request` must answer {"ok": ok} or {"error": error}, or refuse
    a request the tool cannot take with {"usage": usage}."""
    if usage is not None:
        return {"name": name, "command": command, "input": request, "answer": {"usage": usage}}
    answer = {"error": error} if error is not None else {"ok": ok}
    return {"name": name, "command": command, "input": request, "answer": answer}
