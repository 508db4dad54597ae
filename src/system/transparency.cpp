/*
 * Turns protocol frames into records that can be shown to the user and keeps the latest ones for
 * each room in memory. A frame is copied for display with unknown fields redacted and long parts
 * cut, sorted into a category, and stored with its size and digests but without its raw text.
 * record_transparency builds the record first and then hands it to the process-wide log, which
 * takes its lock to add it, drop old entries and update the room's byte total.
 * transparency_summary reads the same log under the same lock.
 */
#include "system/transparency.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "morvel/bytes.h"
#include "morvel/clock.h"
#include "morvel/crypto.h"
#include "morvel/random.h"

namespace morvel {
namespace {

// A multiple of three, so the 18 bytes become exactly 24 characters of token text.
constexpr std::size_t kRecordIdBytes = 18;
constexpr std::string_view kTransparencyBusy = "透明日志忙";  // never shown: a poisoned lock drops silently

// The protocol fields a display copy shows; every other member is redacted (the relay access `token`, an
// offline envelope's `room` and `signing`, the MACs `m` and `mac` of the local protocols, ...).
constexpr std::array<std::string_view, 52> kKnownFields = {"at",
                                                           "messages",
                                                           "ok",
                                                           "stored",
                                                           "deleted",
                                                           "envelope",
                                                           "address",
                                                           "senderKey",
                                                           "ephemeral",
                                                           "createdAt",
                                                           "toBox",
                                                           "signature",
                                                           "publicKey",
                                                           "nonce",
                                                           "ids",
                                                           "type",
                                                           "v",
                                                           "id",
                                                           "to",
                                                           "toConnection",
                                                           "from",
                                                           "connectionId",
                                                           "peerId",
                                                           "roomId",
                                                           "expiresAt",
                                                           "packet",
                                                           "peers",
                                                           "t",
                                                           "p",
                                                           "pub",
                                                           "s",
                                                           "iv",
                                                           "ct",
                                                           "tag",
                                                           "auto",
                                                           "kind",
                                                           "stream",
                                                           "seq",
                                                           "digest",
                                                           "route",
                                                           "receipt",
                                                           "frameDigest",
                                                           "packetDigest",
                                                           "forwardedPacketDigest",
                                                           "receivedBytes",
                                                           "receivedAt",
                                                           "action",
                                                           "storage",
                                                           "code",
                                                           "r",
                                                           "port",
                                                           "n"};

// Shown by the mailbox command but hidden in the mailbox-watch request, which would otherwise show the
// mailbox's address and its owner's key on screen.
constexpr std::array<std::string_view, 3> kWatchHiddenFields = {"publicKey", "signature", "address"};

// The comparison is exact and case-sensitive, so a field spelled differently is redacted. The size
// given for the array must match its names: a spare element would be an empty view, and an empty
// name would then count as known.
bool is_known_field(std::string_view name) {
  return std::find(kKnownFields.begin(), kKnownFields.end(), name) != kKnownFields.end();
}

// Decides whether a field name may itself be shown, since a name can carry arbitrary text just as
// a value can. It accepts ASCII letters, digits and underscores, starting with a letter, so
// "bad-name" and "_x" both fail. The empty name is turned away first because front() needs at
// least one character.
bool is_plain_name(std::string_view name) {
  if (name.empty() || name.size() > kDisplayMaxNameChars) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(name.front())) return false;
  return std::all_of(name.begin() + 1, name.end(),
                     [&](char c) { return letter(c) || (c >= '0' && c <= '9') || c == '_'; });
}

// Continuation bytes in UTF-8 have the form 10xxxxxx. For 密, which is E5 AF 86, the masked values
// are C0, 80 and 80, so only the first byte counts as a start.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The text cut to its first and last 192 scalar values around the marker, or nullopt when it stays whole.
// Texts inside Json are valid UTF-8, so scalar values begin at every byte that is not a continuation byte.
std::optional<std::string> cut_text(std::string_view text) {
  // Holds the byte offset at which each character begins, so that a count of characters can be
  // turned into a place to cut without splitting one.
  std::vector<std::size_t> starts;
  starts.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!is_continuation(text[i])) starts.push_back(i);
  }
  if (starts.size() <= kDisplayMaxTextChars) return std::nullopt;
  // The character after the head begins where the head ends. For 385 characters of three bytes,
  // the head ends at byte 576 and the tail starts at entry 385 - 192 = 193, which is byte 579, so
  // one character falls out. Both lookups stay in range because the text is longer than the limit,
  // which must not be smaller than the head or the tail.
  const std::size_t head_end = starts[kDisplayTextHeadChars];
  const std::size_t tail_start = starts[starts.size() - kDisplayTextTailChars];
  std::string out(text.substr(0, head_end));
  out.append(kTextCutMarker);
  out.append(text.substr(tail_start));
  return out;
}

