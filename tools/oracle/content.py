"""Oracle for the content rules: clean_text, quotes and mentions computed from the written rules, and image,
avatar and sticker fixtures built byte by byte with their answers read off the rules."""
import base64
import struct
import zlib

from common import vector

CONTROL = set(range(0x00, 0x20)) | set(range(0x7F, 0xA0))
WHITE_SPACE = (set(range(0x09, 0x0E)) | {0x20, 0x85, 0xA0, 0x1680} | set(range(0x2000, 0x200B))
               | {0x2028, 0x2029, 0x202F, 0x205F, 0x3000})


def clean_text(text: str, limit: int) -> str:
    kept = []
    for ch in text:
        if len(kept) == limit:
            break
        if ord(ch) not in CONTROL:
            kept.append(ch)
    while kept and ord(kept[0]) in WHITE_SPACE:
        kept.pop(0)
    while kept and ord(kept[-1]) in WHITE_SPACE:
        kept.pop()
    return "".join(kept)


ID_CHARS = set("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_")


def is_identifier(value, low, high) -> bool:
    return isinstance(value, str) and low <= len(value.encode()) <= high and all(c in ID_CHARS for c in value)


def is_integer(value) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


def normalize_quote(value):
    if not isinstance(value, dict):
        return None
    if not is_identifier(value.get("messageId"), 12, 64) or not is_identifier(value.get("from"), 8, 64):
        return None
    alias = value.get("alias")
    text = value.get("text")
    index = value.get("mediaIndex")
    return {
        "messageId": value["messageId"],
        "from": value["from"],
        "alias": (alias if isinstance(alias, str) else "")[:80],
        "text": (text if isinstance(text, str) else "")[:180],
        "kind": "image" if value.get("kind") == "image" else "text",
        "mediaIndex": index if is_integer(index) and -1 <= index <= 7 else 0,
        "withdrawn": value.get("withdrawn") is True,
    }


def normalize_mentions(text: str, value):
    encoded = text.encode("utf-16-le")
    units = [encoded[i] | (encoded[i + 1] << 8) for i in range(0, len(encoded), 2)]
    n = len(units)
    if not isinstance(value, list):
        return []
    candidates = []
    for entry in value[:32]:
        if not isinstance(entry, dict) or not is_identifier(entry.get("peerId"), 8, 64):
            continue
        start, length = entry.get("start"), entry.get("length")
        if not (is_integer(start) and start >= 0 and is_integer(length) and length >= 0):
            continue
        if start > n or not 2 <= length <= 96 or start + length > n:
            continue
        if units[start] != 0x40 or any(u < 0x20 for u in units[start:start + length]):
            continue
        candidates.append({"peerId": entry["peerId"], "start": start, "length": length})
    candidates.sort(key=lambda m: m["start"])  # Python's sort is stable
    accepted, end = [], 0
    for candidate in candidates:
        if candidate["start"] >= end:
            accepted.append(candidate)
            end = candidate["start"] + candidate["length"]
    return accepted


# ---- image fixtures ----

def chunk(kind: bytes, data: bytes) -> bytes:
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png(width, height, depth=8, colour=6, interlace=0, before=(), after=(), iend=True) -> bytes:
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[colour]
    row = 1 + (width * channels * depth + 7) // 8
    assert interlace == 0
    out = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, interlace))
    for kind, data in before:
        out += chunk(kind, data)
    deflater = zlib.compressobj(9)
    zero_row = bytes(row)
    data = b"".join(deflater.compress(zero_row) for _ in range(height)) + deflater.flush()
    out += chunk(b"IDAT", data)
    for kind, data in after:
        out += chunk(kind, data)
    if iend:
        out += chunk(b"IEND", b"")
    return out


def apng(frames) -> bytes:
    """A 4 x 4 RGBA animated PNG: the default image, then one frame per (width, height, left, top, data);
    data None is the zlib stream of an all-zero frame."""
    sequence = 0

    def fctl(width, height, left, top):
        nonlocal sequence
        sequence += 1
        return struct.pack(">IIIIIHHBB", sequence - 1, width, height, left, top, 1, 10, 0, 0)

    before = [(b"acTL", struct.pack(">II", len(frames) + 1, 0)), (b"fcTL", fctl(4, 4, 0, 0))]
    after = []
    for width, height, left, top, data in frames:
        after.append((b"fcTL", fctl(width, height, left, top)))
        if data is None:
            data = zlib.compress(bytes(1 + 4 * width) * height, 9)
        after.append((b"fdAT", struct.pack(">I", sequence) + data))
        sequence += 1
    return png(4, 4, before=before, after=after)


def gif(width, height, frames) -> bytes:
    out = b"GIF89a" + struct.pack("<HHBBB", width, height, 0, 0, 0)
    for left, top, w, h in frames:
        out += b"\x2c" + struct.pack("<HHHHB", left, top, w, h, 0) + b"\x02\x02\x4c\x01\x00"
    return out + b"\x3b"


def jpeg(*segments) -> bytes:
    return b"\xff\xd8" + b"".join(segments) + b"\xff\xda\x00\x04\x00\x00\xff\xd9"


