/*
 * Carries one incoming message to a desktop notification and withdraws notifications that are
 * settled. notify_message_task checks the message, waits for the sound, checks again, remembers
 * the pair in the shared queue, and only then asks the helper to show it. Clearing drops the pair
 * from the queue and then starts a detached request to the helper. The queue and the records have
 * separate locks, taken here one after the other, not nested, and neither is held across a wait.
 */
#include "shell/notifications.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "control/policy.h"
#include "morvel/record_store.h"
#include "rooms/domain.h"
#include "system/services.h"

namespace morvel {

namespace asio = boost::asio;

namespace {

// A missing key or a value that is not a boolean counts as false, so a record without `withdrawn`
// and `readAcked` is unsettled.
bool is_true(const Json& record, std::string_view key) {
  if (!record.is_object()) return false;
  auto found = record.find(key);
  return found != record.end() && found->is_boolean() && found->get<bool>();
}

// The message exists and is neither withdrawn nor read. Caller holds the records.
bool message_unsettled(LocalRecords& records, std::string_view room, std::string_view message) {
  // A failed lookup counts like a message that does not exist: nothing is shown for it, and an old
  // notification of it is withdrawn.
  auto found = find_message_by_logical_id(records.store, room, message);
  if (!found || !found->has_value()) return false;
  const Json& record = (*found)->record;
  return !is_true(record, "withdrawn") && !is_true(record, "readAcked");
}

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

std::vector<NotifiedPair> remember_notification(std::deque<NotifiedPair>& queue, std::string_view room,
                                                std::string_view message) {
  const NotifiedPair pair{std::string(room), std::string(message)};
  if (std::find(queue.begin(), queue.end(), pair) == queue.end()) queue.push_back(pair);
  std::size_t of_room = 0;
  // Counts after the insertion. With 20 pairs of the room held, a new one makes 21; the loop below
  // takes out the room's oldest and stops at 20.
  for (const NotifiedPair& p : queue) of_room += p.room == room ? 1 : 0;
  std::vector<NotifiedPair> forgotten;
  for (auto it = queue.begin(); of_room > kMaxNotifiedPerRoom && it != queue.end();) {
    if (it->room == room) {
      forgotten.push_back(std::move(*it));
      // erase returns the next position, so only the other branch advances the iterator.
      it = queue.erase(it);
      --of_room;
    } else {
      ++it;
    }
  }
  return forgotten;
}

Result<bool> desktop_notification_setting(const ShellApp& app) {
  auto records = records_unavailable_error(app.state.records);
  if (!records) return std::unexpected(std::move(records.error()));
  auto locked = (*records)->lock(kRecordsBusy);
  if (!locked) return std::unexpected(std::move(locked.error()));
  return vault_setting_on(**locked, kDesktopNotificationsItem);
}

asio::awaitable<Result<Json>> notification_status(ShellApp app) {
  Result<Json> reply = co_await app.services.native_request("notification-status", Json::object());
  if (!reply) co_return reply;
  // Read after the helper has answered, so the records are not locked during the request.
  Result<bool> enabled = desktop_notification_setting(app);
  if (!enabled) co_return std::unexpected(std::move(enabled.error()));
  // A reply that cannot take the key counts as no reply: the front end then reads no status.
  Json status = reply->is_object() ? std::move(*reply) : Json::object();
  status["enabled"] = *enabled;
  co_return status;
}

asio::awaitable<void> notify_message_task(ShellApp app, std::string room, std::string message) {
  if (!usage_confirmed_recently()) co_return;
  {
    auto records = records_unavailable_error(app.state.records);
    if (!records) co_return;
    auto locked = (*records)->lock(kRecordsBusy);
    if (!locked || !message_unsettled(**locked, room, message)) co_return;
  }

  (void)co_await play_message_sound(app, false);

  {
    auto records = records_unavailable_error(app.state.records);
    if (!records) co_return;
    auto locked = (*records)->lock(kRecordsBusy);
    if (!locked) co_return;
    // Asked again because the sound took time: meanwhile the message may have been read or
    // withdrawn, the room may be gone, or the usage confirmation may have lapsed.
    if (!find_room(**locked, room, *app.clock) || !message_unsettled(**locked, room, message) ||
        !usage_confirmed_recently()) {
      co_return;
    }
    Result<bool> on = vault_setting_on(**locked, kDesktopNotificationsItem);
    // This setting governs the notification alone; the sound above follows its own.
    if (!on || !*on) co_return;
  }

  std::vector<NotifiedPair> forgotten;
  // Remembered before the request goes out, so a clearing that arrives while the helper works
  // finds the pair. If the lock is broken, nothing is remembered but the notification is still
  // sent.
  if (auto notified = app.notifications.notified.lock(kNotificationsBusy)) {
    forgotten = remember_notification(**notified, room, message);
  }
  for (NotifiedPair& pair : forgotten) {
    clear_message_notification(app, std::move(pair.room), std::move(pair.message));
  }
  // Lets the clearings just started send their requests before this notification goes out.
  if (!forgotten.empty()) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);

