/*
 * Answers the helper's desktop commands through D-Bus, the display functions and the card codec,
 * and writes events for sleep, screen lock and notification clicks. One thread runs a GLib main
 * loop on the default context; `post` hands it jobs, and D-Bus replies and signals arrive there
 * too. Commands and callbacks share State without a lock, so commands have to run on that thread.
 * A command answers at once or leaves the answer to a callback that carries the request's id.
 * Shutdown is itself a posted job, after which open calls are cancelled and the thread is joined.
 */
#include "desktop_commands.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "card_codec.h"
#include "desktop_display.h"
#include "morvel/encoding.h"
#include "morvel/text.h"
#include "sticker_commands.h"

namespace morvel::services {

namespace {

constexpr const char* kNotificationsName = "org.freedesktop.Notifications";
constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";
constexpr const char* kLogindName = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";
constexpr const char* kPolkitName = "org.freedesktop.PolicyKit1";
constexpr const char* kPolkitPath = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char* kPolkitAuthority = "org.freedesktop.PolicyKit1.Authority";
constexpr const char* kPolkitCancelled = "org.freedesktop.PolicyKit1.Error.Cancelled";

constexpr const char* kAppName = "Ro Kalmet";
constexpr const char* kDesktopEntry = "morvel-desktop";
// The helper is given no message content and shows none.
constexpr const char* kNotificationBody = "收到一条新消息";
constexpr const char* kTestNotificationBody = "这是一条测试通知";
constexpr const char* kOpenAction = "打开";

constexpr int kNotifyLimitMs = 30'000;
constexpr int kStatusLimitMs = 10'000;
// Applies to each blocking call of the start, which makes up to three, so silent buses can hold
// back the first jobs for about 15 seconds.
constexpr int kStartLimitMs = 5'000;
// The desktop's prompt waits for the user this long; the call itself a little longer, so that the
// cancellation's answer arrives first.
constexpr guint kAuthenticationSeconds = 180;
constexpr int kAuthenticationCallLimitMs = 190'000;
// Without this flag polkit answers at once instead of letting the desktop ask the user.
constexpr guint32 kAllowUserInteraction = 1;

Json event_named(std::string_view name) { return Json::object({{"event", name}}); }

// Gives an empty text for errors raised locally, such as a timeout, which carry no remote name.
// GLib returns a copy, which has to be freed. `error` must not be null.
std::string remote_error_name(const GError* error) {
  gchar* name = g_dbus_error_get_remote_error(error);
  std::string text = name != nullptr ? name : "";
  g_free(name);
  return text;
}

// What a click on a notification reports back; neither text is passed to the notification service.
struct Kept {
  std::string room;
  std::string message_id;
};

}  // namespace

// What the loop's thread works with. Callbacks hold plain pointers to it, so the thread must be
// joined before it is freed.
struct DesktopCommands::State {
  explicit State(Output& out) : output(out) {}

  Output& output;
  GMainLoop* loop = nullptr;
  // Given to the calls made through `call`, so that one cancel ends them all.
  GCancellable* cancellable = nullptr;
  GDBusConnection* session = nullptr;
  GDBusConnection* system = nullptr;
  std::vector<std::pair<GDBusConnection*, guint>> subscriptions;
  std::string login_session;  // this process's logind session object, or empty
  // Keyed by the id the service gave. An entry goes when the service reports the notification
  // closed or when notifications_clear takes it.
  std::map<guint32, Kept> kept;
  // Kept apart from `kept` because a click on these writes a different event, and
  // notifications_clear leaves them alone.
  std::set<guint32> test_notifications;
  // Calls whose completion has not run yet; finish waits for this to reach zero.
  int pending = 0;
  // Counts authentication checks, to give each its own cancellation id.
  std::uint64_t checks = 0;
  // Once set, completions still lower `pending` but skip their `done`.
  bool stopping = false;
  std::thread thread;

