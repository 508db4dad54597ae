// The import of an older installation as it grows: time per imported message for 1,000 messages in one room,
// 4,000 in one room (near the per-room limit of 4,096) and 10,000 in ten rooms. The old folders are written
// by the independent oracle (tools/oracle/legacy.py) before timing. The anchor is the time per message of a
// 1,000-message import run alternately with each measured one; the ratio should stay near 1 (flat cost per
// message). The same ratio in processor time (cpu_ratio) is the steadier figure on a loaded machine.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "morvel/encoding.h"
#include "records/importer.h"
#include "scratch_dir.h"

namespace morvel {
namespace {

using morvel::bench::ScratchDir;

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

// Processor time of the calling thread: on a shared machine the wall clock also counts the time the thread
// waited for a processor, which changes from one moment to the next.
double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// An old installation written once, and the time to import it into fresh records.
struct OldTree {
  ScratchDir dir{"/dev/shm"};
  fs::path root = dir.path() / "Tovrakeli";
  Bytes password;
  FakeClock clock{1'760'000'000'000};
  double cpu_seconds = 0;  // this thread's processor time in the imports, summed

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
    if ((*report)["imported"].size() != static_cast<std::size_t>(rooms)) {
      throw std::runtime_error("rooms missing: " + report->dump());
    }
    return std::chrono::duration<double>(end - start).count();
  }
};

// Arguments: rooms, messages per room. Each iteration imports the anchor (one room of 1,000 messages) and the
// measured tree one after the other, so both see the same load of the machine.
void BM_ImportOldInstallation(benchmark::State& state) {
  const int rooms = static_cast<int>(state.range(0));
  const int messages = static_cast<int>(state.range(1));
  OldTree anchor(1, 1'000);
  OldTree measured(rooms, messages);
  (void)anchor.import_once(1);  // untimed: the process's first-use costs
  anchor.cpu_seconds = 0;
  double anchor_seconds = 0;
  double measured_seconds = 0;
  for (auto _ : state) {
    anchor_seconds += anchor.import_once(1);
    const double elapsed = measured.import_once(rooms);
    state.SetIterationTime(elapsed);
    measured_seconds += elapsed;
  }
  const double iterations = static_cast<double>(state.iterations());
  const double per_message_us = measured_seconds / iterations / (static_cast<double>(rooms) * messages) * 1e6;
  const double anchor_per_message_us = anchor_seconds / iterations / 1'000 * 1e6;
  state.counters["messages"] = static_cast<double>(rooms) * messages;
  state.counters["us/msg"] = per_message_us;
  state.counters["us/msg@1000"] = anchor_per_message_us;
  state.counters["ratio"] = per_message_us / anchor_per_message_us;
  // The same figures in processor time.
  const double cpu_per_message_us =
      measured.cpu_seconds / iterations / (static_cast<double>(rooms) * messages) * 1e6;
  const double anchor_cpu_per_message_us = anchor.cpu_seconds / iterations / 1'000 * 1e6;
  state.counters["cpu_us/msg"] = cpu_per_message_us;
  state.counters["cpu_us/msg@1000"] = anchor_cpu_per_message_us;
  state.counters["cpu_ratio"] = cpu_per_message_us / anchor_cpu_per_message_us;
}
BENCHMARK(BM_ImportOldInstallation)
    ->Args({1, 1'000})
    ->Args({1, 4'000})
    ->Args({10, 1'000})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
}  // namespace morvel
