"""Oracle for the shell's pure rules, written from the rules alone: the restored window size and the size file,
the side panel's steps, the tray's texts and icon pixels (pictures encoded here from known pixels), the
activation retry rule and the main window's navigation filter."""
import base64
import math
import re
import struct
import zlib

from common import vector

DEFAULT = (960.0, 640.0)
MIN_W, MIN_H = 460.0, 480.0


def half_away(x):
    return math.floor(x + 0.5) if x >= 0 else -math.floor(-x + 0.5)


def finite_positive(x):
    return isinstance(x, (int, float)) and not isinstance(x, bool) and math.isfinite(x) and x > 0


def parse_geometry(text):
    import json
    try:
        value = json.loads(text, parse_constant=lambda c: float(c.replace("Infinity", "inf")))
    except ValueError:
        return None
    number = lambda v: isinstance(v, (int, float)) and not isinstance(v, bool)
    if isinstance(value, dict) and "width" in value and "height" in value:
        w, h = value["width"], value["height"]
    elif isinstance(value, list) and len(value) == 2:
        w, h = value
    else:
        return None
    return (float(w), float(h)) if number(w) and number(h) else None


def restore(file, monitor):
    size = parse_geometry(file) if file is not None else None
    w, h = size if size else DEFAULT
    if not finite_positive(w) or not finite_positive(h):
        w, h = DEFAULT
    if monitor is None:
        bw, bh = 1920.0, 1080.0
    else:
        bw = max(monitor["width"] / monitor["scale"], MIN_W)
        bh = max(monitor["height"] / monitor["scale"], MIN_H)
    return {"width": float(min(max(half_away(w), MIN_W), bw)), "height": float(min(max(half_away(h), MIN_H), bh))}


def file_text(w, h):
    return '{"width":' + repr(float(w)) + ',"height":' + repr(float(h)) + "}"


def panel(active, sw, sx, tw, tx):
    return {"active": active, "startWidth": float(sw), "startX": float(sx), "targetWidth": float(tw),
            "targetX": float(tx)}


def side_panel(request):
    p = request["panel"]
    step = request["step"]
    if step == "progress":
        progress = float(request["progress"]) if not isinstance(request["progress"], str) else float("nan")
        if not math.isfinite(progress) or progress < 0 or progress > 1:
            return None, "Invalid animation progress"
        if not p["active"]:
            return {"answer": None, "panel": p}, None
        frame = {"width": p["startWidth"] + progress * (p["targetWidth"] - p["startWidth"]),
                 "x": p["startX"] + progress * (p["targetX"] - p["startX"])}
        after = dict(p)
        if progress == 0 and request["restoring"]:
            after["active"] = False
        return {"answer": None, "panel": after, "frame": frame}, None
    window, monitor = request["window"], request["monitor"]
    w, x = float(window["width"]), float(window["x"])
    if step == "prepare":
        extra = request["extra"]
        extra = float("nan") if isinstance(extra, str) else float(extra)
        if not math.isfinite(extra) or extra < 1 or extra > 470:
            return None, "Invalid panel width"
        if window["fullscreen"] or window["maximized"]:
            return {"answer": 0, "panel": p}, None
        if monitor is None:
            return None, "No monitor"
        mx, mw = float(monitor["x"]), float(monitor["width"])
        tw = min(w + extra, mw)
        tx = max(mx, min(x, mx + mw - tw))
        return {"answer": tw - w, "panel": panel(True, w, x, tw, tx)}, None
    if not p["active"]:
        return {"answer": 0, "panel": p}, None
    if window["fullscreen"] or window["maximized"] or abs(w - p["targetWidth"]) > 2:
        return {"answer": 0, "panel": dict(p, active=False)}, None
    if monitor is None:
        return None, "No monitor"
    mx, mw = float(monitor["x"]), float(monitor["width"])
    rw = min(p["startWidth"], mw)
    if abs(x - p["targetX"]) <= 2:
        start, back = p["targetX"], p["startX"]
    else:
        start, back = x, x
    rx = min(max(back, mx), max(mx, mx + mw - rw))
    return {"answer": p["targetWidth"] - rw, "panel": panel(True, rw, rx, p["targetWidth"], start)}, None


def tray_text(unread):
    count = None if unread == 0 else (str(unread) if unread < 100 else "99+")
    tooltip = "Ro Kalmet · 点击打开" if unread == 0 else f"Ro Kalmet · {unread} 条未读消息，点击打开"
    return {"title": count, "tooltip": tooltip, "badge": count}