  // An asynchronous call whose `done` gets the reply or the error (never both); counted until it ends.
  void call(GDBusConnection* bus, const char* name, const char* path, const char* interface,
            const char* method, GVariant* parameters, const GVariantType* reply, int limit_ms,
            std::function<void(GVariant*, const GError*)> done) {
    struct Call {
      State* state;
      std::function<void(GVariant*, const GError*)> done;
    };
    ++pending;
    g_dbus_connection_call(
        bus, name, path, interface, method, parameters, reply, G_DBUS_CALL_FLAGS_NONE, limit_ms, cancellable,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          // Takes back the heap object made below, so that it is freed when the completion
          // returns.
          std::unique_ptr<Call> call(static_cast<Call*>(data));
          GError* error = nullptr;
          GVariant* value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          --call->state->pending;
          // `done` only borrows the reply and the error, which are released right after it;
          // strings taken from them must be copied inside `done`.
          if (!call->state->stopping) call->done(value, error);
          if (value != nullptr) g_variant_unref(value);
          if (error != nullptr) g_error_free(error);
        },
        new Call{this, std::move(done)});
  }

  void subscribe(GDBusConnection* bus, const char* sender, const char* interface, const char* member,
                 const char* path, GDBusSignalCallback callback) {
    // A missing bus is skipped, so the events of the other one still work.
    if (bus == nullptr) return;
    subscriptions.emplace_back(
        bus, g_dbus_connection_signal_subscribe(bus, sender, interface, member, path, nullptr,
                                                G_DBUS_SIGNAL_FLAGS_NONE, callback, this, nullptr));
  }

  // A blocking call of the start; none on any error.
  static GVariant* call_now(GDBusConnection* bus, const char* name, const char* path, const char* interface,
                            const char* method, GVariant* parameters, const GVariantType* reply) {
    if (bus == nullptr) {
      // A call would have consumed the floating parameters; without one they are sunk and released
      // here, or they would leak.
      if (parameters != nullptr) g_variant_unref(g_variant_ref_sink(parameters));
      return nullptr;
    }
    return g_dbus_connection_call_sync(bus, name, path, interface, method, parameters, reply,
                                       G_DBUS_CALL_FLAGS_NO_AUTO_START, kStartLimitMs, nullptr, nullptr);
  }

  static GDBusConnection* connect(GBusType type) {
    // Null when the bus cannot be reached. The pointer then stays null in State, and its users
    // test for that.
    GDBusConnection* bus = g_bus_get_sync(type, nullptr, nullptr);
    // A bus that goes away ends its calls and events, never the helper.
    if (bus != nullptr) g_dbus_connection_set_exit_on_close(bus, FALSE);
    return bus;
  }

  // One notification of the program's own kind with `body`; `done` gets the service's id, or none when no
  // service answers.
  void send_notification(const char* body, std::function<void(std::optional<guint32>)> done);

  void start();
  void finish();
  void write_event(std::string_view name) { output.write(event_named(name)); }
};

namespace {

using State = DesktopCommands::State;

// logind sends true before sleep and false after waking, so one signal serves both events. Another
// shape is dropped first, because g_variant_get needs the exact type.
void on_prepare_for_sleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* parameters, gpointer data) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
  gboolean sleeping = FALSE;
  g_variant_get(parameters, "(b)", &sleeping);
  static_cast<State*>(data)->write_event(sleeping ? "system-sleep" : "system-wake");
}

// The subscription names no path and so hears the locks of other sessions too; only the object
// path found by start counts. If that lookup failed, login_session is empty and nothing is
// written.
void on_session_lock(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*, GVariant*,
                     gpointer data) {
  auto* state = static_cast<State*>(data);
  if (!state->login_session.empty() && state->login_session == path) state->write_event("screen-locked");
}

// Serves both screen saver interfaces that start subscribes to. Only the change to active is
// reported.
void on_screen_saver(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                     GVariant* parameters, gpointer data) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
  gboolean active = FALSE;
  g_variant_get(parameters, "(b)", &active);
  if (active) static_cast<State*>(data)->write_event("screen-locked");
}