// Stands in for a value that is not walked any further. Setting the flag here keeps the marker and
// the truncated member of the record in agreement.
Json display_limit(RedactionWalk& walk) {
  walk.truncated = true;
  return Json(kDisplayLimitMarker);
}

}  // namespace

// Copies a value recursively for display. The walk is shared by the whole recursion, so the node
// limit covers the frame as a whole and not each branch, whereas the depth is passed down by
// value. The path names the place of a redaction: an unknown member x in the first element of
// peers is listed as .peers[0].x.
Json redact_for_display(const Json& value, std::string_view path, std::size_t depth, RedactionWalk& walk) {
  walk.nodes += 1;
  // Checked before looking at the value, so nesting in the input cannot drive the recursion deeper
  // than the limit allows.
  if (walk.nodes > kDisplayMaxNodes || depth > kDisplayMaxDepth) return display_limit(walk);
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (auto cut = cut_text(text)) {
      walk.truncated = true;
      return Json(std::move(*cut));
    }
    return value;
  }
  if (value.is_array()) {
    // Elements beyond the limit are left out without a marker, so the flag is the only sign of
    // them.
    if (value.size() > kDisplayMaxArrayElements) walk.truncated = true;
    Json out = Json::array();
    const std::size_t shown = std::min(value.size(), kDisplayMaxArrayElements);
    for (std::size_t i = 0; i < shown; ++i) {
      std::string child(path);
      child.append("[").append(std::to_string(i)).append("]");
      out.push_back(redact_for_display(value[i], child, depth + 1, walk));
    }
    return out;
  }
  if (value.is_object()) {
    // Decided separately for each object by its own type member, so the extra hiding does not
    // reach into nested objects.
    const bool watch_request = get_string(value, "type") == "mailbox-watch";
    Json out = Json::object();
    std::size_t walked = 0;
    // Counts redacted members too, so an object full of unknown names cannot grow the copy or the
    // redaction list past the member limit.
    for (auto it = value.begin(); it != value.end() && walked < kDisplayMaxMembers; ++it) {
      walked += 1;
      const std::string& name = it.key();
      // Names that may not be shown share one marker as their key. Several of them in one object
      // therefore collapse into one member, though each still adds its own entry to the
      // redactions.
      const std::string shown = is_plain_name(name) ? name : std::string(kUnknownFieldMarker);
      std::string child(path);
      child.append(".").append(shown);
      const bool hidden = watch_request && std::find(kWatchHiddenFields.begin(), kWatchHiddenFields.end(),
                                                     name) != kWatchHiddenFields.end();
      // Looks up the original name and not the shown one, so the marker text itself never comes
      // into the decision.
      if (!hidden && is_known_field(name)) {
        out[shown] = redact_for_display(it.value(), child, depth + 1, walk);
      } else {
        // The value is not walked, so it uses up no node, and the copy tells nothing about its
        // type or length.
        out[shown] = kRedactedMarker;
        walk.redactions.push_back(std::move(child));
      }
      // Ends the object as soon as the nodes are used up; otherwise each further known member
      // would appear as a limit marker. The root counts as the first node, so a flat object can
      // show at most one member fewer than the node limit.
      if (walk.nodes >= kDisplayMaxNodes) {
        walk.truncated = true;
        break;
      }
    }
    // Covers the case where the loop ended at the member limit, which sets no flag by itself.
    if (value.size() > kDisplayMaxMembers) walk.truncated = true;
    return out;
  }
  return value;  // null, booleans, numbers
}

// Starts a walk of its own for each frame, with an empty path and depth 0, so limits and
// redactions do not carry over between frames. The walk has to finish before its redactions and
// flag are taken from it.
DisplayCopy display_copy(const Json& frame) {
  RedactionWalk walk;
  Json envelope = redact_for_display(frame, "", 0, walk);
  return DisplayCopy{std::move(envelope), std::move(walk.redactions), walk.truncated};
}

