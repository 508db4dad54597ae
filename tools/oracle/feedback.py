"""Oracle for the feedback letters, written from the rules alone: the text rule (Unicode White_Space trimmed,
UTF-16 length, no control below U+0020 but tab, line feed and carriage return), the strict reading of the stored
list "feedback-tickets-v1" and the view of each letter (newest first), the checks of the console service's thread
answer, whether a reply check takes an answer, and saving one letter into the list (a full list makes room by
dropping its oldest settled letter)."""
import json

from common import vector

UNREADABLE = "来信记录暂时无法读取，原记录已保留"
FULL = "本机来信数量已达上限，请先处理已有来信"
NOT_JSON = "来信响应格式无效"
INVALID = "来信服务返回了无效数据"

# Unicode's White_Space property (Python's isspace also counts U+001C..U+001F, which are not).
WHITE_SPACE = set(map(chr, [0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2028, 0x2029, 0x202F,
                             0x205F, 0x3000] + list(range(0x2000, 0x200B))))


def units(text):
    return len(text.encode("utf-16-le")) // 2


def check_text(text, limit, required):
    start, end = 0, len(text)
    while start < end and text[start] in WHITE_SPACE:
        start += 1
    while end > start and text[end - 1] in WHITE_SPACE:
        end -= 1
    text = text[start:end]
    refusal = f"请填写有效内容，最多 {limit} 字"
    if not text:
        return (None, refusal) if required else ("", None)
    if units(text) > limit:
        return None, refusal
    if any(ord(c) < 0x20 and c not in "\t\n\r" for c in text):
        return None, refusal
    return text, None


def is_uint(value):
    return type(value) is int and 0 <= value < 2 ** 64


def read_ticket(value):
    """The letter as a dict of its thirteen fields, or None when it cannot be read."""
    if type(value) is not dict:
        return None
    ticket = {}
    for key in ("id", "secret", "kind", "text", "contact", "version"):
        if type(value.get(key)) is not str:
            return None
        ticket[key] = value[key]
    if not is_uint(value.get("created")):
        return None
    ticket["created"] = value["created"]
    ticket["sent"] = value.get("sent", False)
    if type(ticket["sent"]) is not bool:
        return None
    ticket["cached"] = value.get("cached", None)
    outbox = value.get("outbox", [])
    if type(outbox) is not list:
        return None
    ticket["outbox"] = []
    for entry in outbox:
        if type(entry) is not dict or type(entry.get("id")) is not str or type(entry.get("text")) is not str \
                or not is_uint(entry.get("at")):
            return None
        ticket["outbox"].append({"id": entry["id"], "text": entry["text"], "at": entry["at"]})
    ticket["error"] = value.get("error", "")
    if type(ticket["error"]) is not str:
        return None
    for key in ("read_team_ids", "notified_team_ids"):
        ids = value.get(key, [])
        if type(ids) is not list or any(type(i) is not str for i in ids):
            return None
        ticket[key] = list(ids)
    return ticket


def read_list(value):
    if type(value) is not list:
        return None
    tickets = [read_ticket(item) for item in value]
    return None if any(t is None for t in tickets) else tickets


def thread_messages(ticket):
    cached = ticket["cached"]
    if type(cached) is dict and type(cached.get("messages")) is list:
        return cached["messages"]
    return None


def replies(ticket):
    messages = thread_messages(ticket) or []
    return [m["id"] for m in messages if type(m) is dict and m.get("author") == "team" and type(m.get("id")) is str]


def unread(ticket):
    return [i for i in replies(ticket) if i not in ticket["read_team_ids"]]


def to_notify(ticket):
    return [i for i in unread(ticket) if i not in ticket["notified_team_ids"]]


def pending(ticket):
    return not ticket["sent"] or bool(ticket["outbox"])