// The service may announce clicks on other programs' notifications as well, so an id found in
// neither collection is ignored.
void on_action_invoked(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant* parameters, gpointer data) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) return;
  auto* state = static_cast<State*>(data);
  guint32 id = 0;
  const gchar* action = nullptr;
  g_variant_get(parameters, "(u&s)", &id, &action);
  // The key that send_notification registers; servers invoke it for a click on the notification
  // itself.
  if (std::string_view(action) != "default") return;
  if (state->test_notifications.contains(id)) return state->write_event("notification-test-activate");
  const auto found = state->kept.find(id);
  if (found == state->kept.end()) return;
  state->output.write(Json::object({{"event", "notification-activate"},
                                    {"room", found->second.room},
                                    {"messageId", found->second.message_id}}));
}

// The id is forgotten whatever the reason, as the service may give it to another notification
// later. Erasing an unknown id does nothing, so no test is needed.
void on_notification_closed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                            GVariant* parameters, gpointer data) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) return;
  guint32 id = 0;
  guint32 reason = 0;
  g_variant_get(parameters, "(uu)", &id, &reason);
  static_cast<State*>(data)->kept.erase(id);
  static_cast<State*>(data)->test_notifications.erase(id);
}

// A text member, or none when it is missing or of another kind; `nullable` lets null count as "any".
std::optional<std::optional<std::string>> text_member(const Json& payload, std::string_view key,
                                                      bool nullable) {
  // The outer optional says whether the member is acceptable, the inner one whether a text was
  // given. With `nullable` false a filled outer means a filled inner, which is why callers may
  // write `**room`. A null "room" is refused for notify, but means any room for
  // notifications_clear.
  const Json* member = get_member(payload, key);
  if (member != nullptr && member->is_string()) return std::optional<std::string>(member->get<std::string>());
  if (nullable && (member == nullptr || member->is_null())) return std::optional<std::string>();
  return std::nullopt;
}

// Writes `bytes` through a temporary file beside `path` and renames it over `path`, so that a failed save
// leaves any earlier file whole.
bool write_file_whole(const std::filesystem::path& path, std::string_view bytes) {
  // A bare file name has no parent, hence the current folder. The temporary file shares the
  // target's folder because rename works only within one file system.
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  // "a/card.png" gives "a/.card.png.XXXXXX". mkstemp replaces the X characters in place, so the
  // string then holds the real name for rename and unlink.
  std::string temporary = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) return false;
  // mkstemp makes the file accessible to its owner alone; this gives it the usual mode of a saved
  // file.
  bool written = ::fchmod(fd, 0644) == 0;
  for (std::size_t at = 0; written && at < bytes.size();) {
    // write may take only part of the bytes; `at` then moves by that much and the loop sends the
    // rest. An interrupted call is repeated.
    const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      written = false;
    else
      at += static_cast<std::size_t>(n);
  }
  // The data goes to disk before the rename, or a crash could leave the final name on incomplete
  // content.
  written = written && ::fsync(fd) == 0;
  // close stands first in the expression so that it runs after a failure too, while its own error
  // still counts.
  written = ::close(fd) == 0 && written;
  if (written && ::rename(temporary.c_str(), path.c_str()) == 0) return true;
  ::unlink(temporary.c_str());
  return false;
}

}  // namespace

void State::send_notification(const char* body, std::function<void(std::optional<guint32>)> done) {
  // Here `done` runs inside this call; otherwise it runs later from the loop.
  if (session == nullptr) return done(std::nullopt);
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(kDesktopEntry));
  g_variant_builder_add(&hints, "{sv}", "category", g_variant_new_string("im.received"));
  // The program plays its own sound.
  g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));
  const gchar* actions[] = {"default", kOpenAction, nullptr};
  // The 0 asks for a new notification instead of replacing one, and -1 leaves the display time to
  // the service. kDesktopEntry also serves as the icon name. g_variant_new consumes the hints
  // builder, and the call in turn consumes the floating result.
  GVariant* parameters =
      g_variant_new("(susss^asa{sv}i)", kAppName, 0U, kDesktopEntry, kAppName, body, actions, &hints, -1);
  call(session, kNotificationsName, kNotificationsPath, kNotificationsName, "Notify", parameters,
       G_VARIANT_TYPE("(u)"), kNotifyLimitMs, [done = std::move(done)](GVariant* reply, const GError*) {
         if (reply == nullptr) return done(std::nullopt);
         guint32 notification = 0;
         g_variant_get(reply, "(u)", &notification);
         done(notification);
       });
}

