// The update operations against the publisher double: the check (newer only), preparation and staging, the
// staged archive adopted on the next launch, the races between check, preparation, skip and installation.
#include "control/updates.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <mutex>
#include <thread>

#include "control/bundle_install.h"
#include "control/minisign.h"
#include "control/update_staging.h"
#include "control/update_verify.h"
#include "morvel/encoding.h"
#include "publisher_sim_process.h"

namespace morvel {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::TemporaryDirectory;

using fakes::sim;
const auto* const environment = ::testing::AddGlobalTestEnvironment(new fakes::SharedSim(true));

class RecordingSink : public EventSink {
 public:
  Result<void> emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), payload);
    return {};
  }
  // Envelopes of "native-event" on `channel`.
  std::vector<Json> channel(std::string_view name) {
    std::lock_guard lock(mutex_);
    std::vector<Json> out;
    for (const auto& [event, payload] : events_) {
      if (event == kNativeEvent && payload["channel"] == name) out.push_back(payload["envelope"]);
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> events_;
};

class UpdatesFlow : public ::testing::Test {
 protected:
  UpdatesFlow() : work_(io_.get_executor()), runner_([this] { io_.run(); }) {}
  ~UpdatesFlow() override {
    work_.reset();
    io_.stop();
    runner_.join();
    pool_.join();
  }
  void SetUp() override { sim->update_knobs(Json::object()); }

  std::unique_ptr<UpdateHost> make_host(Updates& updates) {
    auto host = std::make_unique<UpdateHost>(UpdateHost{.updates = updates,
                                                        .events = sink,
                                                        .clock = system_clock(),
                                                        .blocking = pool_.get_executor(),
                                                        .data_directory = {},
                                                        .public_key = sim->update_key(),
                                                        .running_version = "0.3.69",
                                                        .manifest_url = sim->origin() + "/v1/update/manifest",
                                                        .extra_ca_file = sim->ca_file(),
                                                        .download_read_timeout = 20s,
                                                        .check_deadline = 16s,
                                                        .executable_path = {},
                                                        .request_exit = {},
                                                        .pid = ::getpid(),
                                                        .install = {}});
    host->data_directory = [path = data.path()]() -> Result<fs::path> { return path; };
    return host;
  }
  template <class T>
  std::future<T> start(asio::awaitable<T> work) {
    return asio::co_spawn(io_, std::move(work), asio::use_future);
  }
  template <class T>
  T run(asio::awaitable<T> work) {
    return start(std::move(work)).get();
  }
  std::vector<std::string> staged_files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(data.path() / kVerifiedUpdatesFolder)) {
      names.push_back(e.path().filename().string());
    }
    std::ranges::sort(names);
    return names;
  }

  TemporaryDirectory data;
  RecordingSink sink;
  Updates updates;

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool pool_{2};
  std::thread runner_;
};

TEST_F(UpdatesFlow, OnlyANewerReleaseIsOffered) {
  auto host = make_host(updates);
  sim->update_knobs({{"version", "0.4.0"}, {"compatibilityVersion", "0.3.0"}, {"notes", "Faster"}});
  auto answer = run(check_for_update(*host));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(
      compact(*answer),
      R"({"preparedOnPreviousLaunch":false,"available":true,"version":"0.4.0","currentVersion":"0.3.69",)"
      R"("release":{"version":"0.4.0","revision":"0.4.0","title":"Ro Kalmet 0.4.0","notes":"Faster",)"
      R"("compatibilityVersion":"0.3.0"}})");
  for (const char* version : {"0.3.69", "0.3.0", "0.3.69+build.2"}) {
    SCOPED_TRACE(version);
    sim->update_knobs({{"version", version}});
    answer = run(check_for_update(*host));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(compact(*answer), R"({"available":false,"reason":"current","currentVersion":"0.3.69"})");
  }
  EXPECT_EQ(sink.channel(kUpdateStateChannel).size(), 4u);
}

