// One 1 KiB text's life between two devices in one room, per side, as the room's history grows: sent on A,
// then every wire item carried the way the transports carry it (a sealed envelope opened by the other side's
// mailbox path, each member channel acknowledgement taking its item off the sender) until nothing waits:
// the message stored on B, "delivered" back on A, the envelope acknowledgements both ways. The room domain
// is called directly (no transport, no network) in rooms that already know 0, 1,000 and 4,000 message ids.
// Processor time per message and side beside the anchor measured in the same iterations: one write of the
// same room's record (its stored form written and sealed into the store) on that side. Also counted: the
// room-row writes per message on each side, as the store sees them (a trigger counts them).
// `total_over_0ids` is both sides' time at this size divided by the same at 0 ids, from the same run. The
// databases live on /dev/shm, so a disk's flush is not counted.
#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "channel/peer_session.h"
#include "morvel/offline.h"
#include "morvel/random.h"
#include "morvel/record_store.h"
#include "records/model.h"
#include "room_codes.h"
#include "rooms/domain.h"
#include "rooms/receive.h"
#include "rooms/send.h"
#include "scratch_dir.h"

namespace morvel {
namespace {

using morvel::bench::ScratchDir;

double cpu_us() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "room_growth_bench: %s\n", what);
    std::abort();
  }
}

struct Device {
  explicit Device(const std::string& code) {
    records = share_local_records(
        LocalRecords(open_record_store(directory.file("chat.sqlite"), view(random_secret(32))).value(),
                     random_secret(32)));
    auto locked = records->lock(kRecordsBusy);
    require(locked.has_value(), "lock");
    room = add_room(**locked, code, "device", "").value();
    LocalRecords& local = **locked;
    peer = local.rooms.at(room).meta.peer;
    Meta copy = local.rooms.at(room).meta;
    capability = offline_capability(room_offline_keys(copy).value());
    // Every write of the room row, counted where the store makes it.
    require(local.store.database().execute(
                "CREATE TEMP TABLE room_writes(n INTEGER); INSERT INTO room_writes VALUES(0);"
                "CREATE TEMP TRIGGER count_room_insert AFTER INSERT ON rooms BEGIN "
                "UPDATE room_writes SET n=n+1; END;"
                "CREATE TEMP TRIGGER count_room_update AFTER UPDATE ON rooms BEGIN "
                "UPDATE room_writes SET n=n+1; END;"),
            "counting trigger");
  }

  std::uint64_t room_writes() {
    auto locked = records->lock(kRecordsBusy);
    auto query = (*locked)->store.database().prepare("SELECT n FROM room_writes");
    require(query && query->step() == sqlite::Step::row, "count");
    return static_cast<std::uint64_t>(query->column_int(0).value_or(0));
  }

  // The room's history: `known` message ids of the other member, in `messageIds` and `authors`.
  void keep_history(std::size_t known, const std::string& other) {
    auto locked = records->lock(kRecordsBusy);
    Meta meta = (*locked)->rooms.at(room).meta;
    Json ids = Json::array();
    Json authors = Json::object();
    for (std::size_t i = 0; i < known; ++i) {
      const std::string id = random_token(16);
      ids.push_back(id);
      authors[id] = other;
    }
    meta.extra["messageIds"] = std::move(ids);
    meta.extra["authors"] = std::move(authors);
    require(persist_room(**locked, room, std::move(meta)).has_value(), "history");
  }

  // Microseconds of processor time for one write of the room's stored record.
  double room_write_us() {
    auto locked = records->lock(kRecordsBusy);
    const double start = cpu_us();
    Result<Json> row = write_room_meta((*locked)->rooms.at(room).meta);
    require(row && save_room((*locked)->store, room, *row).has_value(), "room write");
    wipe_json(*row);
    return cpu_us() - start;
  }

  ScratchDir directory{"/dev/shm"};
  SharedRecords records;
  std::string room;
  std::string peer;
  Json capability;
};

Json profile_of(const Device& device) {
  return Json{{"t", "profile"},   {"alias", "member"},           {"avatarImage", ""},
              {"avatarIndex", 0}, {"messageActions", 1},         {"images", 1},
              {"stickers", 1},    {"offline", device.capability}};
}

void introduce(Device& to, const Device& from) {
  auto locked = to.records->lock(kRecordsBusy);
  require(receive_room_envelope(**locked, to.room, from.peer, profile_of(from)).has_value(), "profile");
  Meta meta = (*locked)->rooms.at(to.room).meta;
  meta.extra["wireOutbox"] = Json::object();
  require(persist_room(**locked, to.room, std::move(meta)).has_value(), "clear");
}