// Runs on the loop's thread before the loop itself, so blocking calls are acceptable here. Signals
// that arrive meanwhile wait in the main context, so on_session_lock cannot run before
// login_session is set.
void State::start() {
  session = connect(G_BUS_TYPE_SESSION);
  system = connect(G_BUS_TYPE_SYSTEM);
  subscribe(system, kLogindName, kLogindManager, "PrepareForSleep", kLogindPath, on_prepare_for_sleep);
  // The path is left open because this session's object is looked up only further down.
  subscribe(system, kLogindName, "org.freedesktop.login1.Session", "Lock", nullptr, on_session_lock);
  subscribe(session, "org.freedesktop.ScreenSaver", "org.freedesktop.ScreenSaver", "ActiveChanged", nullptr,
            on_screen_saver);
  subscribe(session, "org.gnome.ScreenSaver", "org.gnome.ScreenSaver", "ActiveChanged", nullptr,
            on_screen_saver);
  subscribe(session, kNotificationsName, kNotificationsName, "ActionInvoked", kNotificationsPath,
            on_action_invoked);
  subscribe(session, kNotificationsName, kNotificationsName, "NotificationClosed", kNotificationsPath,
            on_notification_closed);
  if (GVariant* found =
          call_now(system, kLogindName, kLogindPath, kLogindManager, "GetSessionByPID",
                   g_variant_new("(u)", static_cast<guint32>(::getpid())), G_VARIANT_TYPE("(o)"))) {
    const gchar* path = nullptr;
    g_variant_get(found, "(&o)", &path);
    // Copied before the reply that holds the text is released.
    login_session = path;
    g_variant_unref(found);
  }
  // One round trip through each bus: its daemon has taken every match rule above before any job runs.
  for (GDBusConnection* bus : {session, system}) {
    if (GVariant* id = call_now(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                "GetId", nullptr, G_VARIANT_TYPE("(s)"))) {
      g_variant_unref(id);
    }
  }
}

