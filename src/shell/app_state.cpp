/*
 * Starts, tracks and cancels the two coroutines that serve a room, and notes where its
 * notifications begin. A start fetches the records handle, writes the watermark, then checks the
 * task map and spawns under that map's lock. The spawned bodies get a callback that leads back
 * into emit_room_changed. The records and watermark locks are released before the task map is
 * locked, so no step here holds all three.
 */
#include "shell/app_state.h"

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <exception>
#include <utility>

#include "morvel/record_store.h"
#include "shell/notifications.h"

namespace morvel {

namespace asio = boost::asio;

struct RoomTask::State {
  explicit State(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal abort;  // touched on the strand only
  std::atomic<bool> done{false};
};

RoomTask RoomTask::spawn(const asio::any_io_executor& executor, asio::awaitable<void> body) {
  RoomTask task;
  task.state_ = std::make_shared<State>(asio::make_strand(executor));
  // The completion handler shares the state, so the strand and the signal outlive the coroutine
  // even when no RoomTask copy is left. It ignores the exception, so a body that throws simply
  // counts as finished.
  asio::co_spawn(
      task.state_->strand, std::move(body),
      asio::bind_cancellation_slot(task.state_->abort.slot(),
                                   [state = task.state_](std::exception_ptr) { state->done = true; }));
  return task;
}

void RoomTask::cancel() const {
  if (!state_) return;
  // An emit can run the cancellation handler on the spot, so it is moved to the strand where the
  // body runs. The captured state keeps the signal alive until then.
  asio::dispatch(state_->strand, [state = state_] {
    if (!state->done) state->abort.emit(asio::cancellation_type::all);
  });
}

// A default-constructed RoomTask has no state and counts as finished.
bool RoomTask::finished() const { return !state_ || state_->done; }

namespace {

// The arrival of the room's newest stored message; 0 when it has none or the load fails.
std::int64_t newest_arrival(RecordStore& store, std::string_view room) {
  auto page = load_message_page(store, room, 0, std::nullopt, 1);
  if (!page || page->empty()) return 0;
  return page->back().arrival;
}

void write_watermark(const ShellApp& app, const SharedRecords& records, std::string_view room) {
  auto locked = records->lock(kRecordsBusy);
  if (!locked) return;
  auto watermark = app.notifications.watermark.lock(kNotificationsBusy);
  if (!watermark) return;
  (**watermark).insert_or_assign(std::string(room), newest_arrival((*locked)->store, room));
}

}  // namespace

Result<void> start_room_tasks(const ShellApp& app, std::string_view room) {
  auto records = records_unavailable_error(app.state.records);
  if (!records) return std::unexpected(std::move(records.error()));
  write_watermark(app, *records, room);

  auto tasks = app.state.tasks.lock(kTasksBusy);
  if (!tasks) return std::unexpected(std::move(tasks.error()));
  // Checked under the same hold that inserts below, so two concurrent starts cannot both spawn a
  // pair.
  if ((*tasks)->contains(room)) return {};
  // The tasks outlive this call, so the callback owns a copy of the handle instead of referring to
  // the caller's.
  auto changed = std::make_shared<const ShellApp>(app);
  RoomChangedCallback callback = [changed](std::string_view id) { emit_room_changed(*changed, id); };
  // Braced initialisers are evaluated in order, which fixes mailbox before transport.
  RoomTaskPair pair{
      .mailbox = RoomTask::spawn(app.executor, app.room_tasks.mailbox(std::string(room), callback, *records)),
      .transport =
          RoomTask::spawn(app.executor, app.room_tasks.transport(std::string(room), callback, *records)),
  };
  (*tasks)->emplace(std::string(room), std::move(pair));
  return {};
}

void stop_room_tasks(const ShellApp& app, std::string_view room) {
  auto tasks = app.state.tasks.lock(kTasksBusy);
  if (!tasks) return;
  auto entry = (*tasks)->find(room);
  if (entry == (*tasks)->end()) return;
  RoomTaskPair pair = std::move(entry->second);
  (*tasks)->erase(entry);
  // This only requests cancellation, so the tasks may still be winding down when the function
  // returns.
  pair.mailbox.cancel();
  pair.transport.cancel();
}

void emit_room_changed(const ShellApp& app, std::string_view room) {
  Json payload = Json::object();
  payload["id"] = std::string(room);
  (void)app.events.emit(kRoomChangedEvent, payload);
  mark_room_changed(room, kChangedByRoomTasks);
}

}  // namespace morvel