// The waiting wire items of `from`, oldest first: (key, item).
std::vector<std::pair<std::string, Json>> waiting(Device& from) {
  auto locked = from.records->lock(kRecordsBusy);
  const Json& outbox = (*locked)->rooms.at(from.room).meta.extra["wireOutbox"];
  std::vector<std::pair<std::string, Json>> items;
  for (const auto& [key, item] : outbox.items()) items.emplace_back(key, item);
  return items;
}

// Carries every new item of `from` to `to` as the transport does: a sealed item as its envelope, opened on
// the other side; an item whose member channel acknowledgement ends it (an "envelope-ack", or a reply
// without an envelope) taken off `from` afterwards. Processor time goes to the side that spent it.
void carry(Device& from, Device& to, std::set<std::string>& carried, double& from_us, double& to_us) {
  std::set<std::string, std::less<>> acked;
  for (auto& [key, item] : waiting(from)) {
    if (!carried.insert(key).second) continue;
    const Json& payload = item["payload"];
    const std::string kind(get_string(payload, "t").value_or(""));
    const Json* envelope = get_member(item, "envelope");
    const bool sealed = envelope != nullptr && envelope->is_object();
    const double start = cpu_us();
    {
      auto locked = to.records->lock(kRecordsBusy);
      if (sealed) {
        require(receive_offline_envelope(**locked, to.room, *envelope).has_value(), "open envelope");
      } else {
        require(receive_room_envelope(**locked, to.room, from.peer, payload).has_value(), "receive");
      }
    }
    to_us += cpu_us() - start;
    if (kind == "envelope-ack" || (!sealed && kind != "message")) acked.insert(key);
  }
  if (acked.empty()) return;
  const double start = cpu_us();
  require(remove_wire_items(from.records, from.room, acked).has_value(), "acked");
  from_us += cpu_us() - start;
}

double zero_ids_total_us = 0;

// Arguments: message ids the rooms already know; whether the members carry offline capabilities (their items
// are then sealed envelopes, as between members that met each other's mailbox keys).
void BM_MessageLifeByHistory(benchmark::State& state) {
  const auto history = static_cast<std::size_t>(state.range(0));
  const std::string code = fakes::lasting_room_code(9);
  Device a(code);
  Device b(code);
  introduce(a, b);
  introduce(b, a);
  a.keep_history(history, b.peer);
  b.keep_history(history, a.peer);

  double send_us = 0, a_us = 0, b_us = 0, write_a_us = 0, write_b_us = 0;
  const Json text = Json{{"text", std::string(1024, 'x')}};
  std::size_t messages = 0;
  std::uint64_t writes_a = 0, writes_b = 0;
  std::set<std::string> carried_a, carried_b;
  const auto one_message = [&](bool measured) {
    const std::uint64_t before_a = a.room_writes(), before_b = b.room_writes();
    double a_spent = 0, b_spent = 0;
    const double start = cpu_us();
    {
      auto locked = a.records->lock(kRecordsBusy);
      require(send_message(**locked, a.room, text).has_value(), "send");
    }
    const double sent = cpu_us() - start;
    for (int round = 0; round < 4; ++round) {
      carry(a, b, carried_a, a_spent, b_spent);
      carry(b, a, carried_b, b_spent, a_spent);
    }
    require(waiting(a).empty() && waiting(b).empty(), "everything carried");
    if (!measured) return;
    send_us += sent;
    a_us += sent + a_spent;
    b_us += b_spent;
    writes_a += a.room_writes() - before_a;
    writes_b += b.room_writes() - before_b;
    write_a_us += a.room_write_us();
    write_b_us += b.room_write_us();
    ++messages;
  };
  one_message(false);
  for (auto _ : state) one_message(true);

  const auto per = [&](double total) { return messages > 0 ? total / static_cast<double>(messages) : 0; };
  const double total = per(a_us + b_us);
  if (history == 0) zero_ids_total_us = total;
  state.counters["A_send_us"] = per(send_us);
  state.counters["A_us"] = per(a_us);
  state.counters["B_us"] = per(b_us);
  state.counters["total_us"] = total;
  state.counters["A_room_write_us"] = per(write_a_us);
  state.counters["B_room_write_us"] = per(write_b_us);
  state.counters["A_over_room_write"] = per(a_us) / std::max(1e-9, per(write_a_us));
  state.counters["B_over_room_write"] = per(b_us) / std::max(1e-9, per(write_b_us));
  state.counters["A_writes_per_msg"] = per(static_cast<double>(writes_a));
  state.counters["B_writes_per_msg"] = per(static_cast<double>(writes_b));
  state.counters["total_over_0ids"] = zero_ids_total_us > 0 ? total / zero_ids_total_us : 0;
}
// The 0 row runs first: the others divide by it.
BENCHMARK(BM_MessageLifeByHistory)
    ->Arg(0)
    ->Arg(1000)
    ->Arg(4000)
    ->Iterations(60)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morvel
