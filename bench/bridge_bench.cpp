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
//   records' own summary of every room) over the same rooms;
// - the channel router: dispatching "update-state" (lock-free) and "room-state" (a session channel, both
//   locks, the session check and the room lookup) through a table whose operations answer at once, beside
//   running the same operations directly;
// - publish_room_views of an unchanged room of 2 and 64 members (every view built and hashed, nothing sent
//   but the global channels and the transparency summary) beside building its two views alone;
// - a pass of the room event task over 1, 100 and 1,000 pending messages of the open room (each looked up,
//   viewed and compared with what the front end was shown) beside as many find_message_by_logical_id calls;
// - a pass of the room state task with 1 and 100 changed rooms beside publish_room_views of the same rooms;
// - the message channels that read many rows with both locks held: "room-history" (every message, full
//   views), "room-history-page" of 24 and 100, and "room-mark-all-read" over a room whose messages are all
//   incoming and already acknowledged, its `unread` at 1 so that the walk runs, in rooms of 1,000 and 4,000
//   messages, each beside load_message_page of the same rows; the figure is how long the program waits for
//   the locks while the channel runs;
// - "room-send" of a short text to 1 and 8 members beside send_message alone.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "bridge/app_views.h"
#include "bridge/bridge.h"
#include "bridge/message_channels.h"
#include "bridge/message_views.h"
#include "bridge/room_event_task.h"
#include "bridge/room_state_task.h"
#include "bridge/room_views.h"
#include "bridge/router.h"
#include "bridge/tests/idle_update_host.h"
#include "control/updates.h"
#include "memory_credential_store.h"
#include "morvel/crypto.h"
#include "morvel/encoding.h"
#include "morvel/offline.h"
#include "morvel/record_store.h"
#include "online/emoji.h"
#include "records/model.h"
#include "records/records_open.h"
#include "records/session_lock.h"
#include "rooms/domain.h"
#include "rooms/send.h"
#include "scratch_dir.h"
#include "system/services.h"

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
                 Anchor anchor, int batch = kBatch) {
  double figure_time = 0;
  double anchor_time = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < batch; ++i) figure();
    const Clock::time_point middle = Clock::now();
    for (int i = 0; i < batch; ++i) anchor();
    const Clock::time_point end = Clock::now();
    const double figure_seconds = std::chrono::duration<double>(middle - start).count();
    state.SetIterationTime(figure_seconds / batch);
    figure_time += figure_seconds;
    anchor_time += std::chrono::duration<double>(end - middle).count();
    runs += batch;
  }
  state.counters[figure_name] = figure_time / static_cast<double>(runs) * 1e6;
  state.counters[anchor_name] = anchor_time / static_cast<double>(runs) * 1e6;
  state.counters["ratio"] = figure_time / anchor_time;
}

