#include "shell/boot.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "control/policy.h"
#include "control/policy_cache.h"
#include "records/session_lock.h"

namespace morvel {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

using JobOutcome = std::optional<Result<void>>;  // none: the job did not complete
using JobChannel = asio::experimental::concurrent_channel<void(error_code, JobOutcome)>;

// Delivers the opening job's outcome exactly once: its result, or "did not complete" when the job threw or
// was dropped without running (the pool stopped).
class JobCompletion {
 public:
  explicit JobCompletion(std::shared_ptr<JobChannel> channel) : channel_(std::move(channel)) {}
  JobCompletion(JobCompletion&& other) noexcept : channel_(std::move(other.channel_)) {}
  JobCompletion(const JobCompletion&) = delete;
  JobCompletion& operator=(const JobCompletion&) = delete;
  JobCompletion& operator=(JobCompletion&&) = delete;
  ~JobCompletion() { deliver(std::nullopt); }

  void deliver(JobOutcome outcome) {
    if (!channel_) return;
    (void)channel_->try_send(error_code{}, std::move(outcome));
    channel_.reset();
  }

 private:
  std::shared_ptr<JobChannel> channel_;
};

// Runs the opening job on the blocking pool and waits for it without holding a worker of the run time.
asio::awaitable<JobOutcome> run_opening_job(const ShellApp& app) {
  auto channel = std::make_shared<JobChannel>(co_await asio::this_coro::executor, 1);
  asio::post(app.blocking, [job = app.open_records, completion = JobCompletion(channel)]() mutable {
    try {
      completion.deliver(job ? job() : Result<void>{});
    } catch (...) {
      completion.deliver(std::nullopt);
    }
  });
  auto [error, outcome] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
  if (error) co_return std::nullopt;
  co_return std::move(outcome);
}

void report(const ShellApp& app, std::string_view line) {
  if (app.report_line) {
    app.report_line(line);
  } else {
    std::cerr << line << '\n';
  }
}

Json answer(Json rooms, bool allowed) {
  Json out = Json::object();
  out["rooms"] = std::move(rooms);
  out["allowed"] = allowed;
  out["policy"] = policy_status();
  return out;
}

}  // namespace

Result<Json> snapshot(const ShellApp& app) {
  if (privacy_locked(app.session_lock)) return err_text(kAppLocked);
  if (!policy_state().version_allowed.load()) return answer(Json::array(), false);
  auto records = records_unavailable_error(app.state.records);
  if (!records) return std::unexpected(std::move(records.error()));
  auto locked = (*records)->lock(kRecordsBusy);
  if (!locked) return std::unexpected(std::move(locked.error()));
  Json rooms = Json::array();
  for (Json& room : sorted_room_list(**locked)) rooms.push_back(std::move(room));
  return answer(std::move(rooms), usage_confirmed_recently());
}

asio::awaitable<Result<Json>> boot(ShellApp app) {
  if (privacy_locked(app.session_lock)) co_return err_text(kAppLocked);
  JobOutcome opened = co_await run_opening_job(app);
  if (!opened) co_return err_text(kBootFailed);
  if (!*opened) co_return std::unexpected(std::move(opened->error()));

  auto records = records_unavailable_error(app.state.records);
  if (!records) co_return std::unexpected(std::move(records.error()));
  std::vector<std::string> rooms;
  {
    auto locked = (*records)->lock(kRecordsBusy);
    if (!locked) co_return std::unexpected(std::move(locked.error()));
    if (auto synced = sync_policy_checkpoint((*locked)->store); !synced) {
      report(app, std::string(kCheckpointNotRestoredLine) + synced.error());
    }
    for (const Json& room : sorted_room_list(**locked)) rooms.push_back(room["id"].get<std::string>());
  }
  for (const std::string& room : rooms) {
    if (auto started = start_room_tasks(app, room); !started)
      co_return std::unexpected(std::move(started.error()));
  }
  co_return snapshot(app);
}

}  // namespace morvel