// Tries the rules in a fixed order and returns at the first match: messages with a ct, then a put
// with a ct, then an automatic ack, then the type of the packet. A frame that fits none of them,
// including one that is not an object, is control.
std::string_view transparency_category(const Json& frame) {
  // A null value that stands for a missing member. Because member_of also accepts it as input,
  // lookups can be chained without checks in between, and being static it stays valid after the
  // lambda returns a reference to it.
  static const Json kAbsent;
  auto member_of = [](const Json& object, std::string_view key) -> const Json& {
    if (!object.is_object()) return kAbsent;
    const Json* found = get_member(object, key);
    return found == nullptr ? kAbsent : *found;
  };
  auto has_text_ct = [&](const Json& object) { return member_of(object, "ct").is_string(); };
  const Json& messages = member_of(frame, "messages");
  if (messages.is_array() && std::any_of(messages.begin(), messages.end(), has_text_ct)) return "encrypted";
  // get_string is given the null value instead of a frame that is an array or a plain value, the
  // same guard member_of applies for itself.
  if (get_string(frame.is_object() ? frame : kAbsent, "action") == "put" &&
      has_text_ct(member_of(frame, "envelope"))) {
    return "encrypted";
  }
  const Json& packet = member_of(frame, "packet");
  const Json& auto_frame = member_of(packet, "auto");
  if (member_of(auto_frame, "kind") == Json("ack")) return "transport-ack";
  const Json* inner = auto_frame.is_object() ? get_member(auto_frame, "packet") : nullptr;
  // The inner packet decides whenever it is present, even if it is not an object; it then has no
  // type and the frame ends up as control. For an enc packet whose auto part carries a kex packet,
  // the answer is key-exchange.
  const Json& chosen = inner != nullptr ? *inner : packet;
  const Json& type = member_of(chosen, "t");
  if (type == Json("enc")) return "encrypted";
  if (type == Json("kex")) return "key-exchange";
  return "control";
}

// Builds the record from the parsed frame and its text, which must belong together. The text is
// only measured and hashed; what can be read later comes from the redacted copy.
Json make_transparency_record(std::string_view id, std::uint64_t observed_at, std::string_view route,
                              std::string_view direction, std::string_view stage, std::string_view frame_text,
                              const Json& frame, std::optional<std::string_view> peer,
                              std::optional<Json> receipt) {
  DisplayCopy copy = display_copy(frame);
  const std::uint64_t wire_bytes = frame_text.size();
  // Bytes count toward the server only when both conditions hold. An outgoing lan frame or an
  // incoming internet frame is still recorded with its full wireBytes, but with 0 here.
  const bool to_server = route == "internet" && direction == kDirectionOutgoing;
  const Json* packet = frame.is_object() ? get_member(frame, "packet") : nullptr;
  // The members are set in the order in which they are to appear, and the tests compare that
  // order.
  Json record = Json::object();
  record["v"] = 1;
  record["id"] = id;
  record["observedAt"] = observed_at;
  record["mode"] = route;
  record["direction"] = direction;
  record["stage"] = stage;
  record["peerId"] = peer ? Json(*peer) : Json(nullptr);
  record["category"] = transparency_category(frame);
  record["wireBytes"] = wire_bytes;
  record["bytesToServer"] = to_server ? wire_bytes : std::uint64_t{0};
  record["byteScope"] = kByteScope;
  // Hashes the text exactly as passed in, so a difference in spacing changes this digest. The
  // packet digest below is taken over the compact form instead and does not depend on how the
  // frame was spaced.
  record["frameDigest"] = sha256_hex(as_bytes(frame_text));
  record["packetDigest"] =
      packet != nullptr && packet->is_object() ? Json(sha256_hex(as_bytes(compact(*packet)))) : Json(nullptr);
  record["envelope"] = std::move(copy.envelope);
  record["redactions"] = std::move(copy.redactions);
  record["truncated"] = copy.truncated;
  record["receipt"] = receipt ? std::move(*receipt) : Json(nullptr);
  return record;
}

