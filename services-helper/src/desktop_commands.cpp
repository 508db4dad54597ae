#include "desktop_commands.h"

#include <gio/gio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "desktop_display.h"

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
constexpr const char* kOpenAction = "打开";

constexpr int kNotifyLimitMs = 30'000;
constexpr int kStatusLimitMs = 10'000;
constexpr int kStartLimitMs = 5'000;
// The desktop's prompt waits for the user this long; the call itself a little longer, so that the
// cancellation's answer arrives first.
constexpr guint kAuthenticationSeconds = 180;
constexpr int kAuthenticationCallLimitMs = 190'000;
constexpr guint32 kAllowUserInteraction = 1;

Json event_named(std::string_view name) { return Json::object({{"event", name}}); }

std::string remote_error_name(const GError* error) {
  gchar* name = g_dbus_error_get_remote_error(error);
  std::string text = name != nullptr ? name : "";
  g_free(name);
  return text;
}

struct Kept {
  std::string room;
  std::string message_id;
};

}  // namespace

struct DesktopCommands::State {
  explicit State(Output& out) : output(out) {}

  Output& output;
  GMainLoop* loop = nullptr;
  GCancellable* cancellable = nullptr;
  GDBusConnection* session = nullptr;
  GDBusConnection* system = nullptr;
  std::vector<std::pair<GDBusConnection*, guint>> subscriptions;
  std::string login_session;  // this process's logind session object, or empty
  std::map<guint32, Kept> kept;
  int pending = 0;
  std::uint64_t checks = 0;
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
          std::unique_ptr<Call> call(static_cast<Call*>(data));
          GError* error = nullptr;
          GVariant* value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          --call->state->pending;
          if (!call->state->stopping) call->done(value, error);
          if (value != nullptr) g_variant_unref(value);
          if (error != nullptr) g_error_free(error);
        },
        new Call{this, std::move(done)});
  }

  void subscribe(GDBusConnection* bus, const char* sender, const char* interface, const char* member,
                 const char* path, GDBusSignalCallback callback) {
    if (bus == nullptr) return;
    subscriptions.emplace_back(
        bus, g_dbus_connection_signal_subscribe(bus, sender, interface, member, path, nullptr,
                                                G_DBUS_SIGNAL_FLAGS_NONE, callback, this, nullptr));
  }

  // A blocking call of the start; none on any error.
  static GVariant* call_now(GDBusConnection* bus, const char* name, const char* path, const char* interface,
                            const char* method, GVariant* parameters, const GVariantType* reply) {
    if (bus == nullptr) {
      if (parameters != nullptr) g_variant_unref(g_variant_ref_sink(parameters));
      return nullptr;
    }
    return g_dbus_connection_call_sync(bus, name, path, interface, method, parameters, reply,
                                       G_DBUS_CALL_FLAGS_NO_AUTO_START, kStartLimitMs, nullptr, nullptr);
  }

  static GDBusConnection* connect(GBusType type) {
    GDBusConnection* bus = g_bus_get_sync(type, nullptr, nullptr);
    // A bus that goes away ends its calls and events, never the helper.
    if (bus != nullptr) g_dbus_connection_set_exit_on_close(bus, FALSE);
    return bus;
  }

  void start();
  void finish();
  void write_event(std::string_view name) { output.write(event_named(name)); }
};

namespace {

using State = DesktopCommands::State;

void on_prepare_for_sleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* parameters, gpointer data) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
  gboolean sleeping = FALSE;
  g_variant_get(parameters, "(b)", &sleeping);
  static_cast<State*>(data)->write_event(sleeping ? "system-sleep" : "system-wake");
}

void on_session_lock(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*, GVariant*,
                     gpointer data) {
  auto* state = static_cast<State*>(data);
  if (!state->login_session.empty() && state->login_session == path) state->write_event("screen-locked");
}

void on_screen_saver(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                     GVariant* parameters, gpointer data) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
  gboolean active = FALSE;
  g_variant_get(parameters, "(b)", &active);
  if (active) static_cast<State*>(data)->write_event("screen-locked");
}

void on_action_invoked(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant* parameters, gpointer data) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) return;
  auto* state = static_cast<State*>(data);
  guint32 id = 0;
  const gchar* action = nullptr;
  g_variant_get(parameters, "(u&s)", &id, &action);
  const auto found = state->kept.find(id);
  if (std::string_view(action) != "default" || found == state->kept.end()) return;
  state->output.write(Json::object({{"event", "notification-activate"},
                                    {"room", found->second.room},
                                    {"messageId", found->second.message_id}}));
}

void on_notification_closed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                            GVariant* parameters, gpointer data) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) return;
  guint32 id = 0;
  guint32 reason = 0;
  g_variant_get(parameters, "(uu)", &id, &reason);
  static_cast<State*>(data)->kept.erase(id);
}

// A text member, or none when it is missing or of another kind; `nullable` lets null count as "any".
std::optional<std::optional<std::string>> text_member(const Json& payload, std::string_view key,
                                                      bool nullable) {
  const Json* member = get_member(payload, key);
  if (member != nullptr && member->is_string()) return std::optional<std::string>(member->get<std::string>());
  if (nullable && (member == nullptr || member->is_null())) return std::optional<std::string>();
  return std::nullopt;
}

}  // namespace

