"""Oracle for the emoji panel's pure rules, computed from the written rules: the search path (page, trimmed
query, form encoding), a validated meme record, the name and type of an image answer, and the favourites after
a change. Memes are addressed on the built-in emoji service base of config/deployment.json; image bytes are
the double's drawn corpus (tools/publisher-sim/emoji)."""
import base64
import hashlib
import json
import pathlib

from common import vector
from content import WHITE_SPACE, clean_text

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent
BASE = json.loads((ROOT / "config" / "deployment.json").read_text(encoding="utf-8"))["emojiServiceBase"]
CORPUS = ROOT / "tools" / "publisher-sim" / "emoji"
EXTENSIONS = {"jpg": "image/jpeg", "jpeg": "image/jpeg", "jfif": "image/jpeg", "png": "image/png",
              "gif": "image/gif", "webp": "image/webp"}
HEX = set("0123456789abcdef")

PAGE_INVALID = "表情页码无效"
QUERY_LENGTH = "请输入1–80字关键词"
ID_INVALID = "表情编号无效"
URL_INVALID = "表情地址无效"
DIGEST_MISMATCH = "表情图片校验失败"
TYPE_MISMATCH = "图片内容与格式不匹配"
UNREADABLE = "表情收藏无法读取"
FULL = "最多收藏200张在线表情"


def form(text: str) -> str:
    out = []
    for byte in text.encode("utf-8"):
        c = chr(byte)
        if c == " ":
            out.append("+")
        elif c.isascii() and (c.isalnum() or c in "*-._"):
            out.append(c)
        else:
            out.append("%%%02X" % byte)
    return "".join(out)


def trim(text: str) -> str:
    chars = list(text)
    while chars and ord(chars[0]) in WHITE_SPACE:
        chars.pop(0)
    while chars and ord(chars[-1]) in WHITE_SPACE:
        chars.pop()
    return "".join(chars)


def search_path(query, page):
    if type(page) is not int or not 1 <= page <= 100:
        return None, PAGE_INVALID
    q = trim(query) if isinstance(query, str) else ""
    units = len(q.encode("utf-16-le")) // 2
    if not 1 <= units <= 80:
        return None, QUERY_LENGTH
    return "/api/search?q=%s&limit=20&page=%d" % (form(q), page), None


def is_id(value) -> bool:
    return isinstance(value, str) and len(value) == 64 and set(value) <= HEX


def text_list(value, key, count, length):
    out = []
    items = value.get(key) if isinstance(value, dict) else None
    if not isinstance(items, list):
        return out
    for item in items:
        if len(out) == count:
            break
        if isinstance(item, str):
            out.append(clean_text(item, length))
    return out


def meme_item(value):
    if not isinstance(value, dict) or not is_id(value.get("id")):
        return None, ID_INVALID
    mid = value["id"]
    url = value.get("url")
    prefix = BASE + "/images/" + mid + "."
    if not isinstance(url, str) or not url.startswith(prefix) or url[len(prefix):] not in EXTENSIONS:
        return None, URL_INVALID
    thumbnail = None
    given = value.get("thumbnail_url")
    thumbs = BASE + "/thumbnails/"
    if isinstance(given, str) and given.startswith(thumbs):
        rest = given[len(thumbs):]
        if len(rest) == 86 and set(rest[:16]) <= HEX and rest.endswith("/" + mid + ".webp"):
            thumbnail = given
    return {"id": mid, "url": url, "thumbnail_url": thumbnail,
            "keywords": text_list(value, "keywords", 20, 80),
            "descriptions": text_list(value, "descriptions", 10, 160)}, None


def meme(n, ext="png", **extra):
    mid = hashlib.sha256(str(n).encode()).hexdigest()
    record = {"id": mid, "url": BASE + "/images/" + mid + "." + ext}
    record.update(extra)
    return record