def segment(marker, body: bytes) -> bytes:
    return bytes([0xFF, marker]) + struct.pack(">H", len(body) + 2) + body


def sof(marker, width, height) -> bytes:
    return segment(marker, struct.pack(">BHHB", 8, height, width, 1) + b"\x01\x11\x00")


def vp8x(width, height) -> bytes:
    body = b"\x00\x00\x00\x00" + (width - 1).to_bytes(3, "little") + (height - 1).to_bytes(3, "little")
    return b"RIFF" + struct.pack("<I", 22) + b"WEBP" + b"VP8X" + struct.pack("<I", 10) + body


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode("ascii")


def image_vectors():
    out = []

    def image(name, data, declared, answer, frame_limit=True, budget=104_857_600):
        request = {"data": b64(data), "type": declared, "frameLimit": frame_limit, "budget": budget}
        if isinstance(answer, str):
            out.append(vector("check-image " + name, "check-image", request, error=answer))
        else:
            kind, width, height = answer
            out.append(vector("check-image " + name, "check-image", request,
                              ok={"type": kind, "width": width, "height": height}))

    image("1x1 png", png(1, 1), "image/png", ("image/png", 1, 1))
    image("1x1 png declared jpeg", png(1, 1), "image/jpeg", "图片内容与格式不匹配")
    image("16-bit rgb png", png(3, 2, depth=16, colour=2), "image/png", ("image/png", 3, 2))
    image("palette png", png(2, 2, colour=3, before=[(b"PLTE", bytes(3))]), "image/png", ("image/png", 2, 2))
    image("png bomb 8192x2560 rgba16", png(8192, 2560, depth=16), "image/png", "图片展开过大")
    image("apng two frames", apng([(2, 2, 0, 0, None), (1, 1, 3, 3, None)]), "image/png", ("image/png", 4, 4))
    image("apng broken frame data", apng([(2, 2, 0, 0, b"\x78\x9c\xff\xff")]), "image/png", "PNG 内容无效")
    image("apng frame outside canvas", apng([(2, 2, 3, 0, None)]), "image/png", "PNG 内容无效")
    image("png header cut", png(1, 1)[:20], "image/png", "图片截断")
    image("png bit depth 3", png(1, 1, depth=3, colour=0), "image/png", "PNG 格式无效")
    image("empty", b"", "image/png", "单张图片需为 1 字节–12 MB")
    image("text", b"not an image at all", "image/png", "仅支持 PNG、JPG、WebP 或 GIF")
    image("gif one frame", gif(4, 4, [(0, 0, 4, 4)]), "image/gif", ("image/gif", 4, 4))
    image("gif 301 frames attachment", gif(4, 4, [(0, 0, 1, 1)] * 301), "image/gif", "GIF 动图过大或帧数过多")
    image("gif 301 frames sticker", gif(4, 4, [(0, 0, 1, 1)] * 301), "image/gif", ("image/gif", 4, 4),
          frame_limit=False, budget=16_777_216)
    image("gif byte after trailer", gif(4, 4, [(0, 0, 4, 4)]) + b"\x00", "image/gif", "GIF 内容无效")
    image("gif frame outside screen", gif(4, 4, [(1, 0, 4, 4)]), "image/gif", "GIF 动图过大或帧数过多")
    image("gif truncated sub-blocks", gif(4, 4, [(0, 0, 4, 4)])[:-3], "image/gif", "GIF 截断")
    image("jpeg c0 after appn", jpeg(segment(0xE0, bytes(14)), segment(0xE1, bytes(30)), sof(0xC0, 640, 480)),
          "image/jpeg", ("image/jpeg", 640, 480))
    image("jpeg c2", jpeg(sof(0xC2, 1024, 768)), "image/jpeg", ("image/jpeg", 1024, 768))
    image("jpeg c3 only", jpeg(sof(0xC3, 64, 64)), "image/jpeg", "JPG 格式无效")
    image("jpeg truncated length", b"\xff\xd8\xff\xff\xff\xe1\x00", "image/jpeg", "JPG 截断")
    image("webp vp8x 8192x2560", vp8x(8192, 2560), "image/webp", ("image/webp", 8192, 2560))
    image("webp vp8x 8192x2561", vp8x(8192, 2561), "image/webp", "图片尺寸过大")

    def avatar(name, value, error=None):
        request = {"image": value}
        if error:
            out.append(vector("check-avatar " + name, "check-avatar", request, error=error))
        else:
            out.append(vector("check-avatar " + name, "check-avatar", request, ok=value if value else ""))

    url = "data:image/png;base64,"
    avatar("null", None)
    avatar("empty", "")
    avatar("16x16 rgba", url + b64(png(16, 16)))
    avatar("number", 3, "头像无效")
    avatar("jpeg url", "data:image/jpeg;base64,AAAA", "头像必须是 PNG")
    avatar("unpadded", url + b64(png(2, 1)).rstrip("="), "头像编码无效")
    avatar("257 wide", url + b64(png(257, 1)), "头像尺寸不能超过256")
    avatar("text chunk", url + b64(png(1, 1, before=[(b"tEXt", b"a")])), "头像包含不支持的数据")
    avatar("late gamma", url + b64(png(1, 1, after=[(b"gAMA", b"\x00\x00\xb1\x8f")])), "头像包含不支持的数据")
    avatar("no iend", url + b64(png(1, 1, iend=False)), "头像不完整")
    avatar("16-bit", url + b64(png(1, 1, depth=16)), "头像需为非交错 RGB/RGBA PNG")

    def sticker(name, record, ok=None, error=None):
        out.append(vector("sticker " + name, "sticker", {"record": record}, ok=ok, error=error))

    sticker_png = png(8, 8)
    record = {"v": 1, "name": " 猫\t", "mime": "image/png", "width": 8, "height": 8, "data": b64(sticker_png)}
    sticker("png", record, ok={"v": 1, "name": "猫", "mime": "image/png", "width": 8, "height": 8,
                               "data": b64(sticker_png)})
    unnamed = {k: v for k, v in record.items() if k != "name"}
    sticker("unnamed", unnamed, ok={"v": 1, "name": "表情", "mime": "image/png", "width": 8, "height": 8,
                                    "data": b64(sticker_png)})
    sticker("width off by one", dict(record, width=9), error="表情尺寸无效")
    sticker("version 2", dict(record, v=2), error="表情版本无效")
    sticker("jpeg", dict(record, mime="image/jpeg", data=b64(jpeg(sof(0xC0, 8, 8)))), error="表情尺寸无效")
    return out


