/*
 * Opens the records, updates the policy checkpoint, starts the tasks of the stored rooms, and
 * answers with the room list and usage state. The opening job must come first, because the later
 * steps take the records from the slot in the application state. The start-up command ends in the
 * read-only one, which repeats the lock check and reads the rooms afresh.
 */
#include "shell/boot.h"

#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "bridge/blocking_job.h"
#include "control/policy.h"
#include "control/policy_cache.h"
#include "records/session_lock.h"

namespace morvel {

namespace asio = boost::asio;

namespace {

using JobOutcome = std::optional<Result<void>>;  // none: the job did not complete

// Runs the opening job on the blocking pool and waits for it without holding a worker of the run time.
asio::awaitable<JobOutcome> run_opening_job(const ShellApp& app) {
  // The blocking job must yield Json, so a successful opening returns an empty value that is
  // dropped below. An empty `open_records` counts as success.
  const std::function<Result<Json>()> job = [open = app.open_records]() -> Result<Json> {
    if (open) {
      if (Result<void> opened = open(); !opened) return std::unexpected(std::move(opened.error()));
    }
    return Json();
  };
  std::optional<Result<Json>> outcome = co_await run_blocking_job(app.blocking, job);
  // No outcome becomes kBootFailed in boot, while an error from the job itself keeps its own text.
  if (!outcome) co_return std::nullopt;
  if (!*outcome) co_return Result<void>(std::unexpected(std::move(outcome->error())));
  co_return Result<void>{};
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
  // The usage confirmation sets only the flag; the rooms are listed either way.
  return answer(std::move(rooms), usage_confirmed_recently());
}

// The handle is taken by value so that the coroutine frame owns it across suspensions.
asio::awaitable<Result<Json>> boot(ShellApp app) {
  if (privacy_locked(app.session_lock)) co_return err_text(kAppLocked);
  JobOutcome opened = co_await run_opening_job(app);
  if (!opened) co_return err_text(kBootFailed);
  if (!*opened) co_return std::unexpected(std::move(opened->error()));

  auto records = records_unavailable_error(app.state.records);
  if (!records) co_return std::unexpected(std::move(records.error()));
  std::vector<std::string> rooms;
  {
    // start_room_tasks locks the records itself, so the ids are copied out and this hold ends with
    // the block.
    auto locked = (*records)->lock(kRecordsBusy);
    if (!locked) co_return std::unexpected(std::move(locked.error()));
    // A failed checkpoint is reported but does not stop the boot.
    if (auto synced = sync_policy_checkpoint((*locked)->store); !synced) {
      report(app, std::string(kCheckpointNotRestoredLine) + synced.error());
    }
    for (const Json& room : sorted_room_list(**locked)) rooms.push_back(room["id"].get<std::string>());
  }
  for (const std::string& room : rooms) {
    // A room that already has its pair keeps it, so a repeated boot only rewrites that room's
    // watermark.
    if (auto started = start_room_tasks(app, room); !started)
      co_return std::unexpected(std::move(started.error()));
  }
  co_return snapshot(app);
}

}  // namespace morvel
