// Offline delivery of a room's wire outbox through the mailbox service: one pass of mailbox work for one
// room — an upload pass puts the envelopes of items that are due into their recipients' mailboxes, a fetch
// pass lists this device's own mailbox, applies what it holds and acknowledges it — and the item rules the
// mailbox task times itself by (expiry, the upload wait, the candidates of one pass). Run by the room's
// mailbox task; the item rules are pure.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvel/clock.h"
#include "morvel/json.h"
#include "morvel/result.h"
#include "records/model.h"

namespace morvel {

inline constexpr std::string_view kRoomEnded = "房间已结束";
inline constexpr std::string_view kMailboxPutReceiptInvalid = "投递存储回执无效";
inline constexpr std::string_view kOwnOfflineAddressInvalid = "本机离线地址无效";
inline constexpr std::string_view kMailboxListingInvalid = "投递列表无效";
inline constexpr std::string_view kMailboxAckInvalid = "投递确认无效";
// "投递地址无效" (kMailboxAddressInvalid) is shared with the commands (mailbox_command.h).

// An item whose envelope has no usable `expiresAt` lives this long after its `createdAt`.
inline constexpr std::uint64_t kWireItemLifetimeMs = 604'800'000;
// The direct routes get this long with a recipient that is online before its item goes to the mailbox.
inline constexpr std::uint64_t kOnlineUploadGraceMs = 2'000;
inline constexpr std::size_t kMaxUploadsPerPass = 32;
inline constexpr std::size_t kMaxListedEnvelopes = 32;

// The room-changed callback (the shell's emit_room_changed).
using RoomChanged = std::function<void(std::string_view room_id)>;

enum class MailboxPass { upload, fetch };

// What a pass did: envelopes listed and ids acknowledged (both 0 for an upload pass).
struct MailboxPassDone {
  std::uint64_t listed = 0;
  std::uint64_t acknowledged = 0;
};

// The deadline of an item: the envelope's `expiresAt` when a non-negative integer, else `createdAt` + 7 days
// when `createdAt` is one (a sum that overflows never expires), else none.
std::optional<std::uint64_t> wire_item_deadline(const Json& item);

// The expired items of a `wireOutbox` object (now ≥ deadline), as (key, copy), in outbox order.
std::vector<std::pair<std::string, Json>> expired_wire_items(const Json& wire_outbox, std::uint64_t now);

// The wait in milliseconds before the item may go to the mailbox, or none when it never may (paused,
// uploaded, no envelope object, an envelope `expiresAt` that is not a non-negative integer after now): the
// 2 s grace for a recipient among `online` less the item's age, at least 0.
std::optional<std::uint64_t> mailbox_upload_view(const Json& item, const Json& online, std::uint64_t now);

// The items of one upload pass, in wire order, at most 32: every item with an envelope object, except one
// whose envelope has a future `expiresAt` and whose upload wait is not zero (an item with an expired
// envelope is a candidate: the pass removes it).
std::vector<std::pair<std::string, Json>> mailbox_upload_candidates(const Json& wire_outbox, const Meta& meta,
                                                                    const Json& online, std::uint64_t now);

// The sorted, de-duplicated texts of the room's `onlinePeers` (none when it is not an array).
std::vector<std::string> online_peer_list(const Json& extra);

// What became of one listed envelope: applied, or refused for its own content (both are acknowledged: the
// service would hand a refused one back on every listing until it expires), or kept at the service for a
// later pass (this device cannot take it now).
enum class ListedEnvelope { taken, refused, kept };

// One "list" answer walked: the envelopes it listed, the ids to acknowledge in listing order, and whether
// the room was handed anything.
struct MailboxListingWalk {
  std::uint64_t listed = 0;
  Json ack_ids = Json::array();
  bool changed = false;
};

// Walks the answer of a "list" (nullopt: none came) and hands each listed envelope, in order, to `take`. An
// answer without a `messages` array of at most kMaxListedEnvelopes → kMailboxListingInvalid; an error of
// `take` ends the walk with it. Only the `id` of an envelope taken or refused is acknowledged, so an
// acknowledgement never names what the listing did not hold.
Result<MailboxListingWalk> walk_mailbox_listing(
    const std::optional<Json>& answer, const std::function<Result<ListedEnvelope>(const Json&)>& take);

// One pass of `kind` for the room. Errors: "记录忙" (kRecordsBusy), kRoomEnded, kMailboxAddressInvalid,
// kMailboxPutReceiptInvalid, kOwnOfflineAddressInvalid, kMailboxListingInvalid, kMailboxAckInvalid, and the
// texts of every operation it calls (find_room, persist_room, requeue_legacy_outbox, decode_room_code,
// import_offline_keys, find_message_by_logical_id, ensure_software_usable, send_mailbox_command,
// receive_offline_envelope for a local fault) unchanged. The caller holds no lock: the pass takes the
// records lock only around synchronous steps and never across a command.
boost::asio::awaitable<Result<MailboxPassDone>> deliver_offline_outbox(SharedRecords records,
                                                                       std::string room_id,
                                                                       RoomChanged room_changed,
                                                                       MailboxPass kind,
                                                                       const Clock& clock = system_clock());

}  // namespace morvel
