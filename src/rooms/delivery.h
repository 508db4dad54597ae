// Delivery states of own messages, and expiry: the periodic pass that fails messages sending too long while
// their room cannot communicate, destroys burn-after-reading messages and whole rooms whose time is up and
// drops stalled image receptions; the user's manual retry of a failed message. Used by the room state task
// and the front-end bridge, with the `LocalRecords` lock held; nothing here waits.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "morvel/clock.h"
#include "morvel/json.h"
#include "morvel/result.h"
#include "records/model.h"
#include "rooms/connectivity.h"

namespace morvel {

inline constexpr std::string_view kMessageRemoveFailed = "移除消息失败";
inline constexpr std::string_view kMessageGone = "消息已不可用";
inline constexpr std::string_view kMessageNotRetriable = "这条消息不能重发";
inline constexpr std::string_view kRetryMemberInvalid = "成员标识无效";
// The failure reason of a message given up while its room could not communicate.
inline constexpr std::string_view kCommunicationUnavailable = "communication-unavailable";

// How long an attempt may stay "sending" before the pass may fail it, without and with images.
inline constexpr std::uint64_t kSendingLimitMs = 30'000;
inline constexpr std::uint64_t kSendingLimitWithImagesMs = 120'000;
// A message deadline lives at most this long on the monotonic clock after this device first sees it.
inline constexpr std::uint64_t kMessageDeadlineCapMs = 30'000;

// The ids of outbox entries in "sending" whose attempt started at least 30 s before `now` (120 s when
// `queuedMedia` is true); an entry without a numeric `attemptStartedAt` counts as just started. No order.
std::vector<std::string> queued_delivery_state(const std::unordered_map<std::string, Json>& outbox,
                                               std::uint64_t now);

// What one pass did: the room events it produced ({"type": "send-state", "room"}, {"type":
// "message-expired", "room", "messageId"}, {"type": "expired", "room"}), and the failure that ended it early,
// if any. On a failure the events of what was already stored are kept, so that the front end still learns of
// them.
struct DeliveryPass {
  std::vector<Json> events;
  std::optional<std::string> failure;
};

// One pass over all open rooms. `gates` answers the service gates and network epoch; it is asked once per
// room. Failures: the store's texts, persist_room's, queue_wire_message's, remove_room_records', and
// kMessageRemoveFailed. Caller holds the lock for the whole pass.
DeliveryPass update_delivery_states(LocalRecords& records, const std::function<ConnectivityGates()>& gates,
                                    const Clock& clock = system_clock());

// Sends an own message again to the members that have not confirmed it, and answers its record. A message
// every recipient has is answered unchanged. Errors: those of find_room, the store's, kMessageGone,
// kMessageNotRetriable (not own, withdrawn or expired), kRetryMemberInvalid, the queue_wire_message texts,
// persist_room's. Caller holds the lock.
Result<Json> retry_message(LocalRecords& records, std::string_view room, std::string_view message_id,
                           const Clock& clock = system_clock());

}  // namespace morvel
