// Sending a 1 KiB text message in a room whose members all have an offline capability: everything
// `send_message` does (lookup, checks, the message record, one sealed envelope per member, the sealed write
// of the room and the message), beside the floor it is judged against, the raw `seal_offline_envelope` of the
// same payload once per member, measured in the same iterations. `ratio` is send / seals; it should stay
// under 1.5. The database lives on /dev/shm (tmpfs), so the disk's flush neither hides the work nor is
// counted against it.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "morvel/encoding.h"
#include "morvel/offline.h"
#include "morvel/random.h"
#include "morvel/record_store.h"
#include "records/model.h"
#include "rooms/domain.h"
#include "rooms/send.h"

#include "scratch_dir.h"

namespace morvel {
namespace {

using morvel::bench::ScratchDir;

namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

// A room code without expiry, so the room stays usable however long the run.
std::string lasting_code() {
  const Bytes secret = random_bytes(32);
  const std::string rules =
      R"({"v":3,"mode":"lan","retention":"room","expiresAt":0,"relayUrl":"","secret":")" +
      encode_base64url(secret) + "\"}";
  return "HM3-" + encode_base64url(as_bytes(rules));
}

// One device's records with one room of `members` offline-capable members.
struct SendingRoom {
  explicit SendingRoom(std::size_t members) {
    records = std::make_unique<LocalRecords>(
        open_record_store(directory.file("chat.sqlite"), view(random_secret(32))).value(), random_secret(32));
    room = add_room(*records, lasting_code(), "sender", "bench").value();
    Meta meta = records->rooms.at(room).meta;
    for (std::size_t i = 0; i < members; ++i) {
      member_keys.push_back(generate_offline_keys());
      const std::string id = random_token(16);
      Json record = Json{{"peer", id},          {"alias", "member"}, {"avatarImage", ""}, {"avatarIndex", 0},
                         {"messageActions", 1}, {"images", 1},       {"stickers", 1}};
      record["offline"] = offline_capability(member_keys.back());
      capabilities.push_back(record["offline"]);
      member_ids.push_back(id);
      meta.members.emplace(id, std::move(record));
    }
    own_keys = room_offline_keys(meta).value();
    if (!persist_room(*records, room, meta)) throw std::runtime_error("persist failed");
    empty = records->rooms.at(room).meta;
  }

  // A history of `known` message ids, as an older room carries in `messageIds` and `authors`.
  void add_history(std::size_t known) {
    Meta meta = records->rooms.at(room).meta;
    Json ids = Json::array();
    Json authors = Json::object();
    for (std::size_t i = 0; i < known; ++i) {
      const std::string id = random_token(16);
      ids.push_back(id);
      authors[id] = member_ids[i % member_ids.size()];
    }
    meta.extra["messageIds"] = std::move(ids);
    meta.extra["authors"] = std::move(authors);
    if (!persist_room(*records, room, meta)) throw std::runtime_error("persist failed");
    empty = records->rooms.at(room).meta;
  }

  // What acknowledgements would do between two messages: the outbox and the wire outbox empty again, the
  // history back to its size. False once the room's store is near its 4,096 messages: start a new room.
  bool drain() {
    if (count_messages(records->store, room).value() >= 4000) return false;
    Meta meta = empty;
    meta.extra["lastWireOrder"] = records->rooms.at(room).meta.extra["lastWireOrder"];
    if (!persist_room(*records, room, std::move(meta))) throw std::runtime_error("persist failed");
    return true;
  }

  ScratchDir directory{"/dev/shm"};
  std::unique_ptr<LocalRecords> records;
  std::string room;
  Meta empty;
  OfflineKeys own_keys;
  std::vector<OfflineKeys> member_keys;
  std::vector<Json> capabilities;
  std::vector<std::string> member_ids;
};

void BM_SendMessage(benchmark::State& state) {
  const auto members = static_cast<std::size_t>(state.range(0));
  const auto history = static_cast<std::size_t>(state.range(1));
  const auto fresh_room = [&] {
    auto room = std::make_unique<SendingRoom>(members);
    room->add_history(history);
    return room;
  };
  std::unique_ptr<SendingRoom> sending = fresh_room();
  const Json payload = Json{{"text", std::string(1024, 'x')}};
  Json wire = Json{{"t", "message"},
                   {"messageId", random_token(16)},
                   {"text", std::string(1024, 'x')},
                   {"files", Json::array()},
                   {"sticker", nullptr},
                   {"quote", nullptr},
                   {"mentions", Json::array()},
                   {"sentAt", now_ms()}};
  Seconds sending_time{0};
  Seconds sealing_time{0};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    Result<Json> sent = send_message(*sending->records, sending->room, payload);
    const auto sent_at = std::chrono::steady_clock::now();
    if (!sent) {
      state.SkipWithError(sent.error().c_str());
      break;
    }
    for (std::size_t i = 0; i < members; ++i) {
      Result<Json> sealed =
          seal_offline_envelope(sending->own_keys, sending->capabilities[i], sending->room,
                                sending->records->rooms.at(sending->room).meta.peer, sending->member_ids[i],
                                wire, 0, static_cast<std::int64_t>(now_ms()));
      benchmark::DoNotOptimize(sealed);
    }
    const auto sealed_at = std::chrono::steady_clock::now();
    sending_time += sent_at - start;
    sealing_time += sealed_at - sent_at;
    state.SetIterationTime(Seconds(sent_at - start).count());
    if (!sending->drain()) sending = fresh_room();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["send_us"] = sending_time.count() / n * 1e6;
  state.counters["seals_us"] = sealing_time.count() / n * 1e6;
  state.counters["ratio"] = sending_time.count() / sealing_time.count();
}
// Arguments: members, message ids the room already knows.
BENCHMARK(BM_SendMessage)
    ->Args({1, 0})
    ->Args({8, 0})
    ->Args({32, 0})
    ->Args({8, 1000})
    ->Args({8, 4000})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace morvel
