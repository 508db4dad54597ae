"""Oracle for the remembering of shown desktop notifications, written from the rule alone: the new pair is
appended unless it is already held; then, while more than 20 pairs of its room are held, the oldest pair of that
room is forgotten. Pairs of other rooms are not counted and keep their places."""
from common import vector

LIMIT = 20


def remember(queue, room, message):
    queue = [list(p) for p in queue]
    if [room, message] not in queue:
        queue.append([room, message])
    cleared = []
    while sum(1 for r, _ in queue if r == room) > LIMIT:
        oldest = next(i for i, (r, _) in enumerate(queue) if r == room)
        cleared.append(queue.pop(oldest))
    return {"queue": queue, "cleared": cleared}


def vectors():
    full = []
    for i in range(LIMIT):
        full.append(["room-a", f"m{i}"])
        if i % 6 == 0:
            full.append(["room-b", f"b{i}"])
    over = [["room-a", f"m{i}"] for i in range(LIMIT + 3)]
    cases = [
        ("first of an empty queue", [], "room-a", "m0"),
        ("already held: nothing changes", full, "room-a", "m5"),
        ("the 21st of a room forgets its oldest, other rooms keep their places", full, "room-a", "m20"),
        ("another room is not counted", full, "room-b", "b99"),
        ("same message id in another room is another pair", full, "room-b", "m3"),
        ("a queue already over the limit shrinks to 20", over, "room-a", "m99"),
        ("non-ASCII ids compared by their text", [["房间", "消息"]], "房间", "消息"),
    ]
    return [vector(f"notify remember: {name}", "notify-remember",
                   {"queue": queue, "room": room, "messageId": message}, ok=remember(queue, room, message))
            for name, queue, room, message in cases]