def view(ticket):
    cached = ticket["cached"]
    updated = ticket["created"]
    status = "pending" if pending(ticket) else "open"
    if type(cached) is dict:
        if is_uint(cached.get("updatedAt")):
            updated = cached["updatedAt"]
        if not pending(ticket) and type(cached.get("status")) is str:
            status = cached["status"]
    base = thread_messages(ticket)
    if base is None:
        base = [{"id": ticket["id"], "author": "user", "content": ticket["text"], "createdAt": ticket["created"]}]
    known = {m["id"] for m in base if type(m) is dict and type(m.get("id")) is str}
    extra = [{"id": e["id"], "author": "user", "content": e["text"], "createdAt": e["at"], "pending": True}
             for e in ticket["outbox"] if e["id"] not in known]

    def shown(m):
        m = m if type(m) is dict else {}
        return {"id": m.get("id"), "author": m.get("author"), "text": m.get("content"),
                "createdAt": m.get("createdAt"), "pending": m.get("pending") is True}

    u, n = unread(ticket), to_notify(ticket)
    return {"id": ticket["id"], "kind": ticket["kind"], "text": ticket["text"], "contact": ticket["contact"],
            "createdAt": ticket["created"], "updatedAt": updated, "status": status,
            "messages": [shown(m) for m in base + extra], "pending": pending(ticket), "error": ticket["error"],
            "unreadCount": len(u), "unreadMessageIds": u, "notificationMessageIds": n,
            "latestUnreadMessageId": u[-1] if u else None, "latestNotificationMessageId": n[-1] if n else None}


def views(value):
    tickets = read_list(value)
    if tickets is None:
        return None, UNREADABLE
    ordered = sorted(tickets, key=lambda t: -t["created"])  # Python's sort is stable
    return {"views": [view(t) for t in ordered]}, None


def thread_check(letter_id, body):
    try:
        answer = json.loads(body, object_pairs_hook=no_repeats)
    except ValueError:
        return None, NOT_JSON
    ok = type(answer) is dict and answer.get("id") == letter_id and type(answer.get("id")) is str \
        and answer.get("status") in ("open", "replied") and type(answer.get("status")) is str \
        and type(answer.get("messages")) is list and len(answer["messages"]) <= 80
    seen = set()
    for entry in answer.get("messages", []) if ok else []:
        if type(entry) is not dict or entry.get("author") not in ("user", "team") \
                or type(entry.get("author")) is not str or type(entry.get("id")) is not str \
                or not 1 <= len(entry["id"].encode()) <= 128 or entry["id"] in seen \
                or type(entry.get("content")) is not str or units(entry["content"]) > 800:
            ok = False
            break
        seen.add(entry["id"])
    return ({"thread": answer}, None) if ok else (None, INVALID)


def no_repeats(pairs):
    keys = [k for k, _ in pairs]
    if len(keys) != len(set(keys)):
        raise ValueError("repeated key")
    return dict(pairs)


def poll_taken(stored, answer):
    old = stored.get("messages") if type(stored) is dict else None
    if type(old) is not list:
        return True
    new = answer.get("messages") if type(answer) is dict else None
    if type(new) is not list or len(new) < len(old):
        return False

    def key(m):
        m = m if type(m) is dict else {}
        return tuple(json.dumps(m[k], sort_keys=True) if k in m else None for k in ("id", "author", "content"))

    if any(key(a) != key(b) for a, b in zip(old, new)):
        return False
    if len(new) > len(old):
        return True
    before = stored.get("updatedAt")
    if not is_uint(before):
        return True
    after = answer.get("updatedAt")
    return (after if is_uint(after) else 0) >= before


def settled(ticket):
    return not pending(ticket) and not unread(ticket)


def stored_form(t):
    return {"id": t["id"], "secret": t["secret"], "kind": t["kind"], "text": t["text"], "contact": t["contact"],
            "version": t["version"], "created": t["created"], "sent": t["sent"], "cached": t["cached"],
            "outbox": t["outbox"], "error": t["error"], "read_team_ids": t["read_team_ids"],
            "notified_team_ids": t["notified_team_ids"]}


