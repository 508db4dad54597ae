"""Oracle for the relay's messages, written from the rules alone: whether a welcome answers a join, and the
receipt verification of a relay's "sent" / "rejected" message against the send it answers."""
import hashlib
import string

from common import compact, vector

ID_CHARS = set(string.ascii_letters + string.digits + "-_")
OWN = "own-member-0000000001"
EXPIRY = 1_900_000_000_000


def is_int(value) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


def relay_id(value) -> bool:
    return isinstance(value, str) and 8 <= len(value.encode()) <= 128 and set(value) <= ID_CHARS


def welcome_ok(welcome, expiry, own) -> bool:
    if not isinstance(welcome, dict) or welcome.get("type") != "welcome":
        return False
    if not is_int(welcome.get("v")) or welcome["v"] != 1:
        return False
    if welcome.get("peerId") != own:
        return False
    if not is_int(welcome.get("expiresAt")) or welcome["expiresAt"] < 0 or welcome["expiresAt"] != expiry:
        return False
    peers = welcome.get("peers")
    if not isinstance(peers, list) or len(peers) > 63:
        return False
    for member in peers:
        if not isinstance(member, dict) or not relay_id(member.get("peerId")) or member["peerId"] == own:
            return False
        if not relay_id(member.get("connectionId")):
            return False
    return True


def sha(text: str) -> str:
    return hashlib.sha256(text.encode()).hexdigest()


def receipt_check(sent_text: str, message):
    sent = __import__("json").loads(sent_text)
    if (not isinstance(message, dict) or message.get("type") not in ("sent", "rejected")
            or not is_int(message.get("id")) or message["id"] < 0 or message["id"] != sent["id"]):
        return {"stage": "transport-received", "check": None}
    frame_digest = sha(sent_text)
    packet_digest = sha(compact(sent["packet"]))
    report = message.get("receipt")
    obj = isinstance(report, dict)

    def copy(key):
        return report.get(key) if obj else None

    verified = (obj and is_int(report.get("v")) and report["v"] == 1
                and report.get("frameDigest") == frame_digest and report.get("packetDigest") == packet_digest
                and is_int(report.get("receivedBytes")) and report["receivedBytes"] >= 0
                and report["receivedBytes"] == len(sent_text.encode())
                and is_int(report.get("receivedAt")) and report["receivedAt"] >= 0
                and report.get("action") in ("socket-send", "peer-unavailable", "send-failed"))
    check = {"v": 1, "verified": verified,
             "verification": "matching-server-report" if verified else "mismatch",
             "frameDigest": frame_digest, "packetDigest": packet_digest,
             "forwardedPacketMatches": obj and report.get("forwardedPacketDigest") == packet_digest,
             "serverFrameDigest": copy("frameDigest"), "serverPacketDigest": copy("packetDigest"),
             "receivedBytes": copy("receivedBytes"), "receivedAt": copy("receivedAt"), "action": copy("action")}
    if message["type"] == "rejected":
        stage = "server-rejected"
    else:
        stage = "server-confirmed" if verified else "server-reported"
    return {"stage": stage, "check": check}


def members(n):
    return [{"peerId": f"member-{1000 + i}", "connectionId": f"conn-{100000 + i}"} for i in range(n)]


def welcome(**changes):
    base = {"type": "welcome", "v": 1, "peerId": OWN, "expiresAt": EXPIRY, "peers": members(3),
            "connectionId": "conn-own-000001", "capabilities": ["mailbox-ready-v1"]}
    base.update(changes)
    return base


def vectors():
    out = []
    welcome_cases = [
        ("as sent", welcome()),
        ("empty peers", welcome(peers=[])),
        ("63 peers", welcome(peers=members(63))),
        ("64 peers", welcome(peers=members(64))),
        ("v 1.0", welcome(v=1.0)),
        ("v text", welcome(v="1")),
        ("v 2", welcome(v=2)),
        ("other expiry", welcome(expiresAt=EXPIRY + 1)),
        ("other peer", welcome(peerId=OWN + "x")),
        ("self among peers", welcome(peers=members(2) + [{"peerId": OWN, "connectionId": "conn-self-01"}])),
        ("member id of 7", welcome(peers=[{"peerId": "abcdefg", "connectionId": "conn-000001"}])),
        ("member id of 8", welcome(peers=[{"peerId": "abcdefgh", "connectionId": "conn-000001"}])),
        ("member id of 128", welcome(peers=[{"peerId": "a" * 128, "connectionId": "conn-000001"}])),
        ("member id of 129", welcome(peers=[{"peerId": "a" * 129, "connectionId": "conn-000001"}])),
        ("member id with a dot", welcome(peers=[{"peerId": "member.0001", "connectionId": "conn-000001"}])),
        ("connection id of 7", welcome(peers=[{"peerId": "member-0001", "connectionId": "conn-01"}])),
        ("not an object", ["welcome"]),
    ]
    for name, message in welcome_cases:
        out.append(vector(f"welcome: {name}", "relay-welcome-check",
                          {"welcome": message, "peer": OWN, "expiresAt": EXPIRY},
                          ok=welcome_ok(message, EXPIRY, OWN)))

    packet = {"t": "enc", "v": 1, "ct": "Y2lwaGVy", "iv": "aXY", "名": "值"}
    sent_text = compact({"type": "send", "id": 7, "to": "member-0001", "toConnection": "conn-000001",
                         "packet": packet})
    good = {"v": 1, "frameDigest": sha(sent_text), "packetDigest": sha(compact(packet)),
            "receivedBytes": len(sent_text.encode()), "receivedAt": 1_800_000_000_000, "action": "socket-send",
            "forwardedPacketDigest": sha(compact(packet))}

    def with_report(**changes):
        report = dict(good)
        for key, value in changes.items():
            if value is ...:
                report.pop(key)
            else:
                report[key] = value
        return report

    receipt_cases = [
        ("complete report", "sent", good),
        ("one byte fewer", "sent", with_report(receivedBytes=good["receivedBytes"] - 1)),
        ("bytes -1", "sent", with_report(receivedBytes=-1)),
        ("v 1.0", "sent", with_report(v=1.0)),
        ("receivedAt negative", "sent", with_report(receivedAt=-1)),
        ("unknown action", "sent", with_report(action="queued")),
        ("no forwarded digest", "sent", with_report(forwardedPacketDigest=...)),
        ("no frame digest", "sent", with_report(frameDigest=...)),
        ("report not an object", "sent", "report"),
        ("rejected with a perfect report", "rejected", good),
        ("rejected without a report", "rejected", None),
    ]
    for name, kind, report in receipt_cases:
        message = {"type": kind, "id": 7, "receipt": report}
        if kind == "rejected":
            message["code"] = "PEER_UNAVAILABLE"
        out.append(vector(f"receipt: {name}", "relay-receipt-check", {"sent": sent_text, "message": message},
                          ok=receipt_check(sent_text, message)))
    for name, message in [("another id", {"type": "sent", "id": 8, "receipt": good}),
                          ("id as text", {"type": "sent", "id": "7", "receipt": good}),
                          ("a packet", {"type": "packet", "id": 7})]:
        out.append(vector(f"receipt: {name}", "relay-receipt-check", {"sent": sent_text, "message": message},
                          ok=receipt_check(sent_text, message)))
    return out
