// Two room transport tasks in one process, over in-memory links in mode "auto": how many 1 KiB texts per
// second go from the sender's room domain to the other device and back as "delivered", and the 50th and
// 99th percentile of that time per message, with batches of 1, 8 and 32 texts sent at once, in rooms with no
// history and, for batches of 8, in rooms that already know 1,000 and 4,000 message ids (kept at that size
// between batches, with their look-ups made again, outside the measured time), so that a cost growing with
// the room shows. Beside them, the raw cost of sealing and opening one `enc` frame of the same text,
// measured in the same run: the crypto floor under everything else a message costs on its way (JSON, the
// store, the reliability layer, the pump's cadence). Also counted: the writes of the room row per message on
// each side, as the stores see them.
// Batches of 8 in rooms with no history run twice, with the databases on /dev/shm (the processor alone) and
// on disk (/var/tmp, or TMPDIR when set: each commit waits for the disk); the label says where they live.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "channel/channel_frame.h"
#include "channel/transport_registry.h"
#include "transport_harness.h"

namespace morvel {
namespace {

using Clock = std::chrono::steady_clock;

std::string text_of(std::size_t bytes, std::size_t n) {
  std::string text = std::to_string(n) + " ";
  text.resize(bytes, 'x');
  return text;
}

// Microseconds per seal + open of an `enc` frame carrying a message of `bytes` characters of text.
double enc_seal_open_us(std::size_t bytes) {
  Json inner = Json::object();
  inner["t"] = "message";
  inner["messageId"] = "m-0000000000000001";
  inner["text"] = text_of(bytes, 0);
  inner["files"] = Json::array();
  ChainDirection sending{SecretBytes(32, 0x42), "aaaa-member-0001", "zzzz-member-0002", 0};
  ChainDirection receiving{SecretBytes(32, 0x42), "aaaa-member-0001", "zzzz-member-0002", 0};
  constexpr int kRounds = 500;
  const auto start = Clock::now();
  for (int i = 0; i < kRounds; ++i) {
    Result<Json> frame = seal_enc_frame(sending, inner);
    if (!frame) std::abort();
    auto opened = open_enc_frame(receiving, *frame);
    if (!opened) std::abort();
    wipe_json(*opened);
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kRounds;
}

// Keeps `known` message ids in `messageIds` (and `authors`) of every device's room: fills them with ids of
// the other member at first, then drops the oldest beyond that size.
void keep_history(fakes::TransportHarness& h, std::size_t devices, std::size_t known) {
  for (std::size_t i = 0; i < devices; ++i) {
    h.with_room(i, [&](LocalRecords& local, RoomEntry& entry) {
      Meta meta = entry.meta;
      Json& ids = meta.extra["messageIds"];
      Json& authors = meta.extra["authors"];
      if (!ids.is_array()) ids = Json::array();
      if (!authors.is_object()) authors = Json::object();
      if (ids.size() == known) return;
      while (ids.size() < known) {
        const std::string id = random_token(16);
        ids.push_back(id);
        authors[id] = h.node(1 - i).id;
      }
      const std::size_t excess = ids.size() - known;
      for (std::size_t k = 0; k < excess; ++k) authors.erase(ids[k].get<std::string>());
      ids.erase(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(excess));
      if (!persist_room(local, h.node(i).room, std::move(meta))) std::abort();
      // The look-ups of the lists are made again here, outside the measured time, as a room that grew by
      // appends would have them.
      const Meta& kept = local.rooms.at(h.node(i).room).meta;
      for (const std::string_view list : kGrowingRoomLists) (void)room_list_has(kept, list, "");
      (void)registered_author(kept, "");
    });
  }
}

// Counts every write of the room row in device i's store from now on (a trigger of this connection).
void count_room_writes(fakes::TransportHarness& h, std::size_t i) {
  h.with_room(i, [](LocalRecords& local, RoomEntry&) {
    if (!local.store.database().execute(
            "CREATE TEMP TABLE room_writes(n INTEGER); INSERT INTO room_writes VALUES(0);"
            "CREATE TEMP TRIGGER count_room_insert AFTER INSERT ON rooms BEGIN UPDATE room_writes SET n=n+1; "
            "END;"
            "CREATE TEMP TRIGGER count_room_update AFTER UPDATE ON rooms BEGIN UPDATE room_writes SET n=n+1; "
            "END;")) {
      std::abort();
    }
  });
}

std::uint64_t room_writes(fakes::TransportHarness& h, std::size_t i) {
  return h.with_room(i, [](LocalRecords& local, RoomEntry&) {
    auto query = local.store.database().prepare("SELECT n FROM room_writes");
    if (!query || query->step() != sqlite::Step::row) std::abort();
    return static_cast<std::uint64_t>(query->column_int(0).value_or(0));
  });
}

bool in_outbox(fakes::TransportHarness& h, const std::string& id) {
  return h.with_room(0, [&](LocalRecords&, RoomEntry& entry) { return entry.meta.outbox.contains(id); });
}

void BM_TransportTextToDelivered(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  const auto batch = static_cast<std::size_t>(state.range(1));
  const auto history = static_cast<std::size_t>(state.range(2));
  const bool disk = state.range(3) != 0;
  const double enc_us = enc_seal_open_us(bytes);

  // The devices' databases go where the temporary directories do.
  static const std::string disk_base = getenv("TMPDIR") != nullptr ? getenv("TMPDIR") : "/var/tmp";
  const std::string base = disk ? disk_base : "/dev/shm";
  setenv("TMPDIR", base.c_str(), 1);
  state.SetLabel("databases in " + base);
  fakes::TransportHarness h(2, "auto");
  // The sender registers last, so that the wake after each send reaches it, as the front end's would.
  h.start(1);
  h.start(0);
  if (!h.run_until([&] { return h.all_established(); }, std::chrono::seconds(30))) {
    state.SkipWithError("the devices did not find each other");
    return;
  }
  std::vector<double> latencies_ms;
  std::size_t sent = 0;
  double busy_s = 0;
  count_room_writes(h, 0);
  count_room_writes(h, 1);
  std::uint64_t writes[2] = {0, 0};
  for (auto _ : state) {
    if (history > 0) keep_history(h, 2, history);
    const std::uint64_t before[2] = {room_writes(h, 0), room_writes(h, 1)};
    const auto start = Clock::now();
    std::map<std::string, Clock::time_point> waiting;
    for (std::size_t i = 0; i < batch; ++i) {
      const std::string id = h.send_text(0, text_of(bytes, sent++));
      waiting.emplace(id, Clock::now());
    }
    wake_room_transport(h.node(0).room);
    const auto limit = start + std::chrono::seconds(60);
    while (!waiting.empty()) {
      if (Clock::now() > limit) {
        state.SkipWithError("a message was not delivered within 60 s");
        return;
      }
      h.io.run_one_for(std::chrono::milliseconds(10));
      for (auto it = waiting.begin(); it != waiting.end();) {
        if (in_outbox(h, it->first)) {
          ++it;
          continue;
        }
        latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - it->second).count());
        it = waiting.erase(it);
      }
    }
    busy_s += std::chrono::duration<double>(Clock::now() - start).count();
    // What is still on its way (the last acknowledgements) is counted with the next batch.
    for (std::size_t i = 0; i < 2; ++i) writes[i] += room_writes(h, i) - before[i];
  }
  std::sort(latencies_ms.begin(), latencies_ms.end());
  const auto percentile = [&](double p) {
    if (latencies_ms.empty()) return 0.0;
    return latencies_ms[std::min(latencies_ms.size() - 1, static_cast<std::size_t>(p * latencies_ms.size()))];
  };
  state.counters["msgs_per_s"] = busy_s > 0 ? static_cast<double>(latencies_ms.size()) / busy_s : 0;
  state.counters["p50_ms"] = percentile(0.50);
  state.counters["p99_ms"] = percentile(0.99);
  // Frames the links carried per message (the message, "delivered", the envelope acknowledgement and the
  // acknowledgement of each: 6 without loss), and restarts (0 unless something is wrong).
  std::size_t carried = 0;
  for (const std::string_view route : kRoutePreference) {
    carried += h.network->counters(std::string(route)).carried;
  }
  state.counters["frames_per_msg"] =
      latencies_ms.empty() ? 0 : static_cast<double>(carried) / latencies_ms.size();
  state.counters["restarts"] =
      static_cast<double>(h.node(0).counters->restarts + h.node(1).counters->restarts);
  // Writes of the room row per message on each side, as the stores count them (the store's own work that
  // grows with the room's history).
  const double messages = latencies_ms.empty() ? 1 : static_cast<double>(latencies_ms.size());
  state.counters["sender_writes_per_msg"] = static_cast<double>(writes[0]) / messages;
  state.counters["receiver_writes_per_msg"] = static_cast<double>(writes[1]) / messages;
  state.counters["enc_seal_open_us"] = enc_us;
  state.counters["p50_over_enc"] = enc_us > 0 ? percentile(0.50) * 1000 / enc_us : 0;
}
// Arguments: text bytes, texts sent at once, message ids the rooms already know, storage (0: /dev/shm, 1:
// disk).
BENCHMARK(BM_TransportTextToDelivered)
    ->Args({1024, 1, 0, 0})
    ->Args({1024, 8, 0, 0})
    ->Args({1024, 8, 0, 1})
    ->Args({1024, 32, 0, 0})
    ->Args({1024, 8, 1000, 0})
    ->Args({1024, 8, 4000, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

}  // namespace
}  // namespace morvel
