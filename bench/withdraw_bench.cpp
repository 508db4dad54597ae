// A member's repeated "withdraw" of a message already withdrawn, received live in rooms of growing history,
// beside the floor it is judged against: a frame of a kind the room ignores from the same member, which costs
// the lookup of the room and one write, measured in the same iterations. `ratio` is repeat / ignored; it
// should stay near 1 whatever the history, since a repeat is answered from what the first one recorded. The
// database lives on /dev/shm (tmpfs), so the disk's flush neither hides the work nor is counted against it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "morvel/encoding.h"
#include "morvel/random.h"
#include "morvel/record_store.h"
#include "records/model.h"
#include "rooms/domain.h"
#include "rooms/receive.h"
#include "rooms/send.h"
#include "scratch_dir.h"

namespace morvel {
namespace {

using morvel::bench::ScratchDir;
using Seconds = std::chrono::duration<double>;

constexpr std::string_view kAuthor = "member-author-0001";
constexpr std::uint64_t kSentAt = 1'700'000'000'000;

// A room code without expiry, so the room stays usable however long the run.
std::string lasting_code() {
  const std::string rules =
      R"({"v":3,"mode":"lan","retention":"room","expiresAt":0,"relayUrl":"","secret":")" +
      encode_base64url(random_bytes(32)) + "\"}";
  return "HM3-" + encode_base64url(as_bytes(rules));
}

// One device's records with a room of `history` stored messages of one member, every tenth quoting the
// first, and the first withdrawn by its author.
struct WithdrawnRoom {
  explicit WithdrawnRoom(std::size_t history) {
    records = std::make_unique<LocalRecords>(
        open_record_store(directory.file("chat.sqlite"), view(random_secret(32))).value(), random_secret(32));
    room = add_room(*records, lasting_code(), "receiver", "bench").value();
    Meta meta = records->rooms.at(room).meta;
    meta.members.emplace(std::string(kAuthor), Json{{"peer", kAuthor}, {"alias", "author"}});
    if (!persist_room(*records, room, meta)) throw std::runtime_error("persist failed");
    first = "message-" + std::to_string(1'000'000);
    for (std::size_t i = 0; i < history; ++i) {
      const std::string id = "message-" + std::to_string(1'000'000 + i);
      Json message = Json{{"id", id},           {"from", kAuthor},  {"text", "a line of history"},
                          {"sentAt", kSentAt},  {"out", false},     {"attachments", Json::array()},
                          {"sticker", nullptr}, {"quote", nullptr}, {"mentions", Json::array()}};
      if (i % 10 == 5) message["quote"] = Json{{"messageId", first}, {"from", kAuthor}, {"text", "quoted"}};
      const std::string row = message_row_id(kAuthor, id);
      if (!persist_room(*records, room, records->rooms.at(room).meta, MessageToSave{row, message})) {
        throw std::runtime_error("persist failed");
      }
    }
    withdrawal = Json{{"t", "withdraw"}, {"messageId", first}, {"sentAt", kSentAt}, {"at", kSentAt + 1}};
    if (!receive_room_envelope(*records, room, kAuthor, withdrawal))
      throw std::runtime_error("withdraw failed");
  }

  ScratchDir directory{"/dev/shm"};
  std::unique_ptr<LocalRecords> records;
  std::string room;
  std::string first;
  Json withdrawal;
};

void BM_RepeatedWithdraw(benchmark::State& state) {
  WithdrawnRoom room(static_cast<std::size_t>(state.range(0)));
  const Json ignored = Json{{"t", "future-kind"}, {"messageId", room.first}};
  Seconds repeat{0};
  Seconds floor{0};
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto repeated = receive_room_envelope(*room.records, room.room, kAuthor, room.withdrawal);
    auto middle = std::chrono::steady_clock::now();
    auto other = receive_room_envelope(*room.records, room.room, kAuthor, ignored);
    auto end = std::chrono::steady_clock::now();
    if (!repeated || !other) {
      state.SkipWithError("a frame was refused");
      return;
    }
    repeat += middle - start;
    floor += end - middle;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["repeat_ms"] = repeat.count() * 1000 / n;
  state.counters["ignored_ms"] = floor.count() * 1000 / n;
  state.counters["ratio"] = floor.count() > 0 ? repeat.count() / floor.count() : 0;
}
BENCHMARK(BM_RepeatedWithdraw)->Arg(100)->Arg(1'000)->Arg(4'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morvel