// Runs on the loop's thread once the loop has ended. The completions must run while State and the
// connections still exist, so releasing comes last.
void State::finish() {
  g_cancellable_cancel(cancellable);
  // Cancelled calls report back through the main context, which no loop runs any more, so it is
  // turned by hand until none is pending. The cap bounds the number of turns.
  for (int turns = 0; pending > 0 && turns < 10'000; ++turns) g_main_context_iteration(nullptr, TRUE);
  for (const auto& [bus, subscription] : subscriptions)
    g_dbus_connection_signal_unsubscribe(bus, subscription);
  for (GDBusConnection* bus : {session, system}) {
    if (bus != nullptr) g_object_unref(bus);
  }
  g_object_unref(cancellable);
  g_main_loop_unref(loop);
}

// Returns without waiting for the buses. Jobs posted before start is done stay in the main context
// and run when the loop begins.
DesktopCommands::DesktopCommands(Output& output) : state_(std::make_unique<State>(output)) {
  // The clipboard needs no accessibility bridge; set before any other thread of the helper runs.
  ::setenv("NO_AT_BRIDGE", "1", 1);
  state_->loop = g_main_loop_new(nullptr, FALSE);
  state_->cancellable = g_cancellable_new();
  state_->thread = std::thread([state = state_.get()] {
    state->start();
    g_main_loop_run(state->loop);
    state->finish();
  });
}

// The quit is posted so that it happens inside the running loop: called directly while start is
// still at work, it would be lost when g_main_loop_run begins.
DesktopCommands::~DesktopCommands() {
  post([state = state_.get()] {
    display::hand_over_clipboard();
    // Set before the loop ends, so that the completions finish brings about write no replies.
    state->stopping = true;
    g_main_loop_quit(state->loop);
  });
  // The thread uses the State until finish returns, so state_ may be freed only after this.
  state_->thread.join();
}

// Can be called from any thread: attaching to the default context is thread-safe and wakes the
// loop. The job never runs inside this call, not even on the loop's own thread.
void DesktopCommands::post(std::function<void()> job) {
  GSource* source = g_idle_source_new();
  // Idle sources normally come after other work; this puts jobs on a level with D-Bus replies and
  // timers.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(job)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  // The context takes its own reference here, so the local one can go. The job is freed by the
  // destroy handler when the source ends.
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

void DesktopCommands::notify(const Request& request) {
  const auto room = text_member(request.payload, "room", false);
  const auto message_id = text_member(request.payload, "messageId", false);
  if (!room || !message_id) return state_->output.write(reply_error(request.id, kRequestInvalid));
  // Answered once the service gives an id: the user's click comes later as an event.
  state_->send_notification(kNotificationBody,
                            [state = state_.get(), id = request.id,
                             kept = Kept{**room, **message_id}](std::optional<guint32> shown) {
                              if (!shown)
                                return state->output.write(reply_error(id, kNotificationsUnavailable));
                              // Stored under the service's id, by which the signal handlers find
                              // it.
                              state->kept[*shown] = kept;
                              state->output.write(reply_value(id, true));
                            });
}

void DesktopCommands::notifications_clear(const Request& request) {
  const auto room = text_member(request.payload, "room", true);
  const auto message_id = text_member(request.payload, "messageId", true);
  // An empty object clears all kept notifications, so a payload that is no object has to be
  // refused explicitly.
  if (!request.payload.is_object() || !room || !message_id)
    return state_->output.write(reply_error(request.id, kRequestInvalid));
  for (auto kept = state_->kept.begin(); kept != state_->kept.end();) {
    // Each text given narrows the choice: {"room": "a"} takes all kept messages of room a, and a
    // "messageId" beside it leaves only that message.
    const bool matches =
        (!*room || **room == kept->second.room) && (!*message_id || **message_id == kept->second.message_id);
    if (!matches) {
      ++kept;
      continue;
    }
    if (state_->session != nullptr) {
      // Nobody waits for this answer: it is not counted in `pending`, and a failure changes
      // nothing in the reply.
      g_dbus_connection_call(state_->session, kNotificationsName, kNotificationsPath, kNotificationsName,
                             "CloseNotification", g_variant_new("(u)", kept->first), nullptr,
                             G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    }
    // Dropped without waiting for NotificationClosed, so a late click finds nothing. erase returns
    // the next entry, since the old iterator is no longer valid.
    kept = state_->kept.erase(kept);
  }
  state_->output.write(reply_value(request.id, nullptr));
}

// An answer from the notification service is the whole test. A missing bus, an error and a timeout
// all give "denied" as an ordinary value, not as an error reply.
void DesktopCommands::notification_status(const Request& request) {
  auto denied = [state = state_.get(), id = request.id] {
    state->output.write(reply_value(id, Json::object({{"status", "denied"}, {"server", nullptr}})));
  };
  if (state_->session == nullptr) return denied();
  state_->call(
      state_->session, kNotificationsName, kNotificationsPath, kNotificationsName, "GetServerInformation",
      nullptr, G_VARIANT_TYPE("(ssss)"), kStatusLimitMs,
      [state = state_.get(), id = request.id, denied](GVariant* reply, const GError*) {
        if (reply == nullptr) return denied();
        const gchar* name = nullptr;
        // Null pointers skip the three texts that are not wanted. `name` is borrowed from the
        // reply, so it goes into the answer before `done` returns.
        g_variant_get(reply, "(&s&s&s&s)", &name, nullptr, nullptr, nullptr);
        state->output.write(reply_value(id, Json::object({{"status", "authorized"}, {"server", name}})));
      });
}

void DesktopCommands::local_authenticate(const Request& request) {
  // `theme` is not used: the prompt is the desktop's own.
  State* state = state_.get();
  if (state->system == nullptr)
    return state->output.write(reply_error(request.id, kAuthenticationUnavailable));
  // The first check gets "morvel-unlock-1", the next "morvel-unlock-2", so a cancel cannot hit a
  // different check.
  const std::string cancellation = "morvel-unlock-" + std::to_string(++state->checks);
  GVariantBuilder subject;
  // The subject is this process's own connection, given by its unique bus name, from which polkit
  // finds the process.
  g_variant_builder_init(&subject, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&subject, "{sv}", "name",
                        g_variant_new_string(g_dbus_connection_get_unique_name(state->system)));
  // The null in place of a builder stands for an empty set of details.
  GVariant* parameters =
      g_variant_new("((sa{sv})sa{ss}us)", "system-bus-name", &subject, std::string(kUnlockAction).c_str(),
                    nullptr, kAllowUserInteraction, cancellation.c_str());
  // The prompt is withdrawn after its time; the check then answers as refused.
  struct Timer {
    State* state;
    std::string cancellation;
    guint source = 0;
  };
  // Shared by the timeout and the reply's callback, since either may end first.
  auto timer = std::make_shared<Timer>(Timer{state, cancellation});
  timer->source = g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, kAuthenticationSeconds,
      [](gpointer data) {
        // The source ends when this returns, so its id is cleared; the reply's callback would
        // otherwise try to remove a source that no longer exists.
        auto* held = static_cast<std::shared_ptr<Timer>*>(data);
        (*held)->source = 0;
        // Sent over the connection that made the check, because polkit ties a cancellation id to
        // its caller. The outcome arrives through the check's own reply.
        g_dbus_connection_call((*held)->state->system, kPolkitName, kPolkitPath, kPolkitAuthority,
                               "CancelCheckAuthorization",
                               g_variant_new("(s)", (*held)->cancellation.c_str()), nullptr,
                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<Timer>(timer),
      [](gpointer data) { delete static_cast<std::shared_ptr<Timer>*>(data); });
  state->call(
      state->system, kPolkitName, kPolkitPath, kPolkitAuthority, "CheckAuthorization", parameters,
      G_VARIANT_TYPE("((bba{ss}))"), kAuthenticationCallLimitMs,
      [state, timer, id = request.id](GVariant* reply, const GError* error) {
        // Still running, so the timeout is removed, which also drops its share of the Timer.
        if (timer->source != 0) g_source_remove(std::exchange(timer->source, 0));
        if (reply != nullptr) {
          gboolean authorized = FALSE;
          gboolean challenge = FALSE;
          g_variant_get(reply, "((bba{ss}))", &authorized, &challenge, nullptr);
          return state->output.write(reply_value(id, authorized == TRUE));
        }
        // Time running out, whether by the cancel or by the call's own limit, counts as not
        // authorised. Other errors are reported as unavailable, so the caller can tell them from a
        // refusal.
        const bool withdrawn = remote_error_name(error) == kPolkitCancelled ||
                               g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
        state->output.write(withdrawn ? reply_value(id, false) : reply_error(id, kAuthenticationUnavailable));
      });
}

void DesktopCommands::legacy_password(const Request& request) {
  // An older installation's keychain item cannot exist on this system.
  state_->output.write(reply_error(request.id, kNoLegacyKeychain));
}

void DesktopCommands::clipboard_write_text(const Request& request) {
  const auto text = text_member(request.payload, "text", false);
  // An empty text passes; only a missing one or a value of another kind is refused.
  if (!text) return state_->output.write(reply_error(request.id, kRequestInvalid));
  if (!display::set_clipboard_text(**text)) {
    return state_->output.write(reply_error(request.id, kClipboardUnavailable));
  }
  state_->output.write(reply_value(request.id, nullptr));
}

void DesktopCommands::activate_main(const Request& request) {
  const Json* pid = get_member(request.payload, "pid");
  // The range is tested in 64 bits before the cast: 4294967297 would otherwise shrink to 1 and
  // name another process.
  if (pid == nullptr || !is_unsigned_integer(*pid) || pid->get<std::uint64_t>() == 0 ||
      pid->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) {
    return state_->output.write(reply_error(request.id, kRequestInvalid));
  }
  // Only the attempt matters: the answer is null with or without a display or a window.
  display::activate_window_of(static_cast<pid_t>(pid->get<std::uint64_t>()));
  state_->output.write(reply_value(request.id, nullptr));
}

// The callback answers with the text, or with null when there is none to pass on. The error at the
// end is for a read that could not begin.
void DesktopCommands::clipboard_text(const Request& request) {
  const bool reading = display::read_clipboard_text([state = state_.get(), id = request.id](auto text) {
    // A text that is not UTF-8 cannot be passed on as one.
    if (text && !is_valid_utf8(*text)) text.reset();
    state->output.write(reply_value(id, text ? Json(*text) : Json(nullptr)));
  });
  if (!reading) state_->output.write(reply_error(request.id, kClipboardUnavailable));
}

void DesktopCommands::qr_generate(const Request& request) {
  const auto value = get_string(request.payload, "value");
  // A missing value, an empty one and one too long for a QR code all end in the same error.
  std::optional<std::string> png = value ? card::qr_png(*value) : std::nullopt;
  if (!png) return state_->output.write(reply_error(request.id, kRequestInvalid));
  state_->output.write(
      reply_value(request.id, std::string(card::kPngDataPrefix) + encode_base64(as_bytes(*png))));
}

void DesktopCommands::room_card_encode(const Request& request) {
  const auto art = get_string(request.payload, "data");
  const auto invitation = get_string(request.payload, "invitation");
  // Has to be given as true or false, with no default; true selects the strongest error
  // correction, which leaves less room for the invitation.
  const Json* robust = get_member(request.payload, "robust");
  // `figmaCard` names the style family: the drawing is the same for every family.
  if (!art || !invitation || robust == nullptr || !robust->is_boolean())
    return state_->output.write(reply_error(request.id, kRequestInvalid));
  Result<std::string> png = card::encode_card(*art, *invitation, robust->get<bool>());
  // Passes on encode_card's own text, so unusable art and an invitation that does not fit stay
  // distinguishable.
  if (!png) return state_->output.write(reply_error(request.id, png.error()));
  state_->output.write(
      reply_value(request.id, std::string(card::kPngDataPrefix) + encode_base64(as_bytes(*png))));
}

// A request without a picture is answered with null, just like a picture without an invitation.
void DesktopCommands::room_card_decode(const Request& request) {
  const auto picture = get_string(request.payload, "data");
  const std::optional<std::string> invitation = picture ? card::decode_card(*picture) : std::nullopt;
  state_->output.write(reply_value(request.id, invitation ? Json(*invitation) : Json(nullptr)));
}

// The byte limit is handed to the clipboard read, and decode_card_bytes tests it again on the
// result.
void DesktopCommands::clipboard_card_read(const Request& request) {
  // The pixels only: another program's copy of a card keeps its picture, rarely its chunks.
  const bool reading = display::read_clipboard_image(
      card::kPictureByteLimit, [state = state_.get(), id = request.id](std::optional<std::string> bytes) {
        const auto invitation = bytes ? card::decode_card_bytes(*bytes, true) : std::nullopt;
        state->output.write(reply_value(id, invitation ? Json(*invitation) : Json(nullptr)));
      });
  if (!reading) state_->output.write(reply_error(request.id, kClipboardUnavailable));
}

void DesktopCommands::clipboard_card_write(const Request& request) {
  const auto picture = get_string(request.payload, "data");
  const auto invitation = get_string(request.payload, "invitation");
  std::optional<std::string> bytes = picture ? card::picture_bytes(*picture) : std::nullopt;
  // Decoding serves as the check that the bytes are a readable PNG or JPEG. A PNG then goes on
  // with its original bytes and keeps its chunks; the pixels are used further only for a JPEG.
  const std::optional<card::Pixels> pixels = bytes ? card::read_pixels(*bytes) : std::nullopt;
  if (!invitation || !pixels) return state_->output.write(reply_error(request.id, kRequestInvalid));
  // The clipboard offers PNG: a JPEG card is written anew.
  std::string png = bytes->starts_with("\x89PNG") ? std::move(*bytes) : card::write_png(*pixels);
  if (!display::set_clipboard_picture(std::move(png), std::string(*invitation)))
    return state_->output.write(reply_error(request.id, kClipboardUnavailable));
  state_->output.write(reply_value(request.id, true));
}

void DesktopCommands::room_card_save_file(const Request& request) {
  const auto picture = get_string(request.payload, "data");
  const auto invitation = get_string(request.payload, "invitation");
  std::optional<std::string> bytes = picture ? card::picture_bytes(*picture) : std::nullopt;
  if (!invitation || !bytes) return state_->output.write(reply_error(request.id, kRequestInvalid));
  // Holds the bytes as they came, without decoding them, so a text chunk in the picture survives
  // the save.
  auto save = [state = state_.get(), id = request.id,
               bytes = std::move(*bytes)](std::optional<std::string> path) {
    // No path means nothing was saved, which is answered with false and not as an error.
    if (!path) return state->output.write(reply_value(id, false));
    if (!write_file_whole(*path, bytes)) return state->output.write(reply_error(id, kCardSaveFailed));
    state->output.write(reply_value(id, true));
  };
#if MORVEL_DEV_SERVICES
  // Tests name the file instead of choosing it in the dialog.
  if (const char* named = std::getenv(std::string(kSavePathVariable).c_str());
      named != nullptr && *named != '\0')
    return save(std::string(named));
#endif
  // `save` answers once a path is known; only a dialog that could not be opened is answered here.
  if (!display::choose_save_path(std::string(kSaveCardTitle), std::string(kSaveCardName), std::move(save)))
    state_->output.write(reply_error(request.id, kSaveDialogUnavailable));
}

void DesktopCommands::notification_authorize(const Request& request) {
  // Linux asks no permission to notify: a service that answers is the authorisation.
  if (state_->session == nullptr)
    return state_->output.write(reply_error(request.id, kNotificationsUnavailable));
  // The same question as in notification_status, but here silence is an error reply.
  state_->call(state_->session, kNotificationsName, kNotificationsPath, kNotificationsName,
               "GetServerInformation", nullptr, G_VARIANT_TYPE("(ssss)"), kStatusLimitMs,
               [state = state_.get(), id = request.id](GVariant* reply, const GError*) {
                 state->output.write(reply != nullptr ? reply_value(id, true)
                                                      : reply_error(id, kNotificationsUnavailable));
               });
}

// Takes the same way through send_notification as notify, with another body and without a room or
// message.
void DesktopCommands::notification_test(const Request& request) {
  state_->send_notification(kTestNotificationBody,
                            [state = state_.get(), id = request.id](std::optional<guint32> shown) {
                              if (!shown)
                                return state->output.write(reply_error(id, kNotificationsUnavailable));
                              // Marks the id, so that a click writes "notification-test-activate"
                              // instead of naming a room.
                              state->test_notifications.insert(*shown);
                              state->output.write(reply_value(id, true));
                            });
}

void DesktopCommands::idle(const Request& request) {
  const std::optional<std::uint64_t> seconds = display::idle_seconds();
  // Tests whether there is a value, not what it is: zero seconds is a valid answer.
  state_->output.write(seconds ? reply_value(request.id, *seconds)
                               : reply_error(request.id, kIdleUnavailable));
}

void DesktopCommands::emoji_panel(const Request& request) {
  // No emoji picker of the desktop can be opened by another program: the page keeps its own panel.
  state_->output.write(reply_value(request.id, nullptr));
}

void DesktopCommands::background_activity(const Request& request) {
  // Nothing slows a program down in the background here, so there is nothing to hold.
  const Json* enabled = get_member(request.payload, "enabled");
  if (enabled == nullptr || !enabled->is_boolean())
    return state_->output.write(reply_error(request.id, kRequestInvalid));
  state_->output.write(reply_value(request.id, nullptr));
}

void DesktopCommands::choose_images(const Request& request) {
  // When this is absent, the dialog allows a single picture.
  const std::optional<bool> multiple = get_bool(request.payload, "multiple");
  // Used for the dialog's choice and for the development folder alike, so both get their reply
  // through chosen_images.
  auto answer = [state = state_.get(), id = request.id](const std::vector<std::string>& paths) {
    state->output.write(reply_value(id, chosen_images(paths)));
  };
#if MORVEL_DEV_SERVICES
  // Tests name a folder whose files are the choice instead of choosing them in the dialog.
  if (const char* folder = std::getenv(std::string(kChooseImagesDirVariable).c_str());
      folder != nullptr && *folder != '\0')
    return answer(folder_images(folder));
#endif
  if (!display::choose_open_paths(std::string(kChooseImagesTitle), multiple.value_or(false),
                                  std::move(answer)))
    state_->output.write(reply_error(request.id, kChooseDialogUnavailable));
}

}  // namespace morvel::services