def save(list_value, ticket_value):
    tickets, ticket = read_list(list_value), read_ticket(ticket_value)
    if tickets is None or ticket is None:
        return None, UNREADABLE
    for i, t in enumerate(tickets):
        if t["id"] == ticket["id"]:
            tickets[i] = ticket
            return {"list": [stored_form(t) for t in tickets]}, None
    while len(tickets) >= 100:
        candidates = [t for t in tickets if settled(t)]
        if not candidates:
            return None, FULL
        oldest = min(candidates, key=lambda t: t["created"])  # the first of equals
        tickets.remove(oldest)
    tickets.append(ticket)
    return {"list": [stored_form(t) for t in tickets]}, None


def letter(i, created=None, sent=False, cached=None, **more):
    value = {"id": f"L{i:03d}", "secret": "s" * 43, "kind": "bug", "text": f"letter {i}", "contact": "",
             "version": "0.3.69", "created": 1000 + i if created is None else created}
    if sent:
        value["sent"] = True
    if cached is not None:
        value["cached"] = cached
    value.update(more)
    return value


def thread(messages, updated=5, status="open", letter_id="L001"):
    return {"id": letter_id, "status": status, "updatedAt": updated, "messages": messages}


def msg(i, author="user", content="hi"):
    return {"id": i, "author": author, "content": content, "createdAt": 7}