  Json payload = Json::object();
  payload["room"] = room;
  payload["messageId"] = message;
  Result<Json> shown = co_await app.services.native_request("notify", std::move(payload));
  if (!shown) {
    emit_notification_status(app.bridge, app.events, room, kNotificationFailed);
  } else if (shown->is_boolean() && shown->get<bool>()) {
    emit_notification_status(app.bridge, app.events, room, kNotificationShown);
  }
  // If the message was settled while the helper was showing it and its pair is still remembered,
  // this takes the notification back.
  clear_settled_notifications(app, room);
}

void clear_message_notification(const ShellApp& app, std::optional<std::string> room,
                                std::optional<std::string> message) {
  if (auto notified = app.notifications.notified.lock(kNotificationsBusy)) {
    std::erase_if(**notified, [&](const NotifiedPair& pair) {
      return (!room || pair.room == *room) && (!message || pair.message == *message);
    });
  }
  // The task takes its own copy of the app and the texts, because it runs on after this call
  // returns.
  asio::co_spawn(app.executor, clear_notifications_task(app, std::move(room), std::move(message)),
                 asio::detached);
}

void clear_settled_notifications(const ShellApp& app, std::string_view room) {
  std::vector<NotifiedPair> candidates;
  // Copies the pairs and releases the lock, since clear_message_notification below takes the same
  // lock again.
  if (auto notified = app.notifications.notified.lock(kNotificationsBusy)) {
    for (const NotifiedPair& pair : **notified) {
      if (pair.room == room) candidates.push_back(pair);
    }
  }
  if (candidates.empty()) return;
  {
    auto records = records_unavailable_error(app.state.records);
    if (!records) return;
    auto locked = (*records)->lock(kRecordsBusy);
    if (!locked) return;
    const bool usable = usage_confirmed_recently();
    const bool open = usable && find_room(**locked, room, *app.clock).has_value();
    // When usage is not confirmed or the room is not found, no candidate is spared. If the records
    // cannot be locked, the function has already returned and withdraws none.
    if (open) {
      std::erase_if(candidates, [&](const NotifiedPair& pair) {
        return message_unsettled(**locked, room, pair.message);
      });
    }
  }
  for (NotifiedPair& pair : candidates) {
    clear_message_notification(app, std::move(pair.room), std::move(pair.message));
  }
}

asio::awaitable<void> clear_notifications_task(ShellApp app, std::optional<std::string> room,
                                               std::optional<std::string> message) {
  Json payload = Json::object();
  payload["room"] = optional_text(room);
  payload["messageId"] = optional_text(message);
  (void)co_await app.services.native_request("notifications-clear", std::move(payload));
}

}  // namespace morvel
