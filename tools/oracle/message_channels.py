#!/usr/bin/env python3
"""The message channels' check of an outgoing message, written from the rules alone: the payload the front end
composed comes back as a copy whose `quote` is null, or, when its `replyTo` is a text naming a stored message,
the quote of that message ({messageId, from, alias, kind, mediaIndex, text}, in this order)."""
import copy

from common import vector

PNG = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg=="
STICKER = {"v": 1, "name": "smile", "mime": "image/png", "width": 1, "height": 1, "data": PNG}


def value_or_none(record, key):
    return record.get(key) if isinstance(record, dict) else None


def quote(reply_to, quoted):
    attachments = quoted.get("attachments")
    sticker = quoted.get("sticker") is not None
    image = sticker or (isinstance(attachments, list) and len(attachments) > 0)
    return {
        "messageId": reply_to,
        "from": quoted.get("from"),
        "alias": value_or_none(quoted.get("profile"), "alias"),
        "kind": "image" if image else "text",
        "mediaIndex": -1 if sticker else 0,
        "text": quoted.get("text"),
    }


def outgoing(payload, quoted):
    """(ok, error) of one outgoing payload, `quoted` the stored record `replyTo` names or None."""
    if not isinstance(payload, dict):
        return None, "消息内容无效"
    message = copy.deepcopy(payload)
    message["quote"] = None
    reply_to = payload.get("replyTo")
    if not isinstance(reply_to, str):
        return message, None
    if quoted is None:
        return None, "引用消息已不可用"
    if quoted.get("withdrawn") is True:
        return None, "引用消息已撤回"
    message["quote"] = quote(reply_to, quoted)
    return message, None


def cases():
    text_message = {"id": "quoted-text-01", "from": "alice-member-0001", "text": "原文",
                    "profile": {"alias": "阿明", "avatarIndex": 2}}
    image_message = {"id": "quoted-image-01", "from": "bob-member-000002", "text": "看",
                     "attachments": [{"type": "image/png", "lazy": True}]}
    sticker_message = {"id": "quoted-sticker1", "from": "bob-member-000002", "sticker": STICKER,
                       "attachments": [{"type": "image/png"}]}
    reply = {"text": "回复", "replyTo": None, "mentions": ["alice-member-0001"]}

    def replying(to):
        payload = copy.deepcopy(reply)
        payload["replyTo"] = to
        return payload

    return [
        ("a text payload", "hello", None),
        ("a list payload", [1, 2], None),
        ("null payload", None, None),
        ("no replyTo", {"text": "hi"}, None),
        ("replyTo null", reply, None),
        ("replyTo a number", replying(3), text_message),
        ("replyTo an object", replying({"id": "quoted-text-01"}), text_message),
        ("a quote already set is replaced", dict(replying(3), quote={"messageId": "x"}), None),
        ("an unknown message", replying("no-such-message"), None),
        ("a withdrawn message", replying("quoted-gone-001"),
         {"id": "quoted-gone-001", "from": "alice-member-0001", "withdrawn": True}),
        ("withdrawn not true", replying("quoted-text-01"), dict(text_message, withdrawn=1)),
        ("a text message", replying("quoted-text-01"), text_message),
        ("an image message", replying("quoted-image-01"), image_message),
        ("a sticker message with attachments", replying("quoted-sticker1"), sticker_message),
        ("an empty attachment list", replying("quoted-text-02"),
         {"id": "quoted-text-02", "from": "alice-member-0001", "attachments": []}),
        ("a null sticker", replying("quoted-text-03"),
         {"id": "quoted-text-03", "from": 7, "sticker": None, "text": 5, "profile": "Alice"}),
        ("a profile without alias", replying("quoted-text-04"),
         {"id": "quoted-text-04", "profile": {"avatarIndex": 1}, "attachments": {"0": 1}}),
        ("the payload's other keys go on unchanged", dict(replying("quoted-text-01"), attachments=[{"data": PNG}],
                                                          sticker=None, extra={"a": [1, 2.5]}), text_message),
    ]


def vectors():
    out = []
    for name, payload, quoted in cases():
        ok, error = outgoing(payload, quoted)
        out.append(vector(name, "outgoing-quote", {"payload": payload, "quoted": quoted}, ok=ok, error=error))
    return out