// A request names the release it was drawn for; only the release held now may be downloaded, installed or
// shown.
TEST_F(UpdatesFlow, OnlyTheHeldReleaseMayBeActedOn) {
  auto host = make_host(updates);
  const Json drawn = {{"version", "0.4.0"}, {"revision", "0.4.0"}};
  auto refused = [&](const Json& request) {
    Result<void> checked = ensure_update_unchanged(*host, request);
    return !checked && checked.error() == kUpdateChanged;
  };
  EXPECT_TRUE(refused(drawn)) << "nothing checked yet";

  sim->update_knobs({{"version", "0.4.0"}});
  ASSERT_TRUE(run(check_for_update(*host)));
  EXPECT_TRUE(ensure_update_unchanged(*host, drawn));
  const struct {
    const char* name;
    Json request;
  } cases[] = {
      {"another version", {{"version", "0.4.1"}, {"revision", "0.4.0"}}},
      {"another revision", {{"version", "0.4.0"}, {"revision", "0.4.1"}}},
      {"revision missing", {{"version", "0.4.0"}}},
      {"version missing", {{"revision", "0.4.0"}}},
      {"version not text", {{"version", 4}, {"revision", "0.4.0"}}},
      {"not an object", Json::array({"0.4.0", "0.4.0"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(refused(c.request));
  }

  // A newer release replaces the held one: the old button no longer acts.
  sim->update_knobs({{"version", "0.5.0"}});
  ASSERT_TRUE(run(check_for_update(*host)));
  EXPECT_TRUE(refused(drawn));
  EXPECT_TRUE(ensure_update_unchanged(*host, {{"version", "0.5.0"}, {"revision", "0.5.0"}}));

  // Once the running version is current nothing is offered, so nothing may be acted on.
  sim->update_knobs({{"version", "0.3.69"}});
  ASSERT_TRUE(run(check_for_update(*host)));
  EXPECT_TRUE(refused({{"version", "0.5.0"}, {"revision", "0.5.0"}}));
}

TEST_F(UpdatesFlow, TwoChecksAtOnceMakeOneCheck) {
  auto host = make_host(updates);
  sim->update_knobs({{"version", "0.4.0"}});
  auto first = start(check_for_update(*host));
  auto second = start(check_for_update(*host));
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_TRUE(json_equal(*a, *b));
  EXPECT_EQ(sink.channel(kUpdateStateChannel).size(), 1u);
}

TEST_F(UpdatesFlow, AFailedRecheckKeepsTheRelease) {
  auto host = make_host(updates);
  sim->update_knobs({{"version", "0.4.0"}});
  ASSERT_TRUE(run(check_for_update(*host)));
  sim->update_knobs({{"version", "0.4.0"}, {"manifestStatus", 503}});
  auto answer = run(check_for_update(*host));
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["available"], true);
  EXPECT_EQ((*answer)["error"], kRecheckFailed);
  Updates fresh;
  auto other = make_host(fresh);
  answer = run(check_for_update(*other));
  ASSERT_TRUE(answer);
  EXPECT_EQ(compact(*answer),
            R"({"available":false,"reason":"unavailable","currentVersion":"0.3.69","error":")" +
                std::string(kCheckUnreachable) + R"("})");
}

TEST_F(UpdatesFlow, PreparedUpdateIsAdoptedOnTheNextLaunch) {
  auto host = make_host(updates);
  sim->update_knobs({{"version", "0.4.0"}});
  ASSERT_TRUE(run(check_for_update(*host)));
  auto ready = run(prepare_update(*host));
  ASSERT_TRUE(ready) << ready.error();
  EXPECT_EQ(compact(*ready), R"({"stage":"ready","version":"0.4.0","revision":"0.4.0"})");
  EXPECT_EQ(updates.phase.load(), UpdatePhase::ready);
  auto names = staged_files();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(is_update_archive_name(names[0]));
  EXPECT_EQ(names[1], kStagedMarker);
  const auto requests = sim->get_json("/v1/update/requests")["archive"];
  ASSERT_TRUE(run(prepare_update(*host)));  // held state at once, no new download
  EXPECT_EQ(sim->get_json("/v1/update/requests")["archive"], requests);

  // The next launch: a fresh state finds the staged archive.
  Updates relaunched;
  auto next = make_host(relaunched);
  const std::size_t transfer_events = sink.channel(kUpdateTransferStateChannel).size();
  auto answer = run(check_for_update(*next));
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["preparedOnPreviousLaunch"], true);
  EXPECT_EQ(relaunched.phase.load(), UpdatePhase::ready);
  auto transfers = sink.channel(kUpdateTransferStateChannel);
  ASSERT_EQ(transfers.size(), transfer_events + 1);
  EXPECT_EQ(compact(transfers.back()), R"({"stage":"ready","version":"0.4.0","revision":"0.4.0"})");
  answer = run(check_for_update(*next));
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["preparedOnPreviousLaunch"], false);
  EXPECT_EQ(sink.channel(kUpdateTransferStateChannel).size(), transfer_events + 1);

  // A marker of another release is no staged update.
  sim->update_knobs({{"version", "0.4.1"}});
  Updates third;
  auto later = make_host(third);
  answer = run(check_for_update(*later));
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["preparedOnPreviousLaunch"], false);
  EXPECT_EQ(third.phase.load(), UpdatePhase::idle);
}

