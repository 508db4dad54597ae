#!/usr/bin/python3
"""Draws the publisher double's meme corpus: small faces in several image formats, their thumbnails and
memes.json, which the double's emoji service serves. Deterministic: the same Pillow makes the same bytes.

Usage: make_corpus.py [OUTPUT_DIR]   (default: the directory of this script)

memes.json lists one object per meme: "id", "ext", "image" and "thumbnail" (files relative to OUTPUT_DIR,
"thumbnail" null when the meme has none), "thumbnailToken" (16 hex digits of its thumbnail address),
"thumbnailHost" (present when the record names another host), "keywords", "descriptions" (as the service
sends them, non-texts included) and "note" (why the meme is special, for readers of the tests).
"""
import hashlib
import io
import json
import os
import sys

from PIL import Image, ImageDraw

MOODS = ["开心", "难过", "生气", "惊讶", "害羞", "犯困", "大笑", "哭泣", "得意", "无语", "点赞", "加油", "晚安",
         "早安", "谢谢", "再见", "疑问", "鼓掌", "比心", "吃瓜", "摸鱼", "干杯", "冷静", "委屈", "震惊", "拜托"]
FORMATS = ["png", "jpg", "jpeg", "jfif", "gif", "webp"]


def colour(n):
    return ((n * 67 + 90) % 256, (n * 139 + 40) % 256, (n * 29 + 160) % 256)


def face(n, size, frame=0):
    """A round face with eyes and a mouth that depend on n (and on the frame of an animation)."""
    image = Image.new("RGB", (size, size), (250, 250, 245))
    draw = ImageDraw.Draw(image)
    margin = size // 10
    draw.ellipse([margin, margin, size - margin, size - margin], fill=colour(n), outline=(40, 40, 40))
    eye = max(2, size // 12)
    shift = (frame * size) // 24
    for x in (size * 3 // 8, size * 5 // 8):
        draw.ellipse([x - eye + shift, size * 2 // 5 - eye, x + eye + shift, size * 2 // 5 + eye], fill=(20, 20, 20))
    top = size * 3 // 5
    if n % 3 == 0:
        draw.arc([size // 3, top - size // 8, size * 2 // 3, top + size // 8], 20, 160, fill=(20, 20, 20), width=2)
    elif n % 3 == 1:
        draw.line([size // 3, top, size * 2 // 3, top], fill=(20, 20, 20), width=2)
    else:
        draw.arc([size // 3, top, size * 2 // 3, top + size // 4], 200, 340, fill=(20, 20, 20), width=2)
    return image


def encode(image, ext, frames=None):
    out = io.BytesIO()
    if ext == "png":
        image.save(out, "PNG", optimize=False)
    elif ext in ("jpg", "jpeg", "jfif"):
        image.save(out, "JPEG", quality=85)
    elif ext == "webp":
        image.save(out, "WEBP", lossless=True)
    elif ext == "gif":
        first = frames[0].convert("P", palette=Image.ADAPTIVE, colors=32)
        rest = [f.convert("P", palette=Image.ADAPTIVE, colors=32) for f in frames[1:]]
        first.save(out, "GIF", save_all=True, append_images=rest, duration=200, loop=0)
    return out.getvalue()


def main():
    output = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    os.makedirs(os.path.join(output, "images"), exist_ok=True)
    os.makedirs(os.path.join(output, "thumbnails"), exist_ok=True)
    memes = []

    def add(n, ext, keywords, descriptions, note="", thumbnail="webp", mismatch=False, other_host=False):
        frames = [face(n, 96, f) for f in range(3)] if ext == "gif" else None
        data = encode(face(n, 96), ext, frames)
        # The one meme whose id is not its image's digest: the digest of something else.
        digest = hashlib.sha256(b"another picture" + data if mismatch else data).hexdigest()
        image_name = "images/%s.%s" % (digest, ext)
        with open(os.path.join(output, image_name), "wb") as f:
            f.write(data)
        record = {"id": digest, "ext": ext, "image": image_name, "thumbnail": None,
                  "thumbnailToken": hashlib.sha256(b"thumbnail" + digest.encode()).hexdigest()[:16]}
        if thumbnail is not None:
            small = face(n, 32)
            thumb = encode(small, "png") if thumbnail == "png" else encode(small, "webp")
            record["thumbnail"] = "thumbnails/%s.webp" % digest
            with open(os.path.join(output, record["thumbnail"]), "wb") as f:
                f.write(thumb)
        if other_host:
            record["thumbnailHost"] = "https://elsewhere.example.invalid"
        record["keywords"] = keywords
        record["descriptions"] = descriptions
        record["note"] = note
        memes.append(record)

    # 26 memes found by "表情": pages of 20 and 6.
    for n, mood in enumerate(MOODS):
        ext = FORMATS[n % len(FORMATS)]
        note = "a 3-frame gif" if ext == "gif" else ""
        add(n, ext, [mood, "表情"], ["一张%s的小脸" % mood], note)
    # Special memes; none of them mentions the common keyword.
    add(40, "png", ["校验"], ["图片与编号不符"], "its image does not hash to its id", mismatch=True)
    add(41, "png", ["远方"], ["缩略图在别处"], "its thumbnail names another host", other_host=True)
    long_keyword = "长" * 200
    many = ["多词"] + [long_keyword] + [7, None, {"k": 1}, True] + ["词%d" % i for i in range(19)]
    add(42, "png", many, ["很多关键词"], "25 keywords: a 200-character one and non-texts")
    add(43, "png", [], ["没有关键词的小脸"], "no keywords")
    add(44, "webp", ["无图"], ["没有缩略图"], "no thumbnail", thumbnail=None)
    add(45, "jpg", ["假缩略图"], ["缩略图其实是PNG"], "its thumbnail is a PNG file", thumbnail="png")
    add(46, "gif", ["动图"], ["会眨眼的小脸"], "a 3-frame gif")
    add(47, "jfif", ["老格式"], ["旧式扩展名"], "the jfif extension")

    with open(os.path.join(output, "memes.json"), "w", encoding="utf-8") as f:
        json.dump(memes, f, ensure_ascii=False, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
