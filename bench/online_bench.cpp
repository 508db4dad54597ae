// Online content and feedback.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "morvel/random.h"
#include "morvel/record_store.h"
#include "online/feedback_store.h"
#include "scratch_dir.h"

namespace morvel {
namespace {

// ---- feedback letters ----
// `feedback_list` over `letters` stored letters whose threads hold 80 messages each (10, 50 and 100, the
// most a device keeps), beside the floor measured in the same iterations: `vault_get` of the same item alone
// (unsealing and parsing the list). `list_over_get` is what reading the letters strictly and building their
// views adds on top; it should stay flat as the list grows.
void BM_FeedbackList(benchmark::State& state) {
  const auto letters = static_cast<int>(state.range(0));
  bench::ScratchDir dir;
  RecordsSlot slot;
  SessionLock lock;
  SharedRecords records = share_local_records(LocalRecords(
      open_record_store(dir.file("chat.sqlite"), view(random_secret(32))).value(), random_secret(32)));
  **slot.lock(kRecordsBusy) = records;
  Json list = Json::array();
  for (int i = 0; i < letters; ++i) {
    FeedbackTicket ticket;
    ticket.id = random_token(16);
    ticket.secret = SecretString(random_token(32));
    ticket.kind = "bug";
    ticket.text = std::string(400, 'x');
    ticket.version = "0.3.69";
    ticket.created = 1'700'000'000'000 + static_cast<std::uint64_t>(i);
    ticket.sent = true;
    Json messages = Json::array();
    for (int m = 0; m < 80; ++m) {
      messages.push_back(Json::object({{"id", m == 0 ? ticket.id : random_token(16)},
                                       {"author", m % 2 == 0 ? "user" : "team"},
                                       {"content", std::string(200, 'y')},
                                       {"createdAt", 1'700'000'000'000 + m}}));
    }
    ticket.cached = Json::object(
        {{"id", ticket.id}, {"status", "replied"}, {"updatedAt", 1'700'000'100'000}, {"messages", messages}});
    ticket.read_team_ids = {messages[1]["id"].get<std::string>()};
    list.push_back(feedback_ticket_json(ticket));
  }
  {
    auto guard = records->lock(kRecordsBusy);
    if (!vault_put((*guard)->store, kFeedbackTicketsItem, list)) state.SkipWithError("cannot store the list");
  }
  double list_seconds = 0;
  double get_seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    Result<Json> views = feedback_list(slot, lock);
    const auto t1 = std::chrono::steady_clock::now();
    {
      auto guard = records->lock(kRecordsBusy);
      Result<std::optional<Json>> raw = vault_get((*guard)->store, kFeedbackTicketsItem);
      benchmark::DoNotOptimize(raw);
    }
    const auto t2 = std::chrono::steady_clock::now();
    if (!views || views->size() != static_cast<std::size_t>(letters)) state.SkipWithError("the list failed");
    benchmark::DoNotOptimize(views);
    list_seconds += std::chrono::duration<double>(t1 - t0).count();
    get_seconds += std::chrono::duration<double>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["list_ms"] = list_seconds / n * 1e3;
  state.counters["vault_get_ms"] = get_seconds / n * 1e3;
  state.counters["list_over_get"] = get_seconds > 0 ? list_seconds / get_seconds : 0;
}
BENCHMARK(BM_FeedbackList)->Arg(10)->Arg(50)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morvel
