// A courier between devices that joined the same room, for the room domain's tests and the transports' after
// it: each device is a LocalRecords on its own temporary database; the courier introduces the devices to each
// other through their profiles and carries what each device's wire outbox holds to the receive functions of
// its recipient, live or as a sealed envelope through a mailbox. Test code only.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "morvel/offline.h"
#include "morvel/random.h"
#include "morvel/record_store.h"
#include "records/model.h"
#include "room_codes.h"
#include "rooms/domain.h"
#include "rooms/images.h"
#include "rooms/outbox.h"
#include "rooms/receive.h"
#include "temporary_directory.h"

namespace morvel::fakes {

// One wire-outbox item on its way from one device to another.
struct Parcel {
  std::size_t from = 0;
  std::optional<std::size_t> to;  // none: addressed to a member id no device of the courier has
  std::string key;
  Json item;  // the whole WireOutboxEntry
  const Json& payload() const { return item["payload"]; }
  const Json* envelope() const { return get_member(item, "envelope"); }
};

class Courier {
 public:
  // `count` devices, each with its own records, joined to the room of `code` under the aliases "device-0",
  // ...
  // `room_quota` is each store's limit of a room's sealed bytes.
  explicit Courier(std::size_t count, std::string code = lasting_room_code(7),
                   std::uint64_t room_quota = kRoomQuotaBytes) {
    for (std::size_t i = 0; i < count; ++i) {
      auto device = std::make_unique<Device>();
      device->records = std::make_unique<LocalRecords>(
          open_record_store((device->directory.path() / "chat.sqlite").string(), view(random_secret(32)),
                            room_quota)
              .value(),
          random_secret(32));
      Result<std::string> joined = add_room(*device->records, code, "device-" + std::to_string(i), "");
      EXPECT_TRUE(joined);
      room_ = joined.value_or("");
      devices_.push_back(std::move(device));
    }
  }

  std::size_t size() const { return devices_.size(); }
  const std::string& room() const { return room_; }
  LocalRecords& records(std::size_t device) { return *devices_.at(device)->records; }
  const Meta& meta(std::size_t device) const { return devices_.at(device)->records->rooms.at(room_).meta; }
  const std::string& peer(std::size_t device) const { return meta(device).peer; }

  std::optional<std::size_t> device_of(std::string_view peer_id) const {
    for (std::size_t i = 0; i < size(); ++i) {
      if (peer(i) == peer_id) return i;
    }
    return std::nullopt;
  }

  // The member record that `device`'s profile gives the others: every capability, and its offline
  // capability in the room.
  Json member_record(std::size_t device) const {
    Meta copy = meta(device);
    Json record = Json::object();
    record["peer"] = copy.peer;
    record["alias"] = copy.alias;
    record["avatarImage"] = "";
    record["avatarIndex"] = 0;
    record["messageActions"] = 1;
    record["images"] = 1;
    record["stickers"] = 1;
    record["offline"] = offline_capability(room_offline_keys(copy).value());
    return record;
  }

  // The "profile" payload `device` sends the others: every capability, and its offline capability.
  Json profile_payload(std::size_t device) const {
    Json record = member_record(device);
    record.erase("peer");
    Json payload = Json{{"t", "profile"}};
    for (auto& [key, value] : record.items()) payload[key] = value;
    return payload;
  }

  // Makes every device a member of every other device's room, through their profiles.
  void introduce_all(const Clock& clock = system_clock()) {
    for (std::size_t i = 0; i < size(); ++i) {
      for (std::size_t j = 0; j < size(); ++j) {
        if (j == i) continue;
        RoomResult<std::vector<Json>> applied =
            receive_room_envelope(records(j), room_, peer(i), profile_payload(i), clock);
        ASSERT_TRUE(applied) << applied.error().text;
      }
    }
  }

  enum class Route { live, mailbox };

  // Hands one item to its recipient: live, as the transport's decrypted payload, or through the mailbox, as
  // its sealed envelope. A live item then leaves the sender's wire outbox, as the transport drops what the
  // member's channel acknowledged; a mailbox item stays until the recipient's own reply removes it.
  RoomResult<void> deliver(const Parcel& parcel, Route route, const Clock& clock = system_clock()) {
    if (!parcel.to) return local_fault("no device has this member id");
    if (route == Route::mailbox) {
      if (parcel.envelope() == nullptr) return local_fault("the item has no envelope");
      return receive_offline_envelope(records(*parcel.to), room_, *parcel.envelope(), clock);
    }
    RoomResult<std::vector<Json>> applied =
        receive_room_envelope(records(*parcel.to), room_, peer(parcel.from), parcel.payload(), clock);
    if (!applied) return std::unexpected(std::move(applied.error()));
    Meta sender = meta(parcel.from);
    if (const Json* outbox = get_member(sender.extra, "wireOutbox");
        outbox != nullptr && outbox->is_object()) {
      sender.extra["wireOutbox"].erase(parcel.key);
    }
    if (Result<void> persisted = persist_room(records(parcel.from), room_, std::move(sender)); !persisted) {
      return local_fault(persisted.error());
    }
    return {};
  }

