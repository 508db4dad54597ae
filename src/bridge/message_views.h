// Message views: what the front end gets of a stored message record (the sender's and recipients' profiles, a
// receipt summary for this device's messages, no image bytes in the light form), the small delivery snapshot
// kept per message to tell whether anything shown of it changed, and pages of a room's history. Used by the
// message channels and the room event task. Plain reads: the caller holds the `LocalRecords` lock, nothing in
// the store or the room changes, and a view is always a copy.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "morvel/json.h"
#include "morvel/result.h"
#include "records/model.h"

namespace morvel {

// Pages answer 24 messages unless asked otherwise, and never more than 100.
inline constexpr std::uint64_t kDefaultHistoryPageSize = 24;

// The view of `record` (consumed) with the room's member profiles `members`: `arrivalOrder` (only when
// `arrival` is given), `messageId`, `profile`, `recipientProfiles`, then `receipt` (the record's `out` is
// true) or `read`; keys the record already holds keep their place, new ones follow its own. A light view
// (`full` false) replaces the `data` of each attachment object and of the sticker by `lazy` true. Never
// fails; a record that is not an object is viewed as an empty one.
Json build_message_view(const std::unordered_map<std::string, Json>& members, Json record, bool full,
                        std::optional<std::int64_t> arrival);

// build_message_view with the members of the open room `room` (none when the room is not open). Caller holds
// the lock.
Json message_view(const LocalRecords& records, std::string_view room, Json record, bool full,
                  std::optional<std::int64_t> arrival);

// message_view with the record's arrival number looked up in the store when its `id` is a text; a message
// that is not stored, or a store error, leaves `arrivalOrder` out. Never fails. Caller holds the lock.
Json stored_message_view(LocalRecords& records, std::string_view room, Json record, bool full);

// {withdrawn, expiresAt, receiptDigest} of a message view: `receiptDigest` is the SHA-256 (lower-case hex) of
// the compact text of [delivered, readBy, recipients, queuedMedia, deliveryState, attemptStartedAt,
// failedRecipients, failureReason], each the view's value or null. Compare two snapshots with json_equal.
Json delivery_state_view(const Json& view);

// One page of the room's history for the arguments {limit?, before?, around?} of the front end, as
// {messages: light views with their arrival numbers, oldest first; before: the first one's arrival or null;
// hasMore}. Any store failure fails the whole page. Errors: "读取记录失败" (kRecordReadFailed), the texts of
// find_message_by_logical_id and of opening a sealed payload. Caller holds the lock.
Result<Json> history_page(LocalRecords& records, std::string_view room, const Json& args);

}  // namespace morvel
