// What the front-end bridge's views cost on top of the reads they are built from, each timed beside its
// reference in the same run, interleaved batch by batch:
// - a history page of 24 and of 100 messages, the newest and one centred on a message, in rooms of 1,000 and
//   4,000 stored messages, beside load_message_page of the same rows (the views should add at most about a
//   third: counters page_us, rows_us, ratio);
// - a delivery snapshot beside SHA-256 of the same compact text alone;
// - what one publication of a room costs: room_status_view and profiles_view, each written compact and
// hashed,
//   for rooms of 2, 16 and 64 members, beside compact and SHA-256 of the same two JSON values alone;
// - saved_rooms_view and unread_state_view over 10, 100 and 1,000 open rooms, beside sorted_room_list (the
//   records' own summary of every room) over the same rooms.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "bridge/app_views.h"
#include "bridge/message_views.h"
#include "bridge/room_views.h"
#include "morvel/crypto.h"
#include "morvel/encoding.h"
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

// A room as the transports and routes keep it while it runs: `members` members with profiles and identities,
// half of them linked, routes and discovery entries, two messages waiting in the outbox.
Meta running_room(int members, const std::string& code) {
  Meta meta;
  meta.code = code;
  meta.peer = member_id(0);
  meta.alias = "me";
  meta.name = "a room";
  meta.unread = 3;
  Json online = Json::array();
  Json routes = Json::object();
  for (int m = 1; m <= members; ++m) {
    const std::string id = member_id(m);
    meta.members.emplace(
        id,
        Json{{"peerId", id},
             {"alias", "member " + std::to_string(m)},
             {"avatarIndex", m},
             {"avatarImage", ""},
             {"offline", Json{{"box", std::string(43, 'b')}, {"sign", std::string(43, 's')}}},
             {"identity", Json{{"publicKey", std::string(59, 'k')}, {"fingerprint", std::string(71, 'F')}}},
             {"messageActions", 1},
             {"stickers", 1},
             {"images", 1}});
    if (m % 2 == 0) online.push_back(id);
    routes[id] = m % 3 == 0 ? "lan" : "internet";
  }
  meta.outbox.emplace("m-1", Json{{"queuedMedia", true}});
  meta.outbox.emplace("m-2", Json{{"queuedMedia", false}});
  meta.extra = Json{{"mode", "auto"},
                    {"retention", "room"},
                    {"expiresAt", 0},
                    {"offlineKeys", Json{{"k", 1}}},
                    {"mailboxStatus", "connected"},
                    {"onlinePeers", online},
                    {"transportPeers", online},
                    {"routes", routes},
                    {"discovery", Json{{"lan", Json{{"status", "discovering"}, {"networkEpoch", 0}}},
                                       {"internet", Json{{"status", "connected"}, {"networkEpoch", 0}}}}},
                    {"relayConnected", true},
                    {"avatarIndex", 5}};
  return meta;
}

// A room code that decodes, as stored rooms carry one: version 4, "auto", no owner.
std::string room_code() {
  const Json rules = {{"v", 4},
                      {"mode", "auto"},
                      {"retention", "room"},
                      {"expiresAt", 0},
                      {"relayUrl", "wss://relay.example.invalid"},
                      {"secret", encode_base64url(Bytes(32, 3))}};
  return "HM4-" + encode_base64url(as_bytes(compact(rules)));
}

void BM_PublishRoomViews(benchmark::State& state) {
  bench::ScratchDir dir;
  Result<RecordStore> store = open_record_store(dir.file("chat.sqlite"), Bytes(32, 7));
  require(store.has_value(), "open store");
  LocalRecords records(std::move(*store), SecretBytes(32, 2));
  records.rooms.emplace(std::string(kRoom),
                        RoomEntry(running_room(static_cast<int>(state.range(0)), room_code())));
  require(room_status_view(records, kRoom, {})["version"] == 4, "room code");
  const ConnectivityGates gates{true, true, 0};
  const Json status = room_status_view(records, kRoom, gates);
  const Json profiles = profiles_view(records, kRoom);
  interleaved(
      state, "views_us", "hash_us",
      [&] {
        benchmark::DoNotOptimize(sha256_hex(as_bytes(compact(room_status_view(records, kRoom, gates)))));
        benchmark::DoNotOptimize(sha256_hex(as_bytes(compact(profiles_view(records, kRoom)))));
      },
      [&] {
        benchmark::DoNotOptimize(sha256_hex(as_bytes(compact(status))));
        benchmark::DoNotOptimize(sha256_hex(as_bytes(compact(profiles))));
      });
}
BENCHMARK(BM_PublishRoomViews)
    ->ArgName("members")
    ->Arg(2)
    ->Arg(16)
    ->Arg(64)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(200);

// `count` open rooms of 8 members each, every third one with unread messages, every tenth one left.
struct OpenRooms {
  explicit OpenRooms(int count) {
    Result<RecordStore> store = open_record_store(dir.file("chat.sqlite"), Bytes(32, 7));
    require(store.has_value(), "open store");
    records = std::make_unique<LocalRecords>(std::move(*store), SecretBytes(32, 2));
    const std::string code = room_code();
    for (int n = 0; n < count; ++n) {
      Meta meta = running_room(8, code);
      meta.unread = n % 3 == 0 ? static_cast<std::uint64_t>(n % 7 + 1) : 0;
      if (n % 10 == 9) meta.extra["left"] = true;
      records->rooms.emplace("room-" + std::to_string(100000 + n * 7919 % 100000),
                             RoomEntry(std::move(meta)));
    }
  }

  bench::ScratchDir dir;
  std::unique_ptr<LocalRecords> records;
};

// One of the two record views over `state.range(0)` open rooms, beside sorted_room_list of the same rooms.
template <class View>
void over_open_rooms(benchmark::State& state, const char* figure_name, View view) {
  OpenRooms rooms(static_cast<int>(state.range(0)));
  interleaved(
      state, figure_name, "room_list_us", [&] { benchmark::DoNotOptimize(view(*rooms.records)); },
      [&] { benchmark::DoNotOptimize(sorted_room_list(*rooms.records)); });
}

void BM_SavedRoomsView(benchmark::State& state) { over_open_rooms(state, "saved_us", saved_rooms_view); }
void BM_UnreadStateView(benchmark::State& state) { over_open_rooms(state, "unread_us", unread_state_view); }
// 10, 100 and 1,000 open rooms.
void room_counts(benchmark::internal::Benchmark* family) {
  family->ArgName("rooms")->Arg(10)->Arg(100)->Arg(1000)->UseManualTime()->Iterations(20);
  family->Unit(benchmark::kMicrosecond);
}
BENCHMARK(BM_SavedRoomsView)->Apply(room_counts);
BENCHMARK(BM_UnreadStateView)->Apply(room_counts);

}  // namespace
}  // namespace morvel