  // Carries every waiting item once, round after round, until nothing new waits (at most `rounds` rounds).
  // Answers the refusals met on the way. Mailbox delivery skips items without an envelope.
  std::vector<RoomFault> carry(Route route, const Clock& clock = system_clock(), int rounds = 8) {
    std::vector<RoomFault> refusals;
    for (int round = 0; round < rounds; ++round) {
      std::vector<Parcel> parcels;
      for (std::size_t device = 0; device < size(); ++device) {
        for (Parcel& parcel : waiting(device)) {
          const bool fresh = carried_.insert({device, parcel.key}).second;
          if (fresh && (route == Route::live || parcel.envelope() != nullptr))
            parcels.push_back(std::move(parcel));
        }
      }
      if (parcels.empty()) break;
      for (const Parcel& parcel : parcels) {
        if (RoomResult<void> delivered = deliver(parcel, route, clock); !delivered) {
          refusals.push_back(delivered.error());
        }
      }
    }
    return refusals;
  }

  // What a transport does for an own message with images: builds its announcement and chunks on device
  // `from` and hands them live to every other device, the announcement first, then the chunks in the order
  // `order` gives (it may reorder or repeat them). Answers, per recipient device, the replies the last
  // payload it took produced; refusals are collected in `refusals`. The chunk data is wiped afterwards.
  using ChunkOrder = std::function<std::vector<Json>(std::vector<Json>)>;
  std::map<std::size_t, std::vector<Json>> carry_images(std::size_t from, std::string_view message_id,
                                                        const ChunkOrder& order,
                                                        std::vector<RoomFault>& refusals,
                                                        const Clock& clock = system_clock()) {
    std::map<std::size_t, std::vector<Json>> replies;
    RoomResult<std::vector<Json>> built = build_image_payload(records(from), room_, message_id, clock);
    if (!built) {
      refusals.push_back(built.error());
      return replies;
    }
    if (built->empty()) return replies;
    Json announcement = std::move(built->front());
    std::vector<Json> chunks(std::make_move_iterator(built->begin() + 1),
                             std::make_move_iterator(built->end()));
    chunks = order(std::move(chunks));
    for (std::size_t to = 0; to < size(); ++to) {
      if (to == from) continue;
      RoomResult<std::vector<Json>> taken =
          receive_room_envelope(records(to), room_, peer(from), announcement, clock);
      if (!taken) refusals.push_back(taken.error());
      for (const Json& chunk : chunks) {
        taken = receive_room_envelope(records(to), room_, peer(from), chunk, clock);
        if (!taken) {
          refusals.push_back(taken.error());
        } else {
          replies[to] = std::move(*taken);
        }
      }
    }
    for (Json& chunk : chunks) wipe_json(chunk);
    return replies;
  }

  // What `device`'s wire outbox holds, in the order the transports take it.
  std::vector<Parcel> waiting(std::size_t device) const {
    const Meta& room_meta = meta(device);
    static const Json kNull;
    const Json* outbox = get_member(room_meta.extra, "wireOutbox");
    const Json* ids = get_member(room_meta.extra, "messageIds");
    std::vector<Parcel> parcels;
    for (auto& [key, item] : sort_outbox_entries(outbox ? *outbox : kNull, ids ? *ids : kNull)) {
      Parcel parcel;
      parcel.from = device;
      parcel.key = key;
      parcel.item = std::move(item);
      if (std::optional<std::string_view> to = get_string(parcel.item, "to")) parcel.to = device_of(*to);
      parcels.push_back(std::move(parcel));
    }
    return parcels;
  }

 private:
  struct Device {
    TemporaryDirectory directory;
    std::unique_ptr<LocalRecords> records;
  };
  std::vector<std::unique_ptr<Device>> devices_;
  std::string room_;
  std::set<std::pair<std::size_t, std::string>> carried_;
};

}  // namespace morvel::fakes