def vectors():
    out = []
    astral = "\U0001F600" * 41
    for name, query, page in [
        ("reserved bytes", "a b&c/中*~", 7),
        ("trimmed white space, kept bytes", "\u3000\tA-z._9 \u00a0", 1),
        ("80 CJK characters", "中" * 80, 100),
        ("40 astral characters", "\U0001F600" * 40, 2),
        ("41 astral characters", astral, 1),
        ("float page", "猫", 1.0),
        ("page 0", "猫", 0),
        ("page 101", "猫", 101),
        ("page as text", "猫", "1"),
        ("page true", "猫", True),
        ("page null, blank query", "  ", None),
        ("blank query", "  ", 1),
        ("query not a text", 5, 1),
        ("plus and percent", "1+1=2 100%", 3),
        ("zero width space is kept", "\u200b", 1),
    ]:
        path, error = search_path(query, page)
        out.append(vector("emoji-search-path " + name, "emoji-search-path", {"query": query, "page": page},
                          ok={"path": path} if path else None, error=error))

    token = "0123456789abcdef"
    m7 = meme(7)
    for name, value in [
        ("plain", meme(1, keywords=["猫", 3, None, "  狗  "], descriptions=["x\x01y"], extra="dropped")),
        ("jfif", meme(2, "jfif")),
        ("thumbnail kept", dict(m7, thumbnail_url=BASE + "/thumbnails/" + token + "/" + m7["id"] + ".webp")),
        ("thumbnail of another id", dict(m7, thumbnail_url=BASE + "/thumbnails/" + token + "/" + "0" * 64 + ".webp")),
        ("thumbnail elsewhere", dict(m7, thumbnail_url="https://elsewhere.example.invalid/thumbnails/" + token + "/"
                                     + m7["id"] + ".webp")),
        ("thumbnail with upper-case token", dict(m7, thumbnail_url=BASE + "/thumbnails/" + token.upper() + "/"
                                                 + m7["id"] + ".webp")),
        ("25 keywords and a long one", meme(3, keywords=["长" * 200] + ["k%d" % i for i in range(24)],
                                            descriptions=["d" * 170] * 12)),
        ("upper-case id", dict(meme(4), id=meme(4)["id"].upper())),
        ("short id", dict(meme(4), id="abc")),
        ("not an object", [1]),
        ("extension outside the table", meme(5, "bmp")),
        ("text after the extension", dict(meme(5), url=meme(5)["url"] + "?x")),
        ("another host", dict(meme(5), url=meme(5)["url"].replace(BASE, "https://elsewhere.example.invalid"))),
        ("url of another id", dict(meme(5), url=meme(6)["url"])),
    ]:
        item, error = meme_item(value)
        out.append(vector("meme-item " + name, "meme-item", {"value": value}, ok=item, error=error))

    corpus = json.loads((CORPUS / "memes.json").read_text(encoding="utf-8"))
    by_note = {}
    for entry in corpus:
        by_note.setdefault(entry["ext"], entry)
        if entry["note"]:
            by_note.setdefault(entry["note"], entry)

    def image_case(name, entry, url_ext=None, keywords=None):
        data = (CORPUS / entry["image"]).read_bytes()
        ext = url_ext or entry["ext"]
        item = {"id": entry["id"], "url": BASE + "/images/" + entry["id"] + "." + ext,
                "keywords": entry["keywords"] if keywords is None else keywords}
        request = {"item": item, "data": base64.b64encode(data).decode()}
        if hashlib.sha256(data).hexdigest() != entry["id"]:
            return vector("emoji-image-answer " + name, "emoji-image-answer", request, error=DIGEST_MISMATCH)
        if EXTENSIONS[ext] != EXTENSIONS[entry["ext"]]:
            return vector("emoji-image-answer " + name, "emoji-image-answer", request, error=TYPE_MISMATCH)
        first = meme_item(item)[0]["keywords"]
        stem = first[0] if first else "表情"
        return vector("emoji-image-answer " + name, "emoji-image-answer", request,
                      ok={"name": stem + "." + ext, "type": EXTENSIONS[ext]})

    for ext in ("png", "jpg", "jpeg", "jfif", "webp"):
        out.append(image_case(ext, by_note[ext]))
    out.append(image_case("3-frame gif", by_note["a 3-frame gif"]))
    out.append(image_case("no keywords", by_note["no keywords"]))
    out.append(image_case("empty first keyword", by_note["png"], keywords=["", "猫"]))
    out.append(image_case("non-text keywords first", by_note["png"], keywords=[7, "猫"]))
    out.append(image_case("image not hashing to its id", by_note["its image does not hash to its id"]))
    out.append(image_case("png bytes named jpg", by_note["png"], url_ext="jpg"))

    def apply(stored, item, favorite):
        parsed, error = meme_item(item)
        if error:
            return None, error
        if stored is None:
            stored = []
        if not isinstance(stored, list):
            return None, UNREADABLE
        kept = [e for e in stored if not (isinstance(e, dict) and e.get("id") == parsed["id"])]
        if favorite is True:
            if len(kept) >= 200:
                return None, FULL
            kept.append(parsed)
        return {"list": kept}, None

    listed = [meme_item(meme(n))[0] for n in range(3)]
    full = [meme_item(meme(n))[0] for n in range(200)]
    for name, stored, item, favorite in [
        ("first mark", None, meme(9), True),
        ("mark again moves to the end", listed, meme(0), True),
        ("unmark", listed, meme(1), False),
        ("unmark an absent item", listed, meme(9), False),
        ("favorite not a boolean only removes", listed, meme(2), "yes"),
        ("mark again at 200", full, meme(5), True),
        ("a 201st", full, meme(300), True),
        ("stored object", {"a": 1}, meme(1), True),
        ("other elements kept", [7, "x", {"id": meme(1)["id"]}], meme(1), False),
        ("bad item", listed, {"id": "x"}, True),
        ("bad item before a bad list", {"a": 1}, {"id": "x"}, True),
    ]:
        ok, error = apply(stored, item, favorite)
        out.append(vector("emoji-favorite-apply " + name, "emoji-favorite-apply",
                          {"stored": stored, "item": item, "favorite": favorite}, ok=ok, error=error))
    return out
