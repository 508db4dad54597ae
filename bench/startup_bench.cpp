// Start-up of the real program with N stored rooms (1, 100, 1,000), beside its floor measured in the same
// iterations: `open_local_records` alone on the same profile in this process.
// - startup_ms: from the exec of `morvel-desktop` (headless shell, against the publisher double) until the
//   first `boot` answer on its control channel, which opens the records and starts every room's tasks.
// - open_ms: opening the same records in process (key, database, rooms brought up to date).
// `ratio` is startup / open. The program quits between iterations (not timed). The rooms are local-network
// rooms, so that the figure holds the program's own work and no connection attempts.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "desktop_process.h"
#include "morvel/encoding.h"
#include "morvel/json.h"
#include "morvel/random.h"
#include "publisher_sim.h"
#include "records/model.h"
#include "records/records_open.h"
#include "scratch_dir.h"
#include "secret_service_store.h"

namespace morvel {
namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A lasting local-network room with a fresh secret.
std::string local_room_code() {
  Json rules = Json::object();
  rules["v"] = 3;
  rules["mode"] = "lan";
  rules["retention"] = "room";
  rules["expiresAt"] = 0;
  rules["relayUrl"] = "";
  rules["secret"] = encode_base64url(view(random_secret(32)));
  return "HM3-" + encode_base64url(as_bytes(compact(rules)));
}

// The profile folders of one size: XDG data under root/data, the records with `rooms` joined rooms.
Result<void> make_profile(const fs::path& root, int rooms, CredentialStore& credentials) {
  Result<SharedRecords> records = open_records_in(root / "data" / kBundleIdentifier, credentials);
  if (!records) return std::unexpected(records.error());
  auto locked = (*records)->lock(kRecordsBusy);
  if (!locked) return std::unexpected(locked.error());
  for (int i = 0; i < rooms; ++i) {
    Result<std::string> room = add_room(**locked, local_room_code(), "bench", "");
    if (!room) return std::unexpected(room.error());
  }
  return {};
}

void Startup(benchmark::State& state) {
  const int rooms = static_cast<int>(state.range(0));
  bench::ScratchDir scratch;
  const fs::path root = scratch.path();
  SecretServiceStore credentials;
  if (Result<void> made = make_profile(root, rooms, credentials); !made) {
    state.SkipWithError(made.error().c_str());
    return;
  }
  fakes::PublisherSim sim;
  const std::map<std::string, std::string> environment = {{"MORVEL_SERVICES_CONFIG", sim.services_config()},
                                                          {"ASAN_OPTIONS", "detect_leaks=0"}};
  const Json boot = Json{{"op", "invoke"}, {"window", "main"}, {"command", "boot"}, {"args", Json::object()}};
  Seconds startup_time{}, open_time{};
  for (auto _ : state) {
    auto start = Clock::now();
    Result<SharedRecords> opened = open_records_in(root / "data" / kBundleIdentifier, credentials);
    auto done = Clock::now();
    if (!opened) {
      state.SkipWithError(opened.error().c_str());
      break;
    }
    open_time += done - start;
    opened->reset();

    start = Clock::now();
    testing_desktop::DesktopProcess program(root, environment);
    if (!program.connect(120s)) {
      state.SkipWithError("the program opened no control channel");
      break;
    }
    const Json answer = program.request(boot, 300s);
    done = Clock::now();
    const Json* ok = answer.contains("ok") ? get_member(answer["ok"], "ok") : nullptr;
    if (ok == nullptr || !(*ok)["rooms"].is_array() ||
        (*ok)["rooms"].size() != static_cast<std::size_t>(rooms)) {
      state.SkipWithError(("boot did not answer the rooms: " + compact(answer).substr(0, 300)).c_str());
      break;
    }
    startup_time += done - start;
    state.SetIterationTime(Seconds(done - start).count());
    (void)program.request(Json{{"op", "quit"}}, 60s);
    (void)program.exited(60s);
  }
  const double n = static_cast<double>(state.iterations());
  if (n == 0 || open_time.count() == 0) return;
  state.counters["startup_ms"] = startup_time.count() / n * 1e3;
  state.counters["open_ms"] = open_time.count() / n * 1e3;
  state.counters["ratio"] = startup_time.count() / open_time.count();
}
BENCHMARK(Startup)->Arg(1)->Arg(100)->Arg(1000)->Iterations(3)->UseManualTime()->Unit(
    benchmark::kMillisecond);

}  // namespace
}  // namespace morvel
