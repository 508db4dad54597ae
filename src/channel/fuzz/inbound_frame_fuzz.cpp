// libFuzzer target: frames a member's link delivers to this device, read as the room's transport reads them.
// Two devices of one room, each with its own records (opened once per process), key their session afresh for
// every input; then the input's frames reach this device: `raw` ones as they stand on the wire, `inner` ones
// sealed first by the member's side of the session, so the room domain and the transport's own inner frames
// (profile, local check, nearby open, offline envelope) are reached too. An input is {"mode": "lan" or
// "auto", "raw": [frame...], "inner": [frame...]}. Invariants: an error is a text; in mode "lan" a sealed
// frame that was neither refused nor answered with a reset steps the receiving chain by exactly one.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "channel/channel_frame.h"
#include "channel/inbound.h"
#include "channel/peer_session.h"
#include "morvel/encoding.h"
#include "morvel/random.h"
#include "morvel/record_store.h"
#include "records/model.h"
#include "room_codes.h"
#include "temporary_directory.h"

namespace {

using namespace morvel;

struct Device {
  fakes::TemporaryDirectory directory;
  SharedRecords records;
  std::string room;
  std::string id;
  RoomInvite invite;
  RoomChangedCallback changed = [](std::string_view) {};

  explicit Device(const std::string& code) {
    LocalRecords local(
        open_record_store((directory.path() / "chat.sqlite").string(), view(random_secret(32))).value(),
        random_secret(32));
    room = add_room(local, code, "alias", "").value();
    id = local.rooms.at(room).meta.peer;
    records = share_local_records(std::move(local));
    invite = decode_room_code(code, std::nullopt).value();
  }
};

struct Room {
  explicit Room(std::string_view mode) : code(fakes::moded_room_code(11, mode)), own(code), member(code) {}
  std::string code;
  Device own, member;
  FakeClock clock;
  TransportGates gates{[] { return true; }, [] { return true; }};
  bool auto_mode() const { return own.invite.mode == "auto"; }

  InboundContext context(Device& to, Device& from) {
    return InboundContext{to.records, to.changed, to.room, to.invite, to.id,
                          from.id,    "lan",      "c1",    gates,     clock};
  }
  std::optional<Json> next_wire_frame(Device& from, SessionChannel& session, Device& to) {
    if (session.send_queue.empty()) return std::nullopt;
    QueuedFrame queued = std::move(session.send_queue.front());
    session.send_queue.pop_front();
    Result<Json> built =
        prepare_outgoing_frame(session, queued, auto_mode(), view(from.invite.room_auth_key), from.id, to.id);
    if (!built) return std::nullopt;
    return std::move(*built);
  }
  // Both sessions keyed: every queued frame carried both ways until neither side has any left.
  bool key(SessionChannel& at_own, SessionChannel& at_member) {
    for (int round = 0; round < 8; ++round) {
      bool moved = false;
      while (auto frame = next_wire_frame(member, at_member, own)) {
        if (!process_channel_frame(context(own, member), *frame, at_own)) return false;
        moved = true;
      }
      while (auto frame = next_wire_frame(own, at_own, member)) {
        if (!process_channel_frame(context(member, own), *frame, at_member)) return false;
        moved = true;
      }
      if (!moved) break;
    }
    return at_own.established && at_member.established;
  }
};

Room& room_for(std::string_view mode) {
  static Room lan("lan");
  static Room automatic("auto");
  return mode == "auto" ? automatic : lan;
}

void deliver(Room& room, SessionChannel& at_own, const Json& frame) {
  Result<InboundOutcome> outcome = process_channel_frame(room.context(room.own, room.member), frame, at_own);
  if (!outcome && outcome.error().empty()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::optional<Json> input = parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!input || !input->is_object()) return 0;
  Room& room = room_for(get_string(*input, "mode").value_or("lan"));
  Result<SessionChannel> at_own = make_session(room.own.id, room.member.id, room.own.invite);
  Result<SessionChannel> at_member = make_session(room.member.id, room.own.id, room.member.invite);
  if (!at_own || !at_member || !room.key(*at_own, *at_member)) __builtin_trap();
  // What the keying left queued on this side is not part of the input.
  at_own->send_queue.clear();

  if (const Json* raw = get_member(*input, "raw"); raw != nullptr && raw->is_array()) {
    for (const Json& frame : *raw) deliver(room, *at_own, frame);
  }
  if (const Json* inner = get_member(*input, "inner"); inner != nullptr && inner->is_array()) {
    for (const Json& frame : *inner) {
      if (!enqueue_peer_frame(*at_member, frame)) continue;
      std::optional<Json> sealed = room.next_wire_frame(room.member, *at_member, room.own);
      if (!sealed) continue;
      const std::uint64_t last_before = at_own->receiving ? at_own->receiving->last : 0;
      Result<InboundOutcome> outcome =
          process_channel_frame(room.context(room.own, room.member), *sealed, *at_own);
      if (!outcome) {
        if (outcome.error().empty()) __builtin_trap();
        break;
      }
      if (outcome->reset) break;  // the session was replaced: the member's side no longer matches it
      if (!room.auto_mode() && (!at_own->receiving || at_own->receiving->last != last_before + 1))
        __builtin_trap();
    }
  }
  return 0;
}