def png(width, height, depth, color, rows, palette=b"", trns=b""):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    raw = b"".join(b"\x00" + row for row in rows)
    out = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, color, 0, 0, 0))
    if palette:
        out += chunk(b"PLTE", palette)
    if trns:
        out += chunk(b"tRNS", trns)
    return out + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")


def icon_vectors():
    # Each picture is 2 x 1; the expected RGBA follows from the pixel values written.
    cases = [
        ("RGBA", png(2, 1, 8, 6, [bytes([1, 2, 3, 4, 5, 6, 7, 8])]), [1, 2, 3, 4, 5, 6, 7, 8]),
        ("RGB", png(2, 1, 8, 2, [bytes([1, 2, 3, 4, 5, 6])]), [1, 2, 3, 255, 4, 5, 6, 255]),
        ("gray", png(2, 1, 8, 0, [bytes([9, 200])]), [9, 9, 9, 255, 200, 200, 200, 255]),
        ("gray with alpha", png(2, 1, 8, 4, [bytes([9, 10, 200, 0])]), [9, 9, 9, 10, 200, 200, 200, 0]),
        ("gray 1 bit", png(2, 1, 1, 0, [bytes([0b1000_0000])]), [255, 255, 255, 255, 0, 0, 0, 255]),
        ("palette with transparency", png(2, 1, 8, 3, [bytes([1, 0])], bytes([10, 20, 30, 40, 50, 60]), bytes([7])),
         [40, 50, 60, 255, 10, 20, 30, 7]),
        ("16-bit gray", png(2, 1, 16, 0, [bytes([0xab, 0xcd, 0x00, 0xff])]), [0xab, 0xab, 0xab, 255, 0, 0, 0, 255]),
    ]
    out = []
    for name, data, pixels in cases:
        out.append(vector(f"tray icon: {name}", "tray-icon-rgba", {"png": base64.b64encode(data).decode()},
                          ok={"width": 2, "height": 1, "rgba": base64.b64encode(bytes(pixels)).decode()}))
    return out


def activation(attempt, now, in_flight):
    return (now["pid"] == attempt["pid"] and now["counter"] == attempt["counter"] and not now["active"]
            and attempt["pid"] >= 1 and now["atMs"] - attempt["atMs"] <= 1000 and not in_flight)


def is_app_url(url):
    match = re.match(r"^([A-Za-z][A-Za-z0-9+.\-]*):", url)
    return bool(match) and match.group(1).lower() in ("morvel-app", "asset")


