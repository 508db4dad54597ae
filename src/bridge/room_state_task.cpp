/*
 * Runs the periodic work that keeps the front end and the system in step with the rooms.
 * `publish_room_changes` starts the room event task beside it, then waits out a timer and calls
 * `pass` again and again until its wait is cancelled. A pass publishes changed rooms, runs two
 * slower jobs when their interval is over, announces a changed safety state and advances message
 * and room expiry. The steps share no lock: each takes what it needs and gives up quietly when the
 * records are not open. Records are released before `Bridge` is taken, because the event task
 * locks them in the opposite order.
 */
#include "bridge/room_state_task.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bridge/app_views.h"
#include "bridge/room_event_task.h"
#include "bridge/room_views.h"
#include "bridge/view_values.h"
#include "common/signals.h"
#include "control/policy.h"
#include "control/policy_cache.h"
#include "morvel/record_store.h"
#include "records/model.h"
#include "rooms/delivery.h"
#include "rooms/domain.h"
#include "system/native_services.h"

namespace morvel {
namespace {

// The event types told apart in `advance_delivery_states`; any other type is handled as the expiry
// of a single message.
constexpr std::string_view kSendStateEvent = "send-state";
constexpr std::string_view kExpiredEvent = "expired";

// The shared records when they are open and the slot's lock is sound.
SharedRecords open_records(RecordsSlot& slot) {
  // The slot's lock ends with this function, so callers still have to lock the records themselves.
  // Null covers both records that are not open and a broken lock.
  auto locked = slot.lock(kRecordsBusy);
  if (!locked) return nullptr;
  return **locked;
}

}  // namespace

// Takes the services by reference, so they must outlive the request. Its result is dropped: a
// refusal by the helper does not reach the caller.
boost::asio::awaitable<void> report_background_activity(NativeServices& services, bool enabled) {
  Json payload = Json::object();
  payload["enabled"] = enabled;
  (void)co_await services.native_request(std::string(kBackgroundActivityCommand), std::move(payload));
}

RoomStateTask::RoomStateTask(BridgeApp app, RoomStateTiming timing, std::function<void(bool)> report)
    : app_(std::move(app)), timing_(timing), report_(std::move(report)) {
  if (!report_) {
    // Captures the services and the executor instead of `this`, so a request still running does
    // not depend on the task object. Spawning it detached keeps the pass from waiting for the
    // helper.
    report_ = [services = &app_.services, executor = app_.executor](bool enabled) {
      boost::asio::co_spawn(executor, report_background_activity(*services, enabled), boost::asio::detached);
    };
  }
  // Both times are set back by one interval so that the first pass already runs both jobs. With an
  // interval of 30 seconds the first difference is at least 30, which is no longer below the
  // limit.
  const MonoInstant now = app_.clock.monotonic();
  activity_checked_at_ = now - timing_.job_interval;
  checkpoint_synced_at_ = now - timing_.job_interval;
}

// Runs straight through without suspending. A step that cannot get its lock returns by itself, and
// the following steps still run.
void RoomStateTask::pass() {
  publish_changed_rooms();
  check_background_activity();
  sync_checkpoint();
  publish_safety_state();
  advance_delivery_states();
}

void RoomStateTask::publish_changed_rooms() {
  for (const auto& [room, flags] : take_changed_rooms()) {
    publish_room_views(app_, room);
    app_.shell.clear_settled_notifications(room);
    // `flags` is a bit set. Only changes that carry the room tasks' bit can lead to a
    // notification, and only while usage was confirmed recently.
    if ((flags & kChangedByRoomTasks) != 0 && usage_confirmed_recently()) notification_scan(room);
  }
}

// Looks at no more than one page of messages from the stored cursor on; a room without a cursor
// starts at 0. The ids are collected under the records' lock and the tasks started after it is
// released.
void RoomStateTask::notification_scan(std::string_view room) {
  SharedRecords shared = open_records(app_.records);
  if (!shared) return;
  std::vector<std::string> notify;
  {
    auto records = shared->lock(kRecordsBusy);
    if (!records) return;
    const std::int64_t cursor = app_.shell.notification_cursor(room).value_or(0);
    Result<std::vector<StoredMessage>> page =
        load_message_page((*records)->store, room, cursor, std::nullopt, kNotificationScanLimit);
    if (!page) return;
    // The cursor moves past the whole page, including messages skipped below, so they are not
    // examined again. If the last row arrived at 15, the next scan starts from 15; an empty page
    // leaves the cursor alone.
    if (!page->empty()) app_.shell.set_notification_cursor(room, page->back().arrival);
    for (const StoredMessage& message : *page) {
      const Json& record = message.record;
      // The user's own messages, withdrawn ones and those already acknowledged as read need no
      // notification.
      if (is_true(record, "out") || is_true(record, "withdrawn") || is_true(record, "readAcked")) continue;
      if (std::optional<std::string_view> id = get_string(record, "id")) notify.emplace_back(*id);
    }
  }
  for (std::string& id : notify) app_.shell.start_notify_message_task(std::string(room), std::move(id));
}

void RoomStateTask::check_background_activity() {
  const MonoInstant now = app_.clock.monotonic();
  if (now - activity_checked_at_ < timing_.job_interval) return;
  // Set before the work is done, so a check that finds the records closed also waits a full
  // interval before the next one.
  activity_checked_at_ = now;
  bool enabled = false;
  // Either permission is enough to look at the rooms. With neither, or with the records closed,
  // the answer stays false.
  if (usage_confirmed_recently() || local_transport_permitted()) {
    if (SharedRecords shared = open_records(app_.records)) {
      if (auto records = shared->lock(kRecordsBusy)) {
        for (const auto& entry : (*records)->rooms) {
          // One room that `find_room` accepts is enough; rooms it refuses do not keep background
          // activity on.
          if (find_room(**records, entry.first, app_.clock)) {
            enabled = true;
            break;
          }
        }
      }
    }
  }
  // The helper hears only of a change, not of each check that gives the same answer.
  if (last_background_activity_ == enabled) return;
  last_background_activity_ = enabled;
  report_(enabled);
}

// Hands the open store to the policy checkpoint at most once per interval. The result is ignored,
// and the next attempt comes with the next interval.
void RoomStateTask::sync_checkpoint() {
  const MonoInstant now = app_.clock.monotonic();
  if (now - checkpoint_synced_at_ < timing_.job_interval) return;
  checkpoint_synced_at_ = now;
  SharedRecords shared = open_records(app_.records);
  if (!shared) return;
  if (auto records = shared->lock(kRecordsBusy)) (void)sync_policy_checkpoint((*records)->store);
}

void RoomStateTask::publish_safety_state() {
  Json safety = safety_state_view();
  if (json_equal(safety, last_safety_state_)) return;
  // Reached only when the safety state differs from the last one published, so a lasting refusal
  // does not repeat the shutdown on each pass. The front end is disabled before it receives the
  // new state.
  if (!ensure_version_allowed()) disable_front_end();
  (void)emit_native_event(app_.events, kSafetyStateChannel, safety);
  last_safety_state_ = std::move(safety);
}

// Ends the session and clears what the front end and the system show of the rooms. The parts do
// not depend on each other: if `Bridge` cannot be locked, the records, the tray and the unread
// count are still reset.
void RoomStateTask::disable_front_end() {
  std::string session;
  if (auto bridge = app_.bridge.lock(kFrontSessionBusy)) {
    // The token is needed for the event below, and `reset_bridge` ends the session it belongs to.
    session = (*bridge)->session_id;
    reset_bridge(**bridge);
  }
  if (!session.empty()) emit_session_event(app_.events, session, kRoomDisabledChannel, Json());
  if (SharedRecords shared = open_records(app_.records)) {
    if (auto records = shared->lock(kRecordsBusy)) {
      (*records)->inbound_images.clear();
      (*records)->current_room.clear();
    }
  }
  app_.shell.clear_message_notification(std::nullopt, std::nullopt);
  app_.shell.update_tray(0);
  Json unread = Json::object();
  // A fresh revision marks this empty state as newer than the unread counts published before it.
  unread["revision"] = next_unread_revision();
  unread["total"] = 0;
  unread["rooms"] = Json::array();
  (void)emit_native_event(app_.events, kUnreadStateChannel, std::move(unread));
}

void RoomStateTask::advance_delivery_states() {
  SharedRecords shared = open_records(app_.records);
  if (!shared) return;
  // Events are gathered under the records' lock and handled after its release. Taking `Bridge`
  // while still holding the records could deadlock with the event task, which takes `Bridge`
  // first.
  std::vector<Json> events;
  {
    auto records = shared->lock(kRecordsBusy);
    if (!records) return;
    // The events of the rooms a failing pass already changed are published all the same.
    events = update_delivery_states(**records, connectivity_gates, app_.clock).events;
  }
  for (const Json& event : events) {
    const std::optional<std::string_view> room_view = get_string(event, "room");
    if (!room_view) continue;
    const std::string room(*room_view);
    const std::string type(get_string(event, "type").value_or(""));
    if (type == kSendStateEvent) {
      // The woken event task compares snapshots and sends any new receipt; here only the room's
      // views are published.
      room_event_signal().notify();
      publish_room_views(app_, room);
      continue;
    }
    const std::optional<std::string_view> message = get_string(event, "messageId");
    app_.shell.clear_message_notification(room,
                                          message ? std::optional<std::string>(*message) : std::nullopt);
    auto bridge = app_.bridge.lock(kFrontSessionBusy);
    if (!bridge) continue;
    Bridge& state = **bridge;
    const bool expired = type == kExpiredEvent;
    // An expired room loses its tasks whether or not the front end has it open.
    if (expired) app_.shell.stop_room_tasks(room);
    // Session events go out only for the room open in a current session. The saved-rooms event
    // further down is sent for other rooms as well.
    if (state.room_id == room && !state.session_id.empty()) {
      if (expired) {
        emit_session_event(app_.events, state.session_id, kRoomExpiredChannel, Json());
      } else {
        Json payload = Json::object();
        payload["messageId"] = copy_or_null(event, "messageId");
        emit_session_event(app_.events, state.session_id, kRoomMessageExpiredChannel, std::move(payload));
      }
      // The message is gone, so its snapshot would otherwise stay in the session with nothing to
      // compare it to.
      if (message) state.delivery_states.erase(std::string(*message));
    }
    // Comes after the expiry event, which still needs the session token.
    if (expired && state.room_id == room) reset_bridge(state);
    (void)emit_native_event(app_.events, kSavedRoomsChangedChannel, Json());
  }
}

boost::asio::awaitable<void> publish_room_changes(BridgeApp app, RoomStateTiming timing) {
  const auto executor = co_await boost::asio::this_coro::executor;
  // The room event task runs on a strand, so that its cancellation is emitted on the thread that runs it.
  auto strand = boost::asio::make_strand(executor);
  auto stop_events = std::make_shared<boost::asio::cancellation_signal>();
  // The completion keeps the signal alive for as long as the task can reach its slot.
  boost::asio::co_spawn(
      strand, forward_room_messages(app),
      boost::asio::bind_cancellation_slot(stop_events->slot(), [stop_events](std::exception_ptr) {}));
  RoomStateTask task(app, timing);
  boost::asio::steady_timer timer(executor);
  for (;;) {
    // The timer is armed again only after a pass has finished, so the period is the pause between
    // passes and two passes never overlap.
    timer.expires_after(timing.period);
    try {
      co_await timer.async_wait(boost::asio::use_awaitable);
    } catch (const boost::system::system_error&) {
      boost::asio::post(strand,
                        [stop_events] { stop_events->emit(boost::asio::cancellation_type::terminal); });
      co_return;
    }
    task.pass();
  }
}

}  // namespace morvel