def vectors():
    out = []

    def add(name, command, request, result):
        ok, error = result
        out.append(vector(f"feedback {name}", command, request, ok=ok, error=error))

    astral = "\U0001F600"
    texts = [
        ("400 astral characters at 800", astral * 400, 800, True),
        ("401 astral characters", astral * 401, 800, True),
        ("tab, line feed, carriage return", "a\tb\nc\rd", 800, True),
        ("a bell", "a\x07", 800, True),
        ("U+007F and a C1 control inside", "a\x7fb\x9f", 800, True),
        ("U+001F is no white space", "\x1fa", 800, True),
        ("U+3000 and U+00A0 trimmed", "\u3000\u00a0hi\u2029", 800, True),
        ("a contact of spaces", "  \t", 200, False),
        ("a required text of spaces", " \u3000 ", 800, True),
        ("201 at 200", "x" * 201, 200, False),
    ]
    for name, text, limit, required in texts:
        result = check_text(text, limit, required)
        add(f"text: {name}", "feedback-text", {"text": text, "limit": limit, "required": required},
            ({"text": result[0]}, None) if result[1] is None else result)

    replied = thread([msg("L001"), msg("t1", "team", "a"), msg("t2", "team", "b"), {"id": 3, "author": "team"},
                      msg("f1")], updated=-1, status="replied")
    lists = [
        ("no letters", []),
        ("unsent", [letter(1)]),
        ("sent with a follow-up already in the thread", [
            letter(1, sent=True, cached=thread([msg("L001"), msg("f1")]),
                   outbox=[{"id": "f1", "text": "x", "at": 3}, {"id": "f2", "text": "y", "at": 4}])]),
        ("replies read and told about; a time of -1", [
            letter(1, sent=True, cached=replied, read_team_ids=["t1"], notified_team_ids=["t2"])]),
        ("newest first, ties in stored order", [letter(1, created=5), letter(2, created=9), letter(3, created=5),
                                               letter(4, created=2 ** 64 - 1)]),
        ("a thread without messages and odd entries", [
            letter(1, sent=True, cached={"status": 7, "updatedAt": 1.5}),
            letter(2, sent=True, cached=thread(["x", {"pending": True, "id": "p"}, {"pending": "yes"}]))]),
        ("unknown keys ignored", [dict(letter(1), extra=[1, 2])]),
        ("created as text", [letter(1), dict(letter(2), created="1")]),
        ("created negative", [dict(letter(2), created=-1)]),
        ("created a float", [dict(letter(2), created=1.0)]),
        ("an outbox entry without at", [letter(1, outbox=[{"id": "m", "text": "t"}])]),
        ("sent as text", [letter(1, sent="yes")]),
        ("a read id not text", [letter(1, read_team_ids=[1])]),
        ("no secret", [{k: v for k, v in letter(1).items() if k != "secret"}]),
        ("an element not an object", [letter(1), "x"]),
        ("not a list", {"letters": []}),
    ]
    for name, value in lists:
        add(f"views: {name}", "feedback-tickets", {"value": value}, views(value))

    many = [msg(f"m{i}") for i in range(80)]
    bodies = [
        ("accepted", json.dumps(thread([msg("a"), msg("b", "team", "字" * 800)]), ensure_ascii=False)),
        ("empty messages, other keys kept", json.dumps(dict(thread([]), extra={"x": 1}))),
        ("80 messages", json.dumps(thread(many))),
        ("81 messages", json.dumps(thread(many + [msg("m80")]))),
        ("another id", json.dumps(thread([], letter_id="L002"))),
        ("status closed", json.dumps(thread([], status="closed"))),
        ("a repeated message id", json.dumps(thread([msg("a"), msg("a", "team")]))),
        ("author admin", json.dumps(thread([msg("a", "admin")]))),
        ("401 astral characters", json.dumps(thread([msg("a", "team", astral * 401)]), ensure_ascii=False)),
        ("an id of 129 bytes", json.dumps(thread([msg("i" * 129)]))),
        ("an empty id", json.dumps(thread([msg("")]))),
        ("not JSON", "<html>busy</html>"),
        ("a repeated key", '{"id":"L001","id":"L001","status":"open","messages":[]}'),
    ]
    for name, body in bodies:
        add(f"thread: {name}", "feedback-thread-check", {"id": "L001", "body": body}, thread_check("L001", body))

    two = [msg("a"), msg("b", "team", "r")]
    polls = [
        ("nothing stored", None, thread(two)),
        ("fewer", thread(two + [msg("c")]), thread(two, 9)),
        ("an old content changed", thread(two), thread([msg("a"), msg("b", "team", "x"), msg("c")], 9)),
        ("more with the prefix", thread(two, 9), thread(two + [msg("c")], 1)),
        ("as many, older", thread(two, 5), thread(two, 4)),
        ("as many, equal", thread(two, 5), thread(two, 5)),
        ("as many, newer", thread(two, 5), thread(two, 6)),
        ("as many, the answer's time a text", thread(two, 5), thread(two, "9")),
        ("as many, the stored time a text", thread(two, "5"), thread(two, 0)),
        ("a content of 1 is not one of 1.0", thread([msg("a", "user", 1)], 1), thread([msg("a", "user", 1.0)], 1)),
        ("other keys of a message differ", thread([msg("a")], 1), thread([dict(msg("a"), createdAt=9)], 1)),
    ]
    for name, stored, answer in polls:
        add(f"poll: {name}", "feedback-poll-taken", {"stored": stored, "answer": answer},
            ({"taken": poll_taken(stored, answer)}, None))

    pending_hundred = [letter(i) for i in range(100)]
    mixed = [letter(i) for i in range(100)]
    mixed[30] = letter(30, sent=True, cached=thread([msg("t", "team")]))          # an unread reply
    mixed[7] = letter(7, sent=True, cached=thread([]), outbox=[{"id": "m", "text": "w", "at": 1}])
    mixed[80] = letter(80, sent=True, cached=thread([]), created=999)             # the oldest settled
    mixed[90] = letter(90, sent=True, cached=thread([]))
    mixed[40] = letter(40, sent=True, cached=thread([msg("t", "team")]), read_team_ids=["t"])
    saves = [
        ("into an empty list", [], letter(1)),
        ("a changed letter keeps its place", [letter(1), letter(2)], letter(1, text="changed")),
        ("100 pending: a new one is refused", pending_hundred, letter(200)),
        ("100 pending: a stored one saves", pending_hundred, letter(50, error="e")),
        ("100 with settled ones: the oldest settled leaves", mixed, letter(200)),
        ("an unreadable list", [letter(1, created="1")], letter(2)),
        ("an unreadable letter", [letter(1)], letter(2, outbox=[{"id": "m"}])),
    ]
    for name, list_value, ticket in saves:
        add(f"save: {name}", "feedback-save", {"list": list_value, "ticket": ticket}, save(list_value, ticket))
    return out