def vectors():
    out = []
    big = {"width": 1920, "height": 1080, "scale": 1}
    for name, file, monitor in [
        ("too small", '{"width":300,"height":200}', big),
        ("too large", '{"width":5000,"height":5000}', {"width": 1440, "height": 900, "scale": 1}),
        ("halves away from zero", '{"width":1000.4,"height":700.5}', big),
        ("negative", '{"width":-1,"height":700}', big),
        ("zero", '{"width":0,"height":700}', big),
        ("infinite", '{"width":1e999,"height":700}', big),
        ("missing", '{"width":800}', big),
        ("not JSON", "width 800", big),
        ("no file", None, big),
        ("array", "[800, 600]", big),
        ("no monitor", '{"width":3000,"height":2000}', None),
        ("tiny monitor", '{"width":3000,"height":2000}', {"width": 400, "height": 300, "scale": 1}),
        ("scale 2", '{"width":3000,"height":2000}', {"width": 2880, "height": 1800, "scale": 2}),
    ]:
        out.append(vector(f"window restore: {name}", "window-geometry-restore", {"file": file, "monitor": monitor},
                          ok=restore(file, monitor)))
    for w, h in [(960, 640), (1000, 701), (1440.0, 900.0)]:
        out.append(vector(f"window file: {w} x {h}", "window-state-file", {"width": w, "height": h},
                          ok=file_text(w, h)))
    idle = panel(False, 0, 0, 0, 0)
    opened = panel(True, 800, 100, 1000, 0)
    win = lambda w, x, fs=False, mx=False: {"width": w, "x": x, "fullscreen": fs, "maximized": mx}
    thousand = {"x": 0, "width": 1000}
    requests = [
        ("prepare 0.5", {"step": "prepare", "extra": 0.5, "panel": idle, "window": win(800, 100), "monitor": thousand}),
        ("prepare 471", {"step": "prepare", "extra": 471, "panel": idle, "window": win(800, 100), "monitor": thousand}),
        ("prepare NaN", {"step": "prepare", "extra": "NaN", "panel": idle, "window": win(800, 100), "monitor": thousand}),
        ("prepare 1", {"step": "prepare", "extra": 1, "panel": idle, "window": win(600, 100), "monitor": thousand}),
        ("prepare 470", {"step": "prepare", "extra": 470, "panel": idle, "window": win(400, 100), "monitor": thousand}),
        ("prepare full screen", {"step": "prepare", "extra": 300, "panel": idle, "window": win(800, 100, True),
                                 "monitor": thousand}),
        ("prepare maximised", {"step": "prepare", "extra": 300, "panel": idle, "window": win(800, 100, False, True),
                               "monitor": thousand}),
        ("prepare limited by the monitor", {"step": "prepare", "extra": 300, "panel": idle, "window": win(800, 100),
                                            "monitor": thousand}),
        ("prepare keeps x", {"step": "prepare", "extra": 100, "panel": idle, "window": win(800, 300),
                             "monitor": {"x": 0, "width": 2000}}),
        ("prepare no monitor", {"step": "prepare", "extra": 100, "panel": idle, "window": win(800, 100),
                                "monitor": None}),
        ("restore inactive", {"step": "restore", "panel": idle, "window": win(1000, 0), "monitor": thousand}),
        ("restore after a manual resize", {"step": "restore", "panel": opened, "window": win(900, 0),
                                           "monitor": thousand}),
        ("restore unmoved", {"step": "restore", "panel": opened, "window": win(1001, 1), "monitor": thousand}),
        ("restore after a move", {"step": "restore", "panel": opened, "window": win(1000, 350), "monitor": thousand}),
        ("restore no monitor", {"step": "restore", "panel": opened, "window": win(1000, 0), "monitor": None}),
        ("progress 1.5", {"step": "progress", "progress": 1.5, "restoring": False, "panel": opened}),
        ("progress -0.1", {"step": "progress", "progress": -0.1, "restoring": False, "panel": opened}),
        ("progress NaN", {"step": "progress", "progress": "NaN", "restoring": False, "panel": opened}),
        ("progress inactive", {"step": "progress", "progress": 0.5, "restoring": False, "panel": idle}),
        ("progress half", {"step": "progress", "progress": 0.5, "restoring": False, "panel": opened}),
        ("progress 0 restoring", {"step": "progress", "progress": 0, "restoring": True, "panel": opened}),
    ]
    for name, request in requests:
        ok, error = side_panel(request)
        out.append(vector(f"side panel: {name}", "side-panel", request, ok=ok, error=error))
    for unread in (0, 1, 99, 100, 150):
        out.append(vector(f"tray text: {unread}", "tray-text", {"unread": unread}, ok=tray_text(unread)))
    out += icon_vectors()
    truncated = png(2, 1, 8, 6, [bytes(8)])[:30]
    out.append(vector("tray icon: truncated", "tray-icon-rgba", {"png": base64.b64encode(truncated).decode()},
                      error="Read Error: truncated PNG"))
    attempt = {"counter": 5, "pid": 4242, "atMs": 1000}
    for name, now, in_flight in [
        ("still another program frontmost", {"counter": 5, "pid": 4242, "active": False, "atMs": 1120}, False),
        ("a newer attempt", {"counter": 6, "pid": 4242, "active": False, "atMs": 1120}, False),
        ("active now", {"counter": 5, "pid": 4242, "active": True, "atMs": 1120}, False),
        ("1,001 ms later", {"counter": 5, "pid": 4242, "active": False, "atMs": 2001}, False),
        ("in flight", {"counter": 5, "pid": 4242, "active": False, "atMs": 1120}, True),
    ]:
        out.append(vector(f"activation: {name}", "activation-check",
                          {"attempt": attempt, "now": now, "inFlight": in_flight}, ok=activation(attempt, now, in_flight)))
    no_pid = {"counter": 5, "pid": 0, "atMs": 1000}
    now = {"counter": 5, "pid": 0, "active": False, "atMs": 1120}
    out.append(vector("activation: pid 0", "activation-check", {"attempt": no_pid, "now": now, "inFlight": False},
                      ok=activation(no_pid, now, False)))
    for url in ["morvel-app://localhost/index.html", "asset://x", "https://example.org", "http://localhost",
                "javascript:x", "data:text/html,x", "file:///etc/passwd"]:
        out.append(vector(f"navigation: {url}", "is-app-url", {"url": url}, ok=is_app_url(url)))
    return out
