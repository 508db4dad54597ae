"""Oracle for the connection diagnostics view and the update skip, written from the rules alone: the view's
fourteen keys with their values without a room, the room's values over them, the status chain, the fingerprint
and generation digests; and the skip's two compare-and-set steps on the update phase."""
import hashlib

from common import vector

BUILD = "C++ · GTK 3 · WebKitGTK 4.1"


def status_without_room(gates):
    if gates["usable"]:
        return "等待加入"
    if gates["localPermitted"]:
        return "本地通信可用 · 公网正在恢复"
    if gates["versionAllowed"]:
        return "本机记录可用 · 正在恢复连接"
    return "通信已停用"


def view(version, session_id, gates, room):
    out = {"version": version, "build": BUILD, "mode": "尚未加入", "fingerprint": "—",
           "status": status_without_room(gates), "serviceConnected": False, "endpoint": "",
           "connectionMode": "等待连接", "transportCount": 0, "secureCount": 0, "errorCode": "",
           "canRetry": False, "attempts": [], "generation": ""}
    if room is None:
        return out
    extra = room["extra"] if isinstance(room["extra"], dict) else {}
    digest = hashlib.sha256(room["code"].encode("utf-8")).hexdigest()
    routes = extra.get("routes")
    through_relay = isinstance(routes, dict) and any(v == "internet" for v in routes.values())
    peers = extra.get("transportPeers")
    attempts = extra.get("relayAttempts")
    endpoint = extra.get("relayEndpoint")
    code = extra.get("relayErrorCode")
    out.update({
        "mode": extra.get("mode"),
        "fingerprint": "-".join(digest[i:i + 4] for i in range(0, 16, 4)),
        "status": room["status"],
        "serviceConnected": extra.get("relayConnected") is True,
        "endpoint": endpoint if isinstance(endpoint, str) else "",
        "connectionMode": "包含公网中转" if through_relay else ("本地连接" if room["secureCount"] > 0 else "等待连接"),
        "transportCount": len(peers) if isinstance(peers, list) else 0,
        "secureCount": room["secureCount"],
        "errorCode": code if isinstance(code, str) else "",
        "canRetry": gates["versionAllowed"],
        "attempts": attempts if isinstance(attempts, list) else [],
        "generation": hashlib.sha256(session_id.encode("utf-8")).hexdigest()[:24],
    })
    return out


def skip(phase):
    if phase == 1:
        return {"answer": True, "phase": 3, "woken": True}
    if phase == 0:
        return {"answer": True, "phase": 3, "woken": False}
    return {"answer": phase == 3, "phase": phase, "woken": False}


def gates(usable, local, allowed):
    return {"usable": usable, "localPermitted": local, "versionAllowed": allowed}


def vectors():
    out = []
    for combo in [(True, True, True), (False, True, True), (False, False, True), (False, False, False),
                  (True, False, False)]:
        g = gates(*combo)
        out.append(vector(f"diagnostics view without a room: gates {combo}", "diagnostics-view",
                          {"version": "0.3.69", "sessionId": "", "gates": g, "room": None},
                          ok=view("0.3.69", "", g, None)))
    rooms = [
        ("relay among the routes", {"mode": "internet", "relayConnected": True,
                                    "relayEndpoint": "wss://relay.example/ws",
                                    "routes": {"peer-a": "lan", "peer-b": "internet"},
                                    "transportPeers": ["peer-a", "peer-b"], "relayErrorCode": "RELAY_HTTP_503",
                                    "relayAttempts": [{"at": 1700000000000, "endpoint": "wss://r", "code": "x"}]},
         "已连接", 0),
        ("local only with secured members", {"mode": "lan", "routes": {"peer-a": "lan"}}, "连接中", 2),
        ("local only without secured members", {"mode": "lan", "routes": {"peer-a": "lan"}}, "连接中", 0),
        ("wrong kinds count as absent", {"relayConnected": "true", "relayEndpoint": 5, "transportPeers": {},
                                         "relayErrorCode": 7, "relayAttempts": "none", "routes": ["internet"]},
         "connecting", 1),
        ("no mode: null", {}, "connecting", 0),
    ]
    codes = ["HM5-AAAA-BBBB-CCCC", "房间码-测试", ""]
    for index, (name, extra, status, secure) in enumerate(rooms):
        room = {"code": codes[index % len(codes)], "extra": extra, "status": status, "secureCount": secure}
        for g in [gates(True, True, True), gates(False, False, False)]:
            out.append(vector(f"diagnostics view of a room: {name}, version allowed {g['versionAllowed']}",
                              "diagnostics-view",
                              {"version": "1.2.3", "sessionId": "session-Ωmega", "gates": g, "room": room},
                              ok=view("1.2.3", "session-Ωmega", g, room)))
    for phase in range(5):
        out.append(vector(f"skip update from phase {phase}", "skip-update", {"phase": phase}, ok=skip(phase)))
    return out