def vectors():
    out = []
    for name, text, limit in [
        ("leading spaces count", "  abc", 3),
        ("only controls", "\x00\x01\x1f\x7f\x85\x9f", 10),
        ("tab and newline removed", "a\tb\nc", 10),
        ("no-break space", "\u00a0a\u00a0b\u00a0", 10),
        ("emoji one character each", "\U0001F600\U0001F600\U0001F600x", 2),
        ("ideographic space", "\u3000名字\u3000", 10),
        ("other white space", "\u2028\u205f x \u202f\u1680", 10),
        ("zero width space is not white space", "\u200bx\u200b", 10),
        ("cut then trimmed", "ab  cd", 3),
        ("controls do not count", "\x01\x02abc", 2),
    ]:
        out.append(vector("clean-text " + name, "clean-text", {"text": text, "limit": limit},
                          ok=clean_text(text, limit)))

    def m(peer, start, length):
        return {"peerId": peer, "start": start, "length": length}

    text = "hi @alice and @bob"
    forty_text = "@x " * 40
    for name, t, value in [
        ("valid pair", text, [m("peer_bob", 14, 4), m("peer-alice", 3, 6)]),
        ("span at the end", text, [m("peer_bob", 14, 4)]),
        ("one past the end", text, [m("peer_bob", 14, 5)]),
        ("not at an at sign", text, [m("peer_bob", 4, 5)]),
        ("emoji before", "\U0001F600@bob", [m("peer_bob", 2, 4), m("peer_one", 1, 4)]),
        ("same start", text, [m("peer_first", 3, 6), m("peer_second", 3, 2)]),
        ("inside an accepted span", "@@@@", [m("peer_one", 0, 3), m("peer_two", 2, 2)]),
        ("length 1 and 97", "@" + "a" * 100, [m("peer_one", 0, 1), m("peer_two", 0, 97)]),
        ("line break", "@ab\ncd", [m("peer_one", 0, 5)]),
        ("negative, fraction, text", text, [m("peer_bob", -1, 4), m("peer_bob", 14.0, 4), m("peer_bob", "14", 4)]),
        ("bad peer ids", text, [m("peer", 14, 4), m("peer.bob", 14, 4), {"start": 14, "length": 4}]),
        ("forty entries", forty_text, [m("peer_%d" % (1000 + i), 3 * i, 2) for i in range(40)]),
        ("not an array", text, {"peerId": "peer_bob"}),
    ]:
        out.append(vector("mentions " + name, "mentions", {"text": t, "mentions": value},
                          ok=normalize_mentions(t, value)))

    base = {"messageId": "msg_0123456789", "from": "member01"}
    for name, value in [
        ("bare", base),
        ("full", dict(base, alias="Ann", text="hi", kind="image", mediaIndex=-1, withdrawn=True, extra=1)),
        ("array", ["msg_0123456789", "member01"]),
        ("short message id", dict(base, messageId="msg_0123456")),
        ("from with a dot", dict(base, **{"from": "member.01"})),
        ("kind Image", dict(base, kind="Image")),
        ("media index 8", dict(base, mediaIndex=8)),
        ("media index fraction", dict(base, mediaIndex=2.5)),
        ("withdrawn as text", dict(base, withdrawn="true")),
        ("long alias and text", dict(base, alias="名" * 100, text="t\x01" * 100)),
    ]:
        out.append(vector("quote " + name, "quote", {"quote": value}, ok=normalize_quote(value)))
    return out + image_vectors()