// Adds a record to a room, creating the room if needed. Everything after the lock happens under
// one guard, so a reader never sees a new record without its bytes in the total.
void TransparencyLog::append(std::string_view room_id, Json record) {
  // Has to be read before the record is moved into the list further down. A missing count or one
  // that is not unsigned adds nothing.
  const Json* counted = get_member(record, "bytesToServer");
  const std::uint64_t to_server =
      counted != nullptr && counted->is_number_unsigned() ? counted->get<std::uint64_t>() : 0;
  auto guard = rooms_.lock(kTransparencyBusy);
  if (!guard) return;
  Rooms& rooms = **guard;
  auto found = rooms.logs.find(room_id);
  if (found == rooms.logs.end()) {
    // Room is made only when a new one is about to be added, so an append to an existing room
    // never evicts anything. With the limit reached there is at least one entry, provided the
    // limit is not 0, and min_element finds something to erase.
    if (rooms.logs.size() >= kTransparencyRooms) {
      // The room that logged least recently gives way: the rooms in use keep their history.
      auto oldest = std::min_element(rooms.logs.begin(), rooms.logs.end(), [](const auto& a, const auto& b) {
        // The numbers come from one counter shared by the rooms, so no two are equal. If 32 rooms
        // log once and the first logs again, it moves from 1 to 33 and the second room, with 2, is
        // the next to go.
        return a.second.last_append < b.second.last_append;
      });
      rooms.logs.erase(oldest);
    }
    found = rooms.logs.emplace(std::string(room_id), RoomLog{}).first;
  }
  RoomLog& log = found->second;
  // The distance to the largest value caps what is added, so the sum cannot wrap. With the total
  // at 5 below the maximum and 100 bytes to add, min gives 5 and the total stops at the maximum.
  const std::uint64_t room_left = std::numeric_limits<std::uint64_t>::max() - log.server_bytes;
  // The total is not reduced when old records are dropped below, so it can exceed the sum of the
  // records still listed.
  log.server_bytes += std::min(to_server, room_left);
  log.records.push_back(std::move(record));
  while (log.records.size() > kTransparencyRecordsPerRoom) log.records.pop_front();
  // A counter rather than a time, so appends within the same millisecond still have a clear order.
  log.last_append = ++rooms.appends;
}

// Fills in the empty form first, so a busy log and an unknown room both give the same shape as a
// room with records, and callers need no special case.
Json TransparencyLog::summary(std::string_view room_id) {
  Json out = Json::object();
  out["events"] = Json::array();
  out["serverBytes"] = std::uint64_t{0};
  auto guard = rooms_.lock(kTransparencyBusy);
  if (!guard) return out;
  const Rooms& rooms = **guard;
  // Uses find, so asking about an unknown room neither creates it nor evicts another. Reading also
  // leaves last_append alone: a room that is only looked at can still be evicted.
  auto found = rooms.logs.find(room_id);
  if (found == rooms.logs.end()) return out;
  // Copies the records while the guard is held, so the result stays usable after later appends
  // have dropped them from the log.
  for (const Json& record : found->second.records) out["events"].push_back(record);
  out["serverBytes"] = found->second.server_bytes;
  return out;
}

TransparencyLog& transparency_log() {
  // The object is never deleted, so code that still runs during process exit can use it.
  // Initialising a local static is thread-safe in C++, so the first calls may come from several
  // threads at once.
  static TransparencyLog* log = new TransparencyLog();  // lives for the process
  return *log;
}

void record_transparency(std::string_view room_id, std::string_view route, std::string_view direction,
                         std::string_view stage, std::string_view frame_text, const Json& frame,
                         std::optional<std::string_view> peer, std::optional<Json> receipt) {
  // The record is finished before append takes the lock, so copying and hashing a large frame does
  // not hold up other rooms.
  Json record = make_transparency_record(random_token(kRecordIdBytes), now_ms(), route, direction, stage,
                                         frame_text, frame, peer, std::move(receipt));
  transparency_log().append(room_id, std::move(record));
}

// For callers that have just the text of a frame. It fixes route, direction and stage, so these
// bytes count toward the server, and it names no peer.
void record_outgoing_internet_frame(std::string_view room_id, std::string_view frame_text) {
  std::optional<Json> frame = parse_json(frame_text);
  // A text that is not JSON is dropped, and its bytes are missing from the room's total as well.
  if (!frame) return;
  record_transparency(room_id, "internet", kDirectionOutgoing, kStageTransportSent, frame_text, *frame);
}

Json transparency_summary(std::string_view room_id) { return transparency_log().summary(room_id); }

}  // namespace morvel
