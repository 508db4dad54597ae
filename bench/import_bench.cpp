// The import of an older installation as it grows: time per imported message for 1,000 messages in one room,
// 4,000 in one room (near the per-room limit of 4,096) and 10,000 in ten rooms. The old folders are written
// by the independent oracle (tools/oracle/legacy.py) before timing. The anchor is the time per message of a
// 1,000-message import run alternately with each measured one; the ratio should stay near 1 (flat cost per
// message). The same ratio in processor time (cpu_ratio, and cpu_ratio_med: the median of the iterations'
// own ratios) is the steadier figure on a loaded machine.
// Beside it, the floor: plain SQLite (plain_sqlite.h: same tables and pragmas, the import's 32 MiB page
// cache) inserting rows of the very ids and sizes the import stored, one transaction per room, for the anchor
// and the measured tree alike. Its growth (floor_ratio) is what the B-tree and the log cost by themselves.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "morvel/encoding.h"
#include "plain_sqlite.h"
#include "records/importer.h"
#include "scratch_dir.h"

namespace morvel {
namespace {

using morvel::bench::PlainDb;
using morvel::bench::ScratchDir;
using morvel::bench::thread_cpu_seconds;

namespace fs = std::filesystem;

// Writes an old installation of `rooms` rooms with `messages` messages each; answers the oracle's summary.
Json write_old_tree(const fs::path& root, int rooms, int messages) {
  const fs::path summary = root.parent_path() / "summary.json";
  const std::string command = std::string(MORVEL_PYTHON) + " " + MORVEL_SOURCE_DIR +
                              "/tools/oracle/legacy.py tree '" + root.string() + "' --rooms " +
                              std::to_string(rooms) + " --messages " + std::to_string(messages) +
                              " --summary '" + summary.string() + "' > /dev/null";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("legacy.py failed");
  std::ifstream file(summary);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::optional<Json> parsed = parse_json(text);
  if (!parsed) throw std::runtime_error("summary unreadable");
  return *parsed;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// What an import stored: per room, the room row's size and each message row's id and size, in arrival order.
struct StoredRoom {
  std::string id;
  std::size_t room_size = 0;
  std::vector<std::pair<std::string, std::size_t>> messages;
};
using StoredShape = std::vector<StoredRoom>;

StoredShape stored_shape(RecordStore& store) {
  StoredShape shape;
  sqlite::Database& database = store.database();
  std::optional<sqlite::Statement> rooms =
      database.prepare("SELECT id,length(payload) FROM rooms ORDER BY id");
  if (!rooms) throw std::runtime_error("shape rooms");
  while (rooms->step() == sqlite::Step::row)
    shape.push_back(
        StoredRoom{std::string(*rooms->column_text(0)), static_cast<std::size_t>(*rooms->column_int(1)), {}});
  rooms.reset();
  for (StoredRoom& room : shape) {
    std::optional<sqlite::Statement> rows =
        database.prepare("SELECT id,length(payload) FROM messages WHERE room=?1 ORDER BY arrival");
    if (!rows || !rows->bind_text(1, room.id)) throw std::runtime_error("shape messages");
    while (rows->step() == sqlite::Step::row)
      room.messages.emplace_back(std::string(*rows->column_text(0)),
                                 static_cast<std::size_t>(*rows->column_int(1)));
  }
  return shape;
}

// The floor of one import: the same rows, of the same sizes (random bytes, as sealed ones look), written to
// plain SQLite with the import's page cache, the room row first, one transaction per room.
struct Floor {
  StoredShape shape;
  std::string filler;
  double wall_seconds = 0;
  double cpu_seconds = 0;

  explicit Floor(StoredShape stored) : shape(std::move(stored)) {
    std::size_t largest = 0;
    for (const StoredRoom& room : shape) {
      largest = std::max(largest, room.room_size);
      for (const auto& [id, size] : room.messages) largest = std::max(largest, size);
    }
    std::mt19937 random(16);
    filler.resize(largest);
    for (char& c : filler) c = static_cast<char>(random());
  }

  void run_once() {
    ScratchDir fresh("/dev/shm");
    PlainDb plain((fresh.path() / "plain.sqlite").string());
    plain.exec("PRAGMA cache_size=-32768");
    const double cpu_start = thread_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    for (const StoredRoom& room : shape) {
      plain.exec("BEGIN IMMEDIATE");
      plain.write_room(room.id, std::string_view(filler).substr(0, room.room_size));
      for (const auto& [id, size] : room.messages)
        plain.write_message(room.id, id, std::string_view(filler).substr(0, size));
      plain.exec("COMMIT");
    }
    wall_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu_seconds += thread_cpu_seconds() - cpu_start;
  }
};

// An old installation written once, and the time to import it into fresh records.
struct OldTree {
  ScratchDir dir{"/dev/shm"};
  fs::path root = dir.path() / "Tovrakeli";
  Bytes password;
  FakeClock clock{1'760'000'000'000};
  double cpu_seconds = 0;            // this thread's processor time in the imports, summed
  std::optional<StoredShape> shape;  // what the first import stored

  OldTree(int rooms, int messages) {
    const Json summary = write_old_tree(root, rooms, messages);
    std::optional<Bytes> decoded = decode_base64_canonical(summary["password"].get<std::string>());
    if (!decoded) throw std::runtime_error("summary password");
    password = std::move(*decoded);
  }

  // Seconds the import took; throws when a room is missing.
  double import_once(int rooms) {
    ScratchDir fresh("/dev/shm");
    Result<RecordStore> store = open_record_store((fresh.path() / "chat.sqlite").string(), Bytes(32, 0x42));
    if (!store) throw std::runtime_error(store.error());
    LocalRecords records(std::move(*store), SecretBytes(32, 0x07));
    const double cpu_start = thread_cpu_seconds();
    auto start = std::chrono::steady_clock::now();
    Result<Json> report = import_legacy_records(root, secret_bytes(password), records, clock);
    auto end = std::chrono::steady_clock::now();
    cpu_seconds += thread_cpu_seconds() - cpu_start;
    if (!report) throw std::runtime_error(report.error());
    if (!shape) shape = stored_shape(records.store);
    if ((*report)["imported"].size() != static_cast<std::size_t>(rooms)) {
      throw std::runtime_error("rooms missing: " + report->dump());
    }
    return std::chrono::duration<double>(end - start).count();
  }
};

// Arguments: rooms, messages per room. Each iteration imports the anchor (one room of 1,000 messages) and the
// measured tree one after the other, in turn first, so both see the same load of the machine.
void BM_ImportOldInstallation(benchmark::State& state) {
  const int rooms = static_cast<int>(state.range(0));
  const int messages = static_cast<int>(state.range(1));
  OldTree anchor(1, 1'000);
  OldTree measured(rooms, messages);
  (void)anchor.import_once(1);  // untimed: the process's first-use costs
  anchor.cpu_seconds = 0;
  (void)measured.import_once(rooms);  // untimed: records what the import stores, for the floor
  measured.cpu_seconds = 0;
  Floor anchor_floor(*anchor.shape);
  Floor measured_floor(*measured.shape);
  double anchor_seconds = 0;
  double measured_seconds = 0;
  // Each iteration's own processor-time ratios, ours and the floor's: their median leaves out an iteration
  // that a burst of load on the machine landed on.
  std::vector<double> cpu_ratios;
  std::vector<double> floor_cpu_ratios;
  const double per_anchor = 1.0 / 1'000;
  const double per_measured = 1.0 / (static_cast<double>(rooms) * messages);
  std::size_t turn = 0;
  for (auto _ : state) {
    const double anchor_cpu = anchor.cpu_seconds;
    const double measured_cpu = measured.cpu_seconds;
    const double anchor_floor_cpu = anchor_floor.cpu_seconds;
    const double measured_floor_cpu = measured_floor.cpu_seconds;
    // The side that goes first changes every iteration: the second import of a pair finds the heap the first
    // one left (the 1,000-message row, measured against itself, shows what order alone does).
    double elapsed = 0;
    if (turn++ % 2 == 0) {
      anchor_seconds += anchor.import_once(1);
      elapsed = measured.import_once(rooms);
      anchor_floor.run_once();
      measured_floor.run_once();
    } else {
      elapsed = measured.import_once(rooms);
      anchor_seconds += anchor.import_once(1);
      measured_floor.run_once();
      anchor_floor.run_once();
    }
    state.SetIterationTime(elapsed);
    measured_seconds += elapsed;
    cpu_ratios.push_back((measured.cpu_seconds - measured_cpu) * per_measured /
                         ((anchor.cpu_seconds - anchor_cpu) * per_anchor));
    floor_cpu_ratios.push_back((measured_floor.cpu_seconds - measured_floor_cpu) * per_measured /
                               ((anchor_floor.cpu_seconds - anchor_floor_cpu) * per_anchor));
  }
  const double iterations = static_cast<double>(state.iterations());
  const double measured_messages = static_cast<double>(rooms) * messages;
  state.counters["messages"] = measured_messages;
  // Microseconds per message of one measured side and of the 1,000-message anchor, and their ratio, under
  // `prefix`: wall clock, processor time, and the floor's own growth.
  const auto per_message = [&](const std::string& prefix, double measured_total, double anchor_total) {
    const double measured_us = measured_total / iterations / measured_messages * 1e6;
    const double anchor_us = anchor_total / iterations / 1'000 * 1e6;
    state.counters[prefix + "us/msg"] = measured_us;
    state.counters[prefix + "us/msg@1000"] = anchor_us;
    state.counters[prefix + "ratio"] = measured_us / anchor_us;
  };
  per_message("", measured_seconds, anchor_seconds);
  per_message("cpu_", measured.cpu_seconds, anchor.cpu_seconds);
  per_message("floor_", measured_floor.wall_seconds, anchor_floor.wall_seconds);
  state.counters["cpu_ratio_med"] = median(cpu_ratios);
  state.counters["floor_cpu_ratio_med"] = median(floor_cpu_ratios);
  state.counters["floor_cpu_ratio"] =
      (measured_floor.cpu_seconds / measured_messages) / (anchor_floor.cpu_seconds / 1'000);
}
BENCHMARK(BM_ImportOldInstallation)
    ->Args({1, 1'000})
    ->Args({1, 4'000})
    ->Args({10, 1'000})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(6);

}  // namespace
}  // namespace morvel
