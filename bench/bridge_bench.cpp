// What the front-end bridge's views cost on top of the reads they are built from, each timed beside its
// reference in the same run, interleaved batch by batch:
// - a history page of 24 and of 100 messages, the newest and one centred on a message, in rooms of 1,000 and
//   4,000 stored messages, beside load_message_page of the same rows (the views should add at most about a
//   third: counters page_us, rows_us, ratio);
// - a delivery snapshot beside SHA-256 of the same compact text alone.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "bridge/message_views.h"
#include "morvel/crypto.h"
#include "morvel/record_store.h"
#include "records/model.h"
#include "scratch_dir.h"

namespace morvel {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kRoom = "Rm7c2QvKx0aZ9pLm3NtY8wEb";
constexpr int kBatch = 10;

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// Times `figure` and `anchor` in alternating batches; the figure is the benchmark's time.
template <class Figure, class Anchor>
void interleaved(benchmark::State& state, const char* figure_name, const char* anchor_name, Figure figure,
                 Anchor anchor) {
  double figure_time = 0;
  double anchor_time = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < kBatch; ++i) figure();
    const Clock::time_point middle = Clock::now();
    for (int i = 0; i < kBatch; ++i) anchor();
    const Clock::time_point end = Clock::now();
    const double figure_seconds = std::chrono::duration<double>(middle - start).count();
    state.SetIterationTime(figure_seconds / kBatch);
    figure_time += figure_seconds;
    anchor_time += std::chrono::duration<double>(end - middle).count();
    runs += kBatch;
  }
  state.counters[figure_name] = figure_time / static_cast<double>(runs) * 1e6;
  state.counters[anchor_name] = anchor_time / static_cast<double>(runs) * 1e6;
  state.counters["ratio"] = figure_time / anchor_time;
}

std::string member_id(int n) { return "member-" + std::to_string(1000 + n) + "-abcdefghijk"; }

// A message as the room domain stores it: an own message to three members with its delivery state, or an
// incoming one, with about 200 characters of text.
Json stored_message(int n) {
  Json record = Json::object();
  record["id"] = "m-" + std::to_string(n);
  record["from"] = n % 2 == 0 ? member_id(0) : member_id(1 + n % 3);
  record["text"] = std::string(200, static_cast<char>('a' + n % 26));
  record["at"] = 1'760'000'000'000 + n;
  if (n % 2 == 0) {
    record["out"] = true;
    record["recipients"] = Json::array({member_id(1), member_id(2), member_id(3)});
    record["delivered"] = Json::array({member_id(1), member_id(2)});
    record["readBy"] = Json::array({member_id(1)});
    record["deliveryState"] = "delivered";
    record["attemptStartedAt"] = 1'760'000'000'000 + n;
  } else {
    record["readAcked"] = n % 4 == 1;
  }
  return record;
}

// One room of `count` stored messages on a scratch store, with its open entry.
struct StoredRoom {
  explicit StoredRoom(int count) {
    Result<RecordStore> store = open_record_store(dir.file("chat.sqlite"), Bytes(32, 7));
    require(store.has_value(), "open store");
    records = std::make_unique<LocalRecords>(std::move(*store), SecretBytes(32, 2));
    Meta meta;
    meta.code = "code";
    meta.peer = member_id(0);
    for (int m = 1; m <= 3; ++m) {
      meta.members.emplace(member_id(m), Json{{"peerId", member_id(m)},
                                              {"alias", "member " + std::to_string(m)},
                                              {"avatarIndex", m},
                                              {"offline", Json{{"box", "k"}}}});
    }
    require(begin_import(records->store).has_value(), "begin import");
    for (int n = 1; n <= count; ++n) {
      const Json record = stored_message(n);
      const std::string row = record["from"].get<std::string>() + ":" + record["id"].get<std::string>();
      require(save_message(records->store, kRoom, Json::object(), MessageToSave{row, record}).has_value(),
              "save message");
    }
    require(finish_import(records->store, true).has_value(), "finish import");
    records->rooms.emplace(std::string(kRoom), RoomEntry(std::move(meta)));
  }

  bench::ScratchDir dir;
  std::unique_ptr<LocalRecords> records;
};

StoredRoom& room_of(int count) {
  static std::map<int, std::unique_ptr<StoredRoom>> rooms;
  std::unique_ptr<StoredRoom>& room = rooms[count];
  if (!room) room = std::make_unique<StoredRoom>(count);
  return *room;
}

// Arguments: room size, page size, 0 for the newest page or 1 for a page around the message 300 from the end.
void BM_HistoryPage(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const std::uint64_t limit = static_cast<std::uint64_t>(state.range(1));
  const bool around = state.range(2) == 1;
  LocalRecords& records = *room_of(count).records;
  Json args = Json{{"limit", limit}};
  if (around) args["around"] = "m-" + std::to_string(count - 300);
  Result<Json> first = history_page(records, kRoom, args);
  require(first.has_value() && first->at("messages").size() == limit, "page");
  // The same rows read alone: the newest `limit` messages up to the page's last one.
  const std::int64_t last = first->at("messages").back().at("arrivalOrder").get<std::int64_t>();
  interleaved(
      state, "page_us", "rows_us",
      [&] {
        Result<Json> page = history_page(records, kRoom, args);
        if (!page) state.SkipWithError(page.error().c_str());
        benchmark::DoNotOptimize(page);
      },
      [&] {
        auto rows = load_message_page(records.store, kRoom, 0, last + 1, limit);
        if (!rows) state.SkipWithError(rows.error().c_str());
        benchmark::DoNotOptimize(rows);
      });
}
BENCHMARK(BM_HistoryPage)
    ->ArgNames({"room", "limit", "around"})
    ->ArgsProduct({{1000, 4000}, {24, 100}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(30);

void BM_DeliverySnapshot(benchmark::State& state) {
  std::unordered_map<std::string, Json> members;
  const Json view = build_message_view(members, stored_message(2), false, 5);
  Json values = Json::array();
  for (std::string_view key : {"delivered", "readBy", "recipients", "queuedMedia", "deliveryState",
                               "attemptStartedAt", "failedRecipients", "failureReason"}) {
    values.push_back(view.contains(key) ? view.at(key) : Json(nullptr));
  }
  const std::string text = compact(values);
  interleaved(
      state, "snapshot_us", "sha256_us", [&] { benchmark::DoNotOptimize(delivery_state_view(view)); },
      [&] { benchmark::DoNotOptimize(sha256_hex(as_bytes(text))); });
}
BENCHMARK(BM_DeliverySnapshot)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace
}  // namespace morvel
