// The requeue of imported outgoing messages: rooms from before the wire outbox existed hold undelivered
// messages in their outbox but no wire items; `requeue_legacy_outbox` turns them back into "message" items
// so the transports send them like fresh ones. Called by the opening of the records and the mailbox client
// with the `LocalRecords` lock held.
#pragma once
#include <string_view>

#include "morvel/clock.h"
#include "morvel/result.h"
#include "records/model.h"

namespace morvel {

// For a room whose `legacyQueuePending` is the boolean true, queues every outbox entry to each recipient that
// is still a member and has not confirmed delivery. A full wire outbox stops the walk and keeps the room
// pending (a later call resumes; items already queued are duplicates); otherwise the flag becomes false.
// Errors: kRoomNotFound for a room not open, those of queue_wire_message but kWireQueueFull, and those of
// persist_room; the room is then unchanged. Caller holds the lock.
Result<void> requeue_legacy_outbox(LocalRecords& records, std::string_view room,
                                   const Clock& clock = system_clock());

// The requeue as the opening of the records runs it for each room (RecordsOpening::requeue_room): a room
// that find_room refuses (left, expired) is skipped; otherwise requeue_legacy_outbox. Caller holds the lock.
Result<void> requeue_at_opening(LocalRecords& records, std::string_view room);

}  // namespace morvel