// The program's own host names no CA: the archive is fetched from the host the manifest came from, trusting
// what the manifest check trusted (here the double's CA, through the services override).
TEST_F(UpdatesFlow, TheDownloadTrustsWhatTheCheckTrusts) {
  auto host = make_host(updates);
  host->extra_ca_file = std::nullopt;
  sim->update_knobs({{"version", "0.4.0"}});
  ASSERT_TRUE(run(check_for_update(*host)));
  auto ready = run(prepare_update(*host));
  ASSERT_TRUE(ready) << ready.error();
  EXPECT_EQ(compact(*ready), R"({"stage":"ready","version":"0.4.0","revision":"0.4.0"})");
}

// A check that finds the staged archive while a download has begun leaves the download's phase alone:
// adopting the staging then would make the download's own staging fail and delete its archive. The
// blocking work of the second launch runs here, one job at a time, so the order is fixed.
TEST_F(UpdatesFlow, ACheckFindingTheStagingLeavesABegunDownloadAlone) {
  auto host = make_host(updates);
  sim->update_knobs({{"version", "0.4.0"}});
  ASSERT_TRUE(run(check_for_update(*host)));
  ASSERT_TRUE(run(prepare_update(*host)));

  Updates relaunched;
  auto next = make_host(relaunched);
  asio::io_context gate;
  auto gate_open = asio::make_work_guard(gate);
  next->blocking = gate.get_executor();
  auto checking = start(check_for_update(*next));
  // The check holds the release just before it hands the reading of the staging to the blocking work.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  const auto holds_release = [&] {
    auto held = relaunched.held_release.lock(kUpdatesBusy);
    return held && (*held)->has_value();
  };
  while (!holds_release() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(holds_release());
  auto preparing = start(prepare_update(*next));
  const auto done = [](auto& future) { return future.wait_for(0s) == std::future_status::ready; };
  while (!(done(checking) && done(preparing)) && std::chrono::steady_clock::now() < deadline) {
    gate.run_one_for(100ms);
  }
  ASSERT_TRUE(done(checking) && done(preparing));
  auto checked = checking.get();
  ASSERT_TRUE(checked) << checked.error();
  auto prepared = preparing.get();
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ((*prepared)["stage"], "ready");
  EXPECT_EQ(relaunched.phase.load(), UpdatePhase::ready);
  EXPECT_EQ(staged_files().size(), 2u);
}

TEST_F(UpdatesFlow, PhaseRaces) {
  auto host = make_host(updates);
  sim->update_knobs({{"version", "0.4.0"}, {"stallAfter", 20'000}, {"stallMs", 8'000}});
  ASSERT_TRUE(run(check_for_update(*host)));
  host->download_read_timeout = 30s;
  auto preparing = start(prepare_update(*host));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (sink.channel(kUpdateTransferStateChannel).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(updates.phase.load(), UpdatePhase::preparing);
  // A second preparation is refused; a check answers the held availability without an event.
  auto second = run(prepare_update(*host));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), kUpdateSkippedOrRunning);
  const std::size_t state_events = sink.channel(kUpdateStateChannel).size();
  auto checked = run(check_for_update(*host));
  ASSERT_TRUE(checked);
  EXPECT_EQ((*checked)["available"], true);
  EXPECT_EQ(sink.channel(kUpdateStateChannel).size(), state_events);
  // Skipping stops the download at once; the phase stays skipped.
  skip_update(updates);
  auto skipped = preparing.get();
  ASSERT_FALSE(skipped);
  EXPECT_EQ(skipped.error(), kUpdateSkipped);
  EXPECT_EQ(updates.phase.load(), UpdatePhase::skipped);
  EXPECT_EQ(update_transfer_state(updates)["stage"], "error");
  EXPECT_EQ(update_transfer_state(updates)["error"], kUpdateSkipped);
}

