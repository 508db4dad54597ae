// The transparency log: every application frame that left or reached the device for a room (relay, local
// and nearby links, the mailbox service), with its size, SHA-256 digests and a display copy stripped of
// credentials and of every field outside a fixed list. Held in memory only, bounded (60 records per room,
// 32 rooms). The routes and the mailbox passes record; the front-end bridge reads the summary. Any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvel/guarded.h"
#include "morvel/json.h"

namespace morvel {

inline constexpr std::size_t kTransparencyRecordsPerRoom = 60;
inline constexpr std::size_t kTransparencyRooms = 32;
inline constexpr std::string_view kByteScope = "application-frame-excludes-network-overhead";

inline constexpr std::string_view kDirectionOutgoing = "outgoing";
inline constexpr std::string_view kDirectionIncoming = "incoming";
inline constexpr std::string_view kStageTransportSent = "transport-sent";
inline constexpr std::string_view kStageTransportReceived = "transport-received";
inline constexpr std::string_view kStageServerRejected = "server-rejected";

// ---- display redaction ----

inline constexpr std::string_view kRedactedMarker = "[redacted]";
inline constexpr std::string_view kUnknownFieldMarker = "[unknown field]";
inline constexpr std::string_view kDisplayLimitMarker = "[display limit]";
inline constexpr std::string_view kTextCutMarker = "…[display limit]…";

inline constexpr std::size_t kDisplayMaxNodes = 48;
inline constexpr std::size_t kDisplayMaxDepth = 5;
inline constexpr std::size_t kDisplayMaxTextChars = 384;  // Unicode scalar values
inline constexpr std::size_t kDisplayTextHeadChars = 192;
inline constexpr std::size_t kDisplayTextTailChars = 192;
inline constexpr std::size_t kDisplayMaxArrayElements = 8;
inline constexpr std::size_t kDisplayMaxMembers = 48;
inline constexpr std::size_t kDisplayMaxNameChars = 40;

// What one walk shares across its calls.
struct RedactionWalk {
  std::size_t nodes = 0;                // values visited so far
  std::vector<std::string> redactions;  // paths of the values replaced by "[redacted]", in the order met
  bool truncated = false;
};

// The display copy of `value` found at `path` and `depth` (the root: the empty path, depth 0): only members
// on the list of protocol fields are shown, other members become "[redacted]", long texts, wide arrays, big
// objects and deep nesting are cut. Never fails.
Json redact_for_display(const Json& value, std::string_view path, std::size_t depth, RedactionWalk& walk);

// The whole walk from the root.
struct DisplayCopy {
  Json envelope;
  std::vector<std::string> redactions;
  bool truncated = false;
};
DisplayCopy display_copy(const Json& frame);

// ---- records ----

// "encrypted", "transport-ack", "key-exchange" or "control", read from the frame.
std::string_view transparency_category(const Json& frame);

// The record of one frame, keys in their fixed order. `frame_text` is the frame exactly as sent or received;
// `frame` its JSON. `id` and `observed_at` are the caller's (record_transparency draws and reads them).
Json make_transparency_record(std::string_view id, std::uint64_t observed_at, std::string_view route,
                              std::string_view direction, std::string_view stage, std::string_view frame_text,
                              const Json& frame, std::optional<std::string_view> peer,
                              std::optional<Json> receipt);

// A store of room logs: a ring of at most 60 records per room and the room's `serverBytes` (a saturating
// sum over every record ever added). At most 32 rooms have a log; a new room's log replaces the log of the
// room whose latest record is the oldest. One lock, held only for one append or one copy.
class TransparencyLog {
 public:
  // Appends the record (its `bytesToServer` counts). A poisoned lock drops it.
  void append(std::string_view room_id, Json record);
  // {events: the room's records oldest first, serverBytes}; empty and 0 without a log or with a poisoned
  // lock.
  Json summary(std::string_view room_id);

 private:
  struct RoomLog {
    std::deque<Json> records;
    std::uint64_t server_bytes = 0;
    std::uint64_t last_append = 0;  // the store's append count at this room's latest record
  };
  struct Rooms {
    std::map<std::string, RoomLog, std::less<>> logs;
    std::uint64_t appends = 0;
  };
  Guarded<Rooms> rooms_;
};

// The process's log, created on first use.
TransparencyLog& transparency_log();

// Records one frame in the process's log under a new random id at the current time. Never fails.
void record_transparency(std::string_view room_id, std::string_view route, std::string_view direction,
                         std::string_view stage, std::string_view frame_text, const Json& frame,
                         std::optional<std::string_view> peer = std::nullopt,
                         std::optional<Json> receipt = std::nullopt);

// Records an outgoing relay frame that is only a text (the relay join, the mailbox-watch request): route
// "internet", stage "transport-sent". A text that is not JSON is not recorded.
void record_outgoing_internet_frame(std::string_view room_id, std::string_view frame_text);

// The process's log of the room: {events, serverBytes}.
Json transparency_summary(std::string_view room_id);

}  // namespace morvel