void State::start() {
  session = connect(G_BUS_TYPE_SESSION);
  system = connect(G_BUS_TYPE_SYSTEM);
  subscribe(system, kLogindName, kLogindManager, "PrepareForSleep", kLogindPath, on_prepare_for_sleep);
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

void State::finish() {
  g_cancellable_cancel(cancellable);
  for (int turns = 0; pending > 0 && turns < 10'000; ++turns) g_main_context_iteration(nullptr, TRUE);
  for (const auto& [bus, subscription] : subscriptions)
    g_dbus_connection_signal_unsubscribe(bus, subscription);
  for (GDBusConnection* bus : {session, system}) {
    if (bus != nullptr) g_object_unref(bus);
  }
  g_object_unref(cancellable);
  g_main_loop_unref(loop);
}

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

DesktopCommands::~DesktopCommands() {
  post([state = state_.get()] {
    display::hand_over_clipboard();
    state->stopping = true;
    g_main_loop_quit(state->loop);
  });
  state_->thread.join();
}

void DesktopCommands::post(std::function<void()> job) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(job)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

void DesktopCommands::notify(const Request& request) {
  const auto room = text_member(request.payload, "room", false);
  const auto message_id = text_member(request.payload, "messageId", false);
  if (!room || !message_id) return state_->output.write(reply_error(request.id, kRequestInvalid));
  if (state_->session == nullptr) {
    return state_->output.write(reply_error(request.id, kNotificationsUnavailable));
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(kDesktopEntry));
  g_variant_builder_add(&hints, "{sv}", "category", g_variant_new_string("im.received"));
  // The program plays its own sound.
  g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));
  const gchar* actions[] = {"default", kOpenAction, nullptr};
  GVariant* parameters = g_variant_new("(susss^asa{sv}i)", kAppName, 0U, kDesktopEntry, kAppName,
                                       kNotificationBody, actions, &hints, -1);
  // Answered once the service gives an id: the user's click comes later as an event.
  state_->call(state_->session, kNotificationsName, kNotificationsPath, kNotificationsName, "Notify",
               parameters, G_VARIANT_TYPE("(u)"), kNotifyLimitMs,
               [state = state_.get(), id = request.id, kept = Kept{**room, **message_id}](GVariant* reply,
                                                                                          const GError*) {
                 if (reply == nullptr) return state->output.write(reply_error(id, kNotificationsUnavailable));
                 guint32 notification = 0;
                 g_variant_get(reply, "(u)", &notification);
                 state->kept[notification] = kept;
                 state->output.write(reply_value(id, true));
               });
}

void DesktopCommands::notifications_clear(const Request& request) {
  const auto room = text_member(request.payload, "room", true);
  const auto message_id = text_member(request.payload, "messageId", true);
  if (!room || !message_id) return state_->output.write(reply_error(request.id, kRequestInvalid));
  for (auto kept = state_->kept.begin(); kept != state_->kept.end();) {
    const bool matches =
        (!*room || **room == kept->second.room) && (!*message_id || **message_id == kept->second.message_id);
    if (!matches) {
      ++kept;
      continue;
    }
    if (state_->session != nullptr) {
      g_dbus_connection_call(state_->session, kNotificationsName, kNotificationsPath, kNotificationsName,
                             "CloseNotification", g_variant_new("(u)", kept->first), nullptr,
                             G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    }
    kept = state_->kept.erase(kept);
  }
  state_->output.write(reply_value(request.id, nullptr));
}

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
        g_variant_get(reply, "(&s&s&s&s)", &name, nullptr, nullptr, nullptr);
        state->output.write(reply_value(id, Json::object({{"status", "authorized"}, {"server", name}})));
      });
}

void DesktopCommands::local_authenticate(const Request& request) {
  // `theme` is not used: the prompt is the desktop's own.
  State* state = state_.get();
  if (state->system == nullptr)
    return state->output.write(reply_error(request.id, kAuthenticationUnavailable));
  const std::string cancellation = "morvel-unlock-" + std::to_string(++state->checks);
  GVariantBuilder subject;
  g_variant_builder_init(&subject, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&subject, "{sv}", "name",
                        g_variant_new_string(g_dbus_connection_get_unique_name(state->system)));
  GVariant* parameters =
      g_variant_new("((sa{sv})sa{ss}us)", "system-bus-name", &subject, std::string(kUnlockAction).c_str(),
                    nullptr, kAllowUserInteraction, cancellation.c_str());
  // The prompt is withdrawn after its time; the check then answers as refused.
  struct Timer {
    State* state;
    std::string cancellation;
    guint source = 0;
  };
  auto timer = std::make_shared<Timer>(Timer{state, cancellation});
  timer->source = g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, kAuthenticationSeconds,
      [](gpointer data) {
        auto* held = static_cast<std::shared_ptr<Timer>*>(data);
        (*held)->source = 0;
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
        if (timer->source != 0) g_source_remove(std::exchange(timer->source, 0));
        if (reply != nullptr) {
          gboolean authorized = FALSE;
          gboolean challenge = FALSE;
          g_variant_get(reply, "((bba{ss}))", &authorized, &challenge, nullptr);
          return state->output.write(reply_value(id, authorized == TRUE));
        }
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
  if (!text) return state_->output.write(reply_error(request.id, kRequestInvalid));
  if (!display::set_clipboard_text(**text)) {
    return state_->output.write(reply_error(request.id, kClipboardUnavailable));
  }
  state_->output.write(reply_value(request.id, nullptr));
}

void DesktopCommands::activate_main(const Request& request) {
  const Json* pid = get_member(request.payload, "pid");
  if (pid == nullptr || !is_unsigned_integer(*pid) || pid->get<std::uint64_t>() == 0 ||
      pid->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) {
    return state_->output.write(reply_error(request.id, kRequestInvalid));
  }
  // Only the attempt matters: the answer is null with or without a display or a window.
  display::activate_window_of(static_cast<pid_t>(pid->get<std::uint64_t>()));
  state_->output.write(reply_value(request.id, nullptr));
}

}  // namespace morvel::services