// Times `figure` and then `anchor` once per iteration, after an untimed `prepare`; the figure is the
// benchmark's time.
template <class Prepare, class Figure, class Anchor>
void prepared_beside(benchmark::State& state, const char* figure_name, const char* anchor_name,
                     Prepare prepare, Figure figure, Anchor anchor) {
  double figure_time = 0;
  double anchor_time = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    prepare();
    const Clock::time_point start = Clock::now();
    figure();
    const Clock::time_point middle = Clock::now();
    anchor();
    const Clock::time_point end = Clock::now();
    const double figure_seconds = std::chrono::duration<double>(middle - start).count();
    state.SetIterationTime(figure_seconds);
    figure_time += figure_seconds;
    anchor_time += std::chrono::duration<double>(end - middle).count();
    ++runs;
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

// ---- The channel router and the publication of a room's views.

class NullSink final : public EventSink {
 public:
  Result<void> emit(std::string_view, const Json&) override { return {}; }
};

class NullServices final : public NativeServices {
 public:
  boost::asio::awaitable<Result<Json>> native_request(std::string, Json) override { co_return Json(); }
};

class NullBridgeShell final : public BridgeShell {
 public:
  Result<void> start_room_tasks(std::string_view) override { return {}; }
  void stop_room_tasks(std::string_view) override {}
  void clear_settled_notifications(std::string_view) override {}
  void clear_message_notification(std::optional<std::string>, std::optional<std::string>) override {}
  void start_notify_message_task(std::string, std::string) override {}
  std::optional<std::int64_t> notification_cursor(std::string_view) override { return std::nullopt; }
  void set_notification_cursor(std::string_view, std::int64_t) override {}
  void update_tray(std::uint64_t) override {}
  void show_main_window() override {}
  boost::asio::awaitable<Result<Json>> boot_session() override { co_return Json(); }
  Result<Json> sound_state() override { return Json(); }
  Result<Json> set_sound_enabled(bool) override { return Json(); }
  boost::asio::awaitable<Result<Json>> play_message_sound() override { co_return Json(); }
  boost::asio::awaitable<Result<Json>> notification_status() override { co_return Json(); }
  Result<void> open_diagnostics_window() override { return {}; }
  Result<void> copy_diagnostics() override { return {}; }
  Result<void> start_window_drag() override { return {}; }
  Result<bool> open_address(std::string_view) override { return true; }
  Result<bool> reveal_file(const std::filesystem::path&) override { return true; }
};

constexpr std::string_view kSessionToken = "5b0c9e7e-0d5c-4a8e-9a1e-2f61c1b6c0de";

// The bridge's application over records in a scratch directory holding one running room of `members`
// members, open in the current session.
struct BridgeBench {
  explicit BridgeBench(int members) {
    Result<RecordStore> store = open_record_store(dir.file("chat.sqlite"), Bytes(32, 7));
    require(store.has_value(), "open store");
    SharedRecords records = share_local_records(LocalRecords(std::move(*store), SecretBytes(32, 2)));
    (*records->lock(kRecordsBusy))
        ->rooms.emplace(std::string(kRoom), RoomEntry(running_room(members, room_code())));
    **slot.lock(kRecordsBusy) = std::move(records);
    auto locked = bridge.lock("busy");
    (*locked)->session_id = std::string(kSessionToken);
    (*locked)->room_id = std::string(kRoom);
  }

  BridgeApp app() {
    return BridgeApp{
        .bridge = bridge,
        .records = slot,
        .session_lock = session_lock,
        .privacy = PrivacyLockApp{.lock = session_lock,
                                  .data_directory = [] { return Result<std::filesystem::path>{}; },
                                  .events = sink,
                                  .services = services},
        .updates = update_host,
        .services = services,
        .events = sink,
        .credentials = credentials,
        .data_directory = [] { return Result<std::filesystem::path>{}; },
        .clock = system_clock(),
        .executor = io.get_executor(),
        .blocking = io.get_executor(),
        .shell = shell,
        .emoji = emoji,
        .emoji_fetch_permits = emoji_fetch_permits};
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    std::future<T> done = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.restart();
    io.run();
    return done.get();
  }

  bench::ScratchDir dir;
  boost::asio::io_context io;
  Guarded<Bridge> bridge;
  RecordsSlot slot;
  SessionLock session_lock;
  NullSink sink;
  NullServices services;
  NullBridgeShell shell;
  Emoji emoji;
  AsyncSemaphore emoji_fetch_permits{kEmojiFetchPermits};
  MemoryCredentialStore credentials;
  Updates updates;
  UpdateHost update_host = fakes::idle_update_host(updates, sink, system_clock());
};

// A channel dispatched through the router beside its operation run directly (a lock-free one awaited, a
// record one under both locks).
void BM_DispatchChannel(benchmark::State& state) {
  BridgeBench bench(2);
  const bool session = state.range(0) == 1;
  const std::string channel = session ? "room-state" : "update-state";
  ChannelTable table(legacy_channels());
  LockFreeOperation lock_free = [](const BridgeApp&, Json) -> boost::asio::awaitable<Result<Json>> {
    co_return Json::object();
  };
  RecordOperation record = [](const RecordCall&) -> Result<Json> { return Json::object(); };
  table.set_lock_free(channel, lock_free);
  table.set_record(channel, record);
  // The after-step of a session channel publishes; here it is part of what dispatching costs.
  const Json args = Json::array({Json{{"sessionId", std::string(kSessionToken)}}});
  BridgeApp app = bench.app();
  require(bench.run(dispatch_legacy_channel(app, table, channel, args)).has_value(), "dispatch");
  interleaved(
      state, "dispatch_us", "direct_us",
      [&] { benchmark::DoNotOptimize(bench.run(dispatch_legacy_channel(app, table, channel, args))); },
      [&] {
        if (!session) {
          benchmark::DoNotOptimize(bench.run(lock_free(app, args[0])));
          return;
        }
        auto bridge = bench.bridge.lock("busy");
        SharedRecords records = **bench.slot.lock(kRecordsBusy);
        auto locked = records->lock(kRecordsBusy);
        benchmark::DoNotOptimize(record(RecordCall{app, **bridge, **locked, kRoom, args[0], nullptr}));
      });
}
BENCHMARK(BM_DispatchChannel)
    ->ArgName("session")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(200);

void BM_PublishUnchangedRoom(benchmark::State& state) {
  BridgeBench bench(static_cast<int>(state.range(0)));
  BridgeApp app = bench.app();
  publish_room_views(app,
                     kRoom);  // the first publication sends both views; the timed ones find them unchanged
  SharedRecords records = **bench.slot.lock(kRecordsBusy);
  const ConnectivityGates gates = connectivity_gates();
  interleaved(
      state, "publish_us", "views_us", [&] { publish_room_views(app, kRoom); },
      [&] {
        auto locked = records->lock(kRecordsBusy);
        benchmark::DoNotOptimize(room_status_view(**locked, kRoom, gates));
        benchmark::DoNotOptimize(profiles_view(**locked, kRoom));
      });
}
BENCHMARK(BM_PublishUnchangedRoom)
    ->ArgName("members")
    ->Arg(2)
    ->Arg(64)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(200);

// One pass of the room event task over `state.range(0)` pending messages of the open room, each already shown
// (so the pass sends nothing and measures the look-ups, views and comparisons), beside looking the same
// messages up alone.
void BM_RoomEventPass(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  BridgeBench bench(3);
  SharedRecords records = **bench.slot.lock(kRecordsBusy);
  std::vector<std::string> ids;
  {
    auto locked = records->lock(kRecordsBusy);
    LocalRecords& open = **locked;
    open.current_room = std::string(kRoom);
    require(begin_import(open.store).has_value(), "begin import");
    for (int n = 1; n <= count; ++n) {
      const Json record = stored_message(n);
      ids.push_back(record["id"].get<std::string>());
      const std::string row = record["from"].get<std::string>() + ":" + ids.back();
      require(save_message(open.store, kRoom, Json::object(), MessageToSave{row, record}).has_value(),
              "save message");
    }
    require(finish_import(open.store, true).has_value(), "finish import");
  }
  const auto mark_pending = [&] {
    auto locked = records->lock(kRecordsBusy);
    auto& pending = (*locked)->pending_messages[std::string(kRoom)];
    for (const std::string& id : ids) pending.emplace(id, false);
  };
  BridgeApp app = bench.app();
  mark_pending();
  forward_room_messages_pass(app);
  require((*bench.bridge.lock("busy"))->delivery_states.size() == ids.size(), "first pass");
  prepared_beside(
      state, "pass_us", "lookups_us", mark_pending, [&] { forward_room_messages_pass(app); },
      [&] {
        auto locked = records->lock(kRecordsBusy);
        for (const std::string& id : ids) {
          benchmark::DoNotOptimize(find_message_by_logical_id((*locked)->store, kRoom, id));
        }
      });
}
BENCHMARK(BM_RoomEventPass)
    ->ArgName("pending")
    ->Arg(1)
    ->Arg(100)
    ->Arg(1000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(50);

// One pass of the room state task with `state.range(0)` changed rooms of 8 members (nothing to scan, no
// deadline due, the safety state unchanged), beside publish_room_views of the same rooms.
void BM_RoomStatePass(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  BridgeBench bench(8);
  SharedRecords records = **bench.slot.lock(kRecordsBusy);
  std::vector<std::string> rooms = {std::string(kRoom)};
  {
    auto locked = records->lock(kRecordsBusy);
    for (int n = 1; n < count; ++n) {
      rooms.push_back("room-" + std::to_string(100000 + n));
      (*locked)->rooms.emplace(rooms.back(), RoomEntry(running_room(8, room_code())));
    }
  }
  BridgeApp app = bench.app();
  RoomStateTask task(app, {}, [](bool) {});
  task.pass();  // the first pass runs the two interval jobs and sends the safety state
  prepared_beside(
      state, "pass_us", "publish_us",
      [&] {
        for (const std::string& room : rooms) mark_room_changed(room, 0);
      },
      [&] { task.pass(); },
      [&] {
        for (const std::string& room : rooms) publish_room_views(app, room);
      });
}
BENCHMARK(BM_RoomStatePass)
    ->ArgName("rooms")
    ->Arg(1)
    ->Arg(100)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(50);
// ---- The message channels.

// Every row of the room read alone, `page` at a time, newest page first.
void read_all_rows(RecordStore& store, std::uint64_t page, benchmark::State& state) {
  std::optional<std::int64_t> before;
  while (true) {
    auto rows = load_message_page(store, kRoom, 0, before, page);
    if (!rows) {
      state.SkipWithError(rows.error().c_str());
      return;
    }
    if (rows->empty()) return;
    before = rows->front().arrival;
    benchmark::DoNotOptimize(rows);
  }
}

// A room of `count` incoming messages, every one already acknowledged (its id in `readSent`), with a code
// that decodes, so that the receipts' room checks pass.
struct AcknowledgedRoom {
  explicit AcknowledgedRoom(int count) {
    Result<RecordStore> store = open_record_store(dir.file("chat.sqlite"), Bytes(32, 7));
    require(store.has_value(), "open store");
    records = std::make_unique<LocalRecords>(std::move(*store), SecretBytes(32, 2));
    Meta meta = running_room(3, room_code());
    Json read_sent = Json::array();
    require(begin_import(records->store).has_value(), "begin import");
    for (int n = 1; n <= count; ++n) {
      Json record = stored_message(2 * n + 1);
      record["readAcked"] = true;
      read_sent.push_back(record["id"]);
      const std::string row = record["from"].get<std::string>() + ":" + record["id"].get<std::string>();
      require(save_message(records->store, kRoom, Json::object(), MessageToSave{row, record}).has_value(),
              "save message");
    }
    require(finish_import(records->store, true).has_value(), "finish import");
    meta.extra["readSent"] = std::move(read_sent);
    records->rooms.emplace(std::string(kRoom), RoomEntry(std::move(meta)));
  }

  bench::ScratchDir dir;
  std::unique_ptr<LocalRecords> records;
};

// Arguments: room size.
void BM_RoomHistoryChannel(benchmark::State& state) {
  BridgeBench bench(2);
  const BridgeApp app = bench.app();
  LocalRecords& records = *room_of(static_cast<int>(state.range(0))).records;
  Bridge bridge;
  const Json argument = Json::object();
  const RecordCall call{app, bridge, records, kRoom, argument, nullptr};
  require(room_history(call).value().size() == static_cast<std::size_t>(state.range(0)), "history");
  interleaved(
      state, "history_us", "rows_us",
      [&] {
        Result<Json> history = room_history(call);
        if (!history) state.SkipWithError(history.error().c_str());
        benchmark::DoNotOptimize(history);
      },
      [&] { read_all_rows(records.store, kHistoryWalkPageSize, state); });
}
BENCHMARK(BM_RoomHistoryChannel)
    ->ArgName("room")
    ->Arg(1000)
    ->Arg(4000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(3);

// Arguments: room size, page size.
void BM_RoomHistoryPageChannel(benchmark::State& state) {
  BridgeBench bench(2);
  const BridgeApp app = bench.app();
  LocalRecords& records = *room_of(static_cast<int>(state.range(0))).records;
  const std::uint64_t limit = static_cast<std::uint64_t>(state.range(1));
  Bridge bridge;
  const Json argument = Json{{"sessionId", std::string(kSessionToken)}, {"limit", limit}};
  const RecordCall call{app, bridge, records, kRoom, argument, nullptr};
  require(room_history_page(call).value().at("messages").size() == limit, "page");
  interleaved(
      state, "page_us", "rows_us",
      [&] {
        Result<Json> page = room_history_page(call);
        if (!page) state.SkipWithError(page.error().c_str());
        benchmark::DoNotOptimize(page);
      },
      [&] {
        auto rows = load_message_page(records.store, kRoom, 0, std::nullopt, limit);
        if (!rows) state.SkipWithError(rows.error().c_str());
        benchmark::DoNotOptimize(rows);
      });
}
BENCHMARK(BM_RoomHistoryPageChannel)
    ->ArgNames({"room", "limit"})
    ->ArgsProduct({{1000, 4000}, {24, 100}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(30);

// Arguments: room size.
void BM_RoomMarkAllReadChannel(benchmark::State& state) {
  BridgeBench bench(2);
  const BridgeApp app = bench.app();
  const int count = static_cast<int>(state.range(0));
  AcknowledgedRoom room(count);
  LocalRecords& records = *room.records;
  Bridge bridge;
  const Json argument = Json::object();
  const RecordCall call{app, bridge, records, kRoom, argument, nullptr};
  set_window_active(true);
  // The walk runs only while something is unread.
  auto walk = [&] {
    records.rooms.at(std::string(kRoom)).meta.unread = 1;
    Result<Json> answer = room_mark_all_read(call);
    if (!answer) state.SkipWithError(answer.error().c_str());
    return answer;
  };
  require(walk().value().at("readIds").size() == static_cast<std::size_t>(count), "walk");
  interleaved(
      state, "walk_us", "rows_us", [&] { benchmark::DoNotOptimize(walk()); },
      [&] { read_all_rows(records.store, kReadWalkPageSize, state); }, 1);
  set_window_active(false);
}
// One walk a batch: every message goes through the room domain's receipt call with the row the walk read (a
// check of the room's code and a look-up among the receipts already sent each).
BENCHMARK(BM_RoomMarkAllReadChannel)
    ->ArgName("room")
    ->Arg(1000)
    ->Arg(4000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// Arguments: members. Each batch starts from the same room (its outbox and wire outbox empty), so the limits
// of waiting messages never refuse a send.
void BM_RoomSendChannel(benchmark::State& state) {
  BridgeBench bench(2);
  const BridgeApp app = bench.app();
  bench::ScratchDir dir;
  Result<RecordStore> store = open_record_store(dir.file("chat.sqlite"), Bytes(32, 7));
  require(store.has_value(), "open store");
  LocalRecords records(std::move(*store), SecretBytes(32, 2));
  Meta base = running_room(static_cast<int>(state.range(0)), room_code());
  // Members as the room's profiles give them: each with a real offline capability, every own message is
  // also sealed for the mailbox.
  for (auto& [id, member] : base.members) {
    Meta theirs;
    member["offline"] = offline_capability(room_offline_keys(theirs).value());
  }
  base.extra.erase("offlineKeys");  // the running room's stand-in pair cannot seal
  require(room_offline_keys(base).has_value(), "own offline keys");
  records.rooms.emplace(std::string(kRoom), RoomEntry(base));
  Bridge bridge;
  const Json argument = Json{{"payload", Json{{"text", "晚上七点见"}}}};
  const RecordCall call{app, bridge, records, kRoom, argument, nullptr};
  const Json payload = argument["payload"];
  auto reset = [&] { records.rooms.at(std::string(kRoom)).meta = base; };
  double figure_time = 0;
  double anchor_time = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    reset();
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      Result<Json> view = room_send(call);
      if (!view) state.SkipWithError(view.error().c_str());
      benchmark::DoNotOptimize(view);
    }
    const Clock::time_point middle = Clock::now();
    reset();
    const Clock::time_point anchor_start = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      Result<Json> sent = send_message(records, kRoom, payload);
      if (!sent) state.SkipWithError(sent.error().c_str());
      benchmark::DoNotOptimize(sent);
    }
    const Clock::time_point end = Clock::now();
    const double figure_seconds = std::chrono::duration<double>(middle - start).count();
    state.SetIterationTime(figure_seconds / kBatch);
    figure_time += figure_seconds;
    anchor_time += std::chrono::duration<double>(end - anchor_start).count();
    runs += kBatch;
  }
  state.counters["send_channel_us"] = figure_time / static_cast<double>(runs) * 1e6;
  state.counters["send_message_us"] = anchor_time / static_cast<double>(runs) * 1e6;
  state.counters["ratio"] = figure_time / anchor_time;
}
BENCHMARK(BM_RoomSendChannel)
    ->ArgName("members")
    ->Arg(1)
    ->Arg(8)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(20);

}  // namespace
}  // namespace morvel