TEST_F(UpdatesFlow, InstallationFailuresKeepOrDropTheArchive) {
  auto host = make_host(updates);
  sim->update_knobs({{"version", "0.4.0"}});
  ASSERT_TRUE(run(check_for_update(*host)));
  ASSERT_TRUE(run(prepare_update(*host)));

  // Installed, but no relaunch helper in the bundle: phase 4 and the reopening error.
  fs::create_directories(data.path() / "Ro Kalmet.app/Contents/MacOS");
  bool installed = false;
  host->install = [&installed](ByteView) -> Result<void> {
    installed = true;
    return {};
  };
  host->executable_path = [this]() -> Result<fs::path> {
    return data.path() / "Ro Kalmet.app/Contents/MacOS/morvel-desktop";
  };
  auto result = run(install_update_and_relaunch(*host));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kReopenManually);
  EXPECT_TRUE(installed);
  EXPECT_EQ(updates.phase.load(), UpdatePhase::ready);
  EXPECT_EQ(update_transfer_state(updates)["error"], kReopenIncomplete);

  // The install step reports an error: phase 4 again, the fixed text.
  host->install = [](ByteView) -> Result<void> { return err_text("disk full"); };
  result = run(install_update_and_relaunch(*host));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kInstallIncomplete);
  EXPECT_EQ(updates.phase.load(), UpdatePhase::ready);

  // The executable is named before the bundle is exchanged: read afterwards it would name what was removed.
  installed = false;
  host->install = [&installed](ByteView) -> Result<void> {
    installed = true;
    return {};
  };
  host->executable_path = [this, &installed]() -> Result<fs::path> {
    if (installed) return err_text("the running executable was removed");
    return data.path() / "Ro Kalmet.app/Contents/MacOS/morvel-desktop";
  };
  result = run(install_update_and_relaunch(*host));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kReopenManually);
  EXPECT_TRUE(installed);

  // The install step throws something that is no std::exception: back to ready, never left installing.
  host->install = [](ByteView) -> Result<void> { throw 5; };
  result = run(install_update_and_relaunch(*host));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kInstallInterrupted);
  EXPECT_EQ(updates.phase.load(), UpdatePhase::ready);

  // The configured key changed: the archive is refused and the phase returns to idle.
  const MinisignSecretKey other = minisign_generate();
  host->public_key = encode_base64(as_bytes(minisign_public_key_text(other)));
  result = run(install_update_and_relaunch(*host));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kUpdateSignatureFailed);
  EXPECT_EQ(updates.phase.load(), UpdatePhase::idle);
  EXPECT_EQ(update_transfer_state(updates)["stage"], "error");
}

}  // namespace
}  // namespace morvel

namespace morvel {
namespace {

// The background download retries a transient failure after its wait, announcing the pause, and ends once
// the update is ready; its flag is down again afterwards.
TEST_F(UpdatesFlow, TheBackgroundDownloadRetriesATransientFailure) {
  auto host = make_host(updates);
  sim->update_knobs({{"version", "0.4.0"}, {"cutAfter", 1'000}, {"cutRequests", 1}});
  ASSERT_TRUE(run(check_for_update(*host)));
  updates.background.store(true);
  run(run_background_updates(*host));
  EXPECT_EQ(updates.phase.load(), UpdatePhase::ready);
  EXPECT_FALSE(updates.background.load());
  std::vector<Json> paused;
  for (const Json& state : sink.channel(kUpdateTransferStateChannel)) {
    if (state["stage"] == "paused") paused.push_back(state);
  }
  ASSERT_EQ(paused.size(), 1u);
  EXPECT_EQ(paused[0]["attempt"], 1);
  EXPECT_EQ(paused[0]["retryInSeconds"], 2);
}

TEST_F(UpdatesFlow, ASlowStartupCheckAnswersCheckingThenDownloadsByItself) {
  auto host = make_host(updates);
  sim->update_knobs({{"version", "0.4.0"}, {"manifestDelayMs", 1'500}});
  auto answer = run(startup_check_update(*host, 300ms));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(compact(*answer), R"({"available":false,"reason":"checking","currentVersion":"0.3.69"})");
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (updates.phase.load() != UpdatePhase::ready && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(updates.phase.load(), UpdatePhase::ready);
  while (updates.background.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(updates.background.load());
  // A check that ends within the wait answers by itself. The wait is generous so a loaded machine cannot turn
  // this into the slow case; whatever it starts in the background is waited out before `fresh` goes.
  sim->update_knobs({{"version", "0.4.0"}});
  Updates fresh;
  auto other = make_host(fresh);
  answer = run(startup_check_update(*other, 30s));
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["available"], true);
  const auto settle = std::chrono::steady_clock::now() + 60s;
  while ((fresh.background.load() || fresh.phase.load() == UpdatePhase::preparing) &&
         std::chrono::steady_clock::now() < settle) {
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace
}  // namespace morvel
