// The helper's desktop commands over D-Bus, against python3-dbusmock services on two private buses: the
// notification service's call and its activation events, the system events, the polkit unlock check, and the
// answers when no service is there.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "desktop_commands.h"
#include "desktop_fakes.h"
#include "services_process.h"

namespace morvel::services {
namespace {

using namespace fakes;

// Puts mock services on a private session bus and a private system bus, starts the helper against
// them, and checks both what the helper writes and what the mocks recorded. Each test calls
// start() first, because it creates the helper. Commands go out through request_reply(), which
// takes the very next line; emit() and invoke() play the services' signals, which have no answer
// of their own. Silence is therefore proved by order: a barrier or the next command must be
// answered by the next line, and a stray event in between breaks the comparison.
constexpr const char* kNotifications = "org.freedesktop.Notifications";
constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";
constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
// start() makes the login mock name this path as the helper's session, so a lock on it counts and
// one on the other session does not.
constexpr const char* kOurSession = "/org/freedesktop/login1/session/c1";
constexpr const char* kOtherSession = "/org/freedesktop/login1/session/c2";
constexpr const char* kPolkit = "org.freedesktop.PolicyKit1";
constexpr const char* kPolkitPath = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char* kGnomeSaver = "org.gnome.ScreenSaver";
constexpr const char* kSaver = "org.freedesktop.ScreenSaver";

// The mock's EmitSignal with `arguments` (each wrapped as a variant).
void emit(GDBusConnection* bus, const char* name, const char* path, const char* interface, const char* signal,
          const char* signature, std::initializer_list<GVariant*> arguments) {
  // The signature gives the signal its real argument types, while the mock takes the values boxed
  // in an array of variants: "uu" goes with two boxed uint32 values. The builder takes over the
  // floating references, so callers pass freshly made variants and release nothing.
  GVariantBuilder wrapped;
  g_variant_builder_init(&wrapped, G_VARIANT_TYPE("av"));
  for (GVariant* argument : arguments) g_variant_builder_add(&wrapped, "v", argument);
  bus_call(bus, name, path, kMockInterface, "EmitSignal",
           g_variant_new("(sssav)", interface, signal, signature, &wrapped));
}

// Takes the next line whatever its id is, without searching for the matching one. An unexpected
// event is then returned as the answer, and the caller's comparison fails on it.
Json request_reply(ServicesProcess& helper, std::string_view id, std::string_view command, Json payload) {
  helper.request(id, command, std::move(payload));
  std::optional<Json> line = helper.next();
  if (!line) throw std::runtime_error("no answer to " + std::string(command));
  return *line;
}

// The parameters are Json and not text so that tests can pass null, which stands for "any" when
// clearing, or a number as a malformed room.
Json room_message(Json room, Json message_id) {
  return Json::object({{"room", std::move(room)}, {"messageId", std::move(message_id)}});
}

class DesktopBuses : public ::testing::Test {
 protected:
  // `services` false: the buses without any service on them.
  void start(bool services) {
    // The order matters: the mocks start, their names appear on the bus, the login mock gets its
    // sessions, and only then does the helper start, so it finds everything at its first call.
    if (services) {
      mocks_.push_back(buses_.mock({"--template", "notification_daemon"}));
      mocks_.push_back(buses_.mock({"--template", "logind"}));
      mocks_.push_back(buses_.mock({"--template", "polkitd"}));
      mocks_.push_back(buses_.mock({"--template", "gnome_screensaver"}));
      // This saver is a bare mock without a template, so its ActiveChanged signal has to be
      // emitted by hand, while the GNOME one has a SetActive method.
      mocks_.push_back(buses_.mock({kSaver, "/org/freedesktop/ScreenSaver", kSaver}));
      // A started mock process is not yet on the bus. Calling it before its name is owned would
      // fail, so each name is waited for.
      buses_.session().wait_for(kNotifications);
      buses_.session().wait_for(kGnomeSaver);
      buses_.session().wait_for(kSaver);
      buses_.system().wait_for(kLogind);
      buses_.system().wait_for(kPolkit);
      // Two sessions; the helper's own is c1, found by its process id.
      for (const char* id : {"c1", "c2"}) {
        // The values are the session id, the seat, the user id, the user name and whether the
        // session is active.
        bus_call(system(), kLogind, kLogindPath, kMockInterface, "AddSession",
                 g_variant_new("(ssusb)", id, "seat0", 1000U, "user", TRUE));
      }
      // The mock runs the last argument as Python and returns what it leaves in ret. The process
      // id passed in is ignored, so whatever id the helper asks about belongs to c1.
      bus_call(system(), kLogind, kLogindPath, kMockInterface, "AddMethod",
               g_variant_new("(sssss)", "org.freedesktop.login1.Manager", "GetSessionByPID", "u", "o",
                             (std::string("ret = '") + kOurSession + "'").c_str()));
    }
    auto environment = buses_.environment();
    // No display: these tests are about the buses alone.
    environment["DISPLAY"] = "";
    helper_ = std::make_unique<ServicesProcess>(std::vector<std::string>{"--service"}, true, environment);
    // Its first desktop answer comes after the helper has subscribed to every event.
    EXPECT_EQ(compact(request_reply(*helper_, "legacy", "legacy-password", Json::object())),
              R"({"id":"legacy","error":"此系统没有旧版钥匙串"})");
  }

  GDBusConnection* session() { return buses_.session().connection(); }
  GDBusConnection* system() { return buses_.system().connection(); }
  ServicesProcess& helper() { return *helper_; }

  // Every signal sent on a bus before these calls has reached the helper when its answer comes: the next
  // line is that answer, not an event.
  void session_barrier() {
    // This command makes the helper ask the notification service, so its answer travels over the
    // session bus behind the signals sent there earlier.
    EXPECT_EQ(request_reply(helper(), "barrier", "notification-status", Json::object()).value("id", ""),
              "barrier");
  }
  // The unlock check does the same for the system bus, since it asks polkit there. Only the id is
  // compared, so the barrier holds whether the unlock is allowed, refused or an error.
  void system_barrier() {
    EXPECT_EQ(request_reply(helper(), "barrier", "local-authenticate", Json::object({{"theme", "dark"}}))
                  .value("id", ""),
              "barrier");
  }

  // The signal comes from the mock that owns the notification name, so to the helper it looks like
  // a user's click. The call does not wait for the helper to react; a following next() or barrier
  // does that.
  void invoke(guint32 notification, const char* action) {
    emit(session(), kNotifications, kNotificationsPath, kNotifications, "ActionInvoked", "us",
         {g_variant_new_uint32(notification), g_variant_new_string(action)});
  }

  // The mock has recorded exactly one Notify call: the program's fields with `body`.
  void expect_one_notify(const std::string& body) {
    auto calls = bus_call(session(), kNotifications, kNotificationsPath, kMockInterface, "GetMethodCalls",
                          g_variant_new("(s)", "Notify"));
    // Printing without annotations still shows types inside variants, which is why the expected
    // text below has <uint32 0> but plain strings.
    gchar* printed = g_variant_print(calls.get(), FALSE);
    const std::string text = printed;
    g_free(printed);
    // The expected text runs from the first argument to the closing bracket, so an added field or
    // a different order of the hints fails too. The 0 means that no earlier notification is
    // replaced, and -1 leaves the display time to the server.
    EXPECT_NE(text.find("[<'Ro Kalmet'>, <uint32 0>, <'morvel-desktop'>, <'Ro Kalmet'>, <'" + body +
                        "'>, <['default', '打开']>, <{'desktop-entry': <'morvel-desktop'>, 'category': "
                        "<'im.received'>, 'suppress-sound': <true>}>, <-1>]"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("uint64", text.find("uint64") + 1), std::string::npos)
        << "more than one call: " << text;
  }

  // Gives the ids from all CloseNotification calls recorded since the mock started, so the result
  // grows over a test and is never only the latest command's share. As a set it does not depend on
  // the order of the closings.
  std::set<guint32> closed_notifications() {
    auto calls = bus_call(session(), kNotifications, kNotificationsPath, kMockInterface, "GetMethodCalls",
                          g_variant_new("(s)", "CloseNotification"));
    std::set<guint32> ids;
    GVariantIter* iter = nullptr;
    // The reply is an array of a timestamp and the call's arguments. The iterator made here
    // belongs to this function and is freed at the end.
    g_variant_get(calls.get(), "(a(tav))", &iter);
    guint64 when = 0;
    GVariantIter* arguments = nullptr;
    // The loop form releases the previous round's values by itself, so nothing is unreferenced in
    // the body; leaving the loop early would leak the current ones.
    while (g_variant_iter_loop(iter, "(tav)", &when, &arguments)) {
      GVariant* argument = nullptr;
      while (g_variant_iter_loop(arguments, "v", &argument)) {
        // The id may be recorded as a signed or an unsigned integer, and GLib's getter for the
        // wrong type would only warn and give 0.
        ids.insert(g_variant_is_of_type(argument, G_VARIANT_TYPE_UINT32)
                       ? g_variant_get_uint32(argument)
                       : static_cast<guint32>(g_variant_get_int32(argument)));
      }
    }
    g_variant_iter_free(iter);
    return ids;
  }

  // Members are destroyed in reverse order: the helper goes first, then the mocks, and the buses
  // they are connected to last. Reordering these fields would take the buses away from running
  // processes.
  PrivateBuses buses_;
  std::vector<std::unique_ptr<Child>> mocks_;
  std::unique_ptr<ServicesProcess> helper_;
};

TEST_F(DesktopBuses, NotifySendsTheProgramsFieldsAndTheDefaultActionActivatesItsMessage) {
  start(true);
  EXPECT_EQ(compact(request_reply(helper(), "n1", "notify", room_message("room-a", "message-1"))),
            R"({"id":"n1","value":true})");
  // The body is a fixed sentence, and neither the room nor the message id is among the expected
  // fields.
  expect_one_notify("收到一条新消息");

  // An unknown id and another action give nothing; the default action of the kept id one event. The mock's
  // ids count from 1; its signals arrive in the order sent.
  invoke(99, "default");
  invoke(1, "other");
  invoke(1, "default");
  // An event from either of the first two signals would stand before this one, or be left over and
  // be taken for the answer to n2 below.
  EXPECT_EQ(compact(*helper().next()),
            R"({"event":"notification-activate","room":"room-a","messageId":"message-1"})");

  // After its closing, the id is forgotten.
  emit(session(), kNotifications, kNotificationsPath, kNotifications, "NotificationClosed", "uu",
       {g_variant_new_uint32(1), g_variant_new_uint32(2)});
  // In the closing signal 1 is the id and 2 the reason, dismissed by the user. This late click
  // must stay silent: an event from it would be read as the answer to n2, which has to carry true.
  invoke(1, "default");
  EXPECT_EQ(
      request_reply(helper(), "n2", "notify", room_message("room-b", "message-2")).value("value", false),
      true);
  invoke(2, "default");
  EXPECT_EQ(compact(*helper().next()),
            R"({"event":"notification-activate","room":"room-b","messageId":"message-2"})");
  // Nothing further may be waiting, so one click has given exactly one event.
  session_barrier();
  // The end of input ends the loop, its subscriptions and its connections cleanly.
  helper().close_input();
  EXPECT_EQ(helper().exit_status(), 0);
}

TEST_F(DesktopBuses, TheTestNoticeIsOneNotifyWhoseDefaultActionIsItsOwnEvent) {
  start(true);
  EXPECT_EQ(compact(request_reply(helper(), "a", "notification-authorize", Json::object())),
            R"({"id":"a","value":true})");
  EXPECT_EQ(compact(request_reply(helper(), "t", "notification-test", Json::object())),
            R"({"id":"t","value":true})");
  expect_one_notify("这是一条测试通知");
  // A message's notice beside it keeps its own event; another action of the test notice gives nothing.
  ASSERT_EQ(request_reply(helper(), "n", "notify", room_message("room-a", "m1")).value("value", false), true);
  // The test notice was sent first and has id 1, the message's notice has id 2. Each click below
  // must lead to the event of its own kind.
  invoke(1, "other");
  invoke(1, "default");
  EXPECT_EQ(compact(*helper().next()), R"({"event":"notification-test-activate"})");
  invoke(2, "default");
  EXPECT_EQ(compact(*helper().next()),
            R"({"event":"notification-activate","room":"room-a","messageId":"m1"})");
  // Once closed, it is forgotten.
  emit(session(), kNotifications, kNotificationsPath, kNotifications, "NotificationClosed", "uu",
       {g_variant_new_uint32(1), g_variant_new_uint32(2)});
  // Only id 1 was closed. The barrier after this click shows that it no longer produces an event.
  invoke(1, "default");
  session_barrier();
}

TEST_F(DesktopBuses, ClearClosesTheKeptNotificationsThatMatch) {
  start(true);
  // The mock counts from 1, so m1 to m4 get the ids 1 to 4, which the expected sets below use.
  const std::pair<const char*, const char*> shown[] = {
      {"room-a", "m1"}, {"room-a", "m2"}, {"room-b", "m3"}, {"room-c", "m4"}};
  for (const auto& [room, message] : shown) {
    ASSERT_EQ(request_reply(helper(), "n", "notify", room_message(room, message)).value("value", false),
              true);
  }
  struct Case {
    const char* name;
    Json payload;
    std::set<guint32> closed_so_far;
  };
  // The cases build on each other because the mock's record grows: m4 closes 4, room-a adds 1 and
  // 2, the repeat adds nothing, and clearing all adds the remaining 3. A null messageId matches
  // the whole room, and a null room as well matches everything.
  const Case cases[] = {
      {"one message", room_message("room-c", "m4"), {4}},
      {"a room", room_message("room-a", nullptr), {1, 2, 4}},
      {"a room again: nothing kept", room_message("room-a", nullptr), {1, 2, 4}},
      {"all", room_message(nullptr, nullptr), {1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The answer is null whether or not a notification matched, so the effect can only be seen in
    // the mock's record.
    EXPECT_EQ(compact(request_reply(helper(), "clear", "notifications-clear", c.payload)),
              R"({"id":"clear","value":null})");
    // The status call travels after the closing calls to the same service.
    EXPECT_EQ(compact(request_reply(helper(), "status", "notification-status", Json::object())),
              R"({"id":"status","value":{"status":"authorized","server":"mock-notify"}})");
    EXPECT_EQ(closed_notifications(), c.closed_so_far);
  }
  // Cleared ids activate nothing.
  invoke(3, "default");
  // If the cleared id 3 still led to an event, that line would arrive here in place of the answer
  // to n5.
  ASSERT_EQ(request_reply(helper(), "n5", "notify", room_message("room-d", "m5")).value("value", false),
            true);
  // The fifth notification has id 5: clearing does not make the mock's count start again.
  invoke(5, "default");
  EXPECT_EQ(compact(*helper().next()),
            R"({"event":"notification-activate","room":"room-d","messageId":"m5"})");
}

TEST_F(DesktopBuses, SystemSignalsBecomeTheirEvents) {
  start(true);
  // Another login session's lock is not ours.
  bus_call(system(), kLogind, kOtherSession, "org.freedesktop.login1.Session", "Lock", nullptr);
  // The lock of c2 was sent before this, so an answer as the next line means that it gave no
  // event.
  system_barrier();
  bus_call(system(), kLogind, kOurSession, "org.freedesktop.login1.Session", "Lock", nullptr);
  EXPECT_EQ(compact(*helper().next()), R"({"event":"screen-locked"})");
  // PrepareForSleep carries true just before the machine sleeps and false after it has woken, so
  // one signal stands for two events.
  for (const auto& [sleeping, event] : {std::pair<gboolean, const char*>{TRUE, "system-sleep"},
                                        std::pair<gboolean, const char*>{FALSE, "system-wake"}}) {
    emit(system(), kLogind, kLogindPath, "org.freedesktop.login1.Manager", "PrepareForSleep", "b",
         {g_variant_new_boolean(sleeping)});
    EXPECT_EQ(helper().next()->value("event", ""), event);
  }
  // Both screen savers: becoming inactive says nothing, becoming active locks.
  bus_call(session(), kGnomeSaver, "/org/gnome/ScreenSaver", kGnomeSaver, "SetActive",
           g_variant_new("(b)", FALSE));
  session_barrier();
  bus_call(session(), kGnomeSaver, "/org/gnome/ScreenSaver", kGnomeSaver, "SetActive",
           g_variant_new("(b)", TRUE));
  EXPECT_EQ(compact(*helper().next()), R"({"event":"screen-locked"})");
  for (const gboolean active : {gboolean{FALSE}, gboolean{TRUE}}) {
    emit(session(), kSaver, "/org/freedesktop/ScreenSaver", kSaver, "ActiveChanged", "b",
         {g_variant_new_boolean(active)});
    // The barrier is only for the inactive signal, which must be silent. After the active one the
    // next line is the event, which a barrier would swallow and report as a wrong answer.
    if (!active) session_barrier();
  }
  EXPECT_EQ(compact(*helper().next()), R"({"event":"screen-locked"})");
  // Shows that the last activation gave one event and not two.
  session_barrier();
}

TEST_F(DesktopBuses, PolkitDecidesTheUnlock) {
  start(true);
  const Json payload = Json::object({{"theme", "light"}});
  // Going from allowed to refused and back shows that each request asks the authority again and no
  // earlier decision is kept.
  for (const bool allowed : {true, false, true}) {
    SCOPED_TRACE(allowed);
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    // An array without the action means that it is refused; the mock is given a whole new list
    // each round.
    if (allowed) g_variant_builder_add(&actions, "s", std::string(kUnlockAction).c_str());
    bus_call(system(), kPolkit, kPolkitPath, kMockInterface, "SetAllowed", g_variant_new("(as)", &actions));
    // An error answer has no value and becomes null here, which differs from false, so a failed
    // check cannot pass for a refused one.
    EXPECT_EQ(request_reply(helper(), "unlock", "local-authenticate", payload).value("value", Json()),
              Json(allowed));
  }
  // A prompt still open when the input ends does not hold the helper: the check is dropped unanswered.
  bus_call(system(), kPolkit, kPolkitPath, kMockInterface, "SimulateHang", g_variant_new("(b)", TRUE));
  // Sent without waiting for a reply, because the hanging authority will not give one.
  helper().request("open", "local-authenticate", payload);
  // The input ends only once the check is open at the authority (at most 10 s).
  gboolean asked = FALSE;
  for (int attempt = 0; attempt < 100 && !asked; ++attempt) {
    auto hanging = bus_call(system(), kPolkit, kPolkitPath, kMockInterface, "HaveHangingCalls", nullptr);
    g_variant_get(hanging.get(), "(b)", &asked);
    if (!asked) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(asked) << "the check never reached the authority";
  helper().close_input();
  EXPECT_EQ(helper().exit_status(10s), 0);
  // No line may follow, not even a refusal for the open request.
  EXPECT_FALSE(helper().next(100ms));
}

TEST_F(DesktopBuses, PolkitErrorsTellAMissingActionFromAWithdrawnPrompt) {
  start(false);
  // A bare mock in place of the polkit template, so that CheckAuthorization can be defined anew
  // for each case. The helper is already running when this service appears and must still find it.
  mocks_.push_back(buses_.mock({"--system", kPolkit, kPolkitPath, "org.freedesktop.PolicyKit1.Authority"}));
  buses_.system().wait_for(kPolkit);
  struct Case {
    const char* error;
    std::string answer;
  };
  // Failed means that the check could not be made and becomes an error; Cancelled means that the
  // user closed the prompt and counts as a plain no.
  const Case cases[] = {
      {"org.freedesktop.PolicyKit1.Error.Failed", R"({"id":"r","error":"系统身份验证不可用"})"},
      {"org.freedesktop.PolicyKit1.Error.Cancelled", R"({"id":"r","value":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // Python source for the mock to run: it raises a D-Bus error under the case's name, so the
    // declared return type is never filled.
    const std::string code = std::string("raise dbus.exceptions.DBusException('Action ") +
                             std::string(kUnlockAction) + " is not available', name='" + c.error + "')";
    bus_call(system(), kPolkit, kPolkitPath, kMockInterface, "AddMethod",
             g_variant_new("(sssss)", "org.freedesktop.PolicyKit1.Authority", "CheckAuthorization",
                           "(sa{sv})sa{ss}us", "(bba{ss})", code.c_str()));
    EXPECT_EQ(compact(request_reply(helper(), "r", "local-authenticate", Json::object({{"theme", "dark"}}))),
              c.answer);
  }
}

TEST_F(DesktopBuses, WithoutTheServicesEachCommandSaysSo) {
  start(false);
  struct Case {
    const char* command;
    Json payload;
    std::string answer;
  };
  // The malformed payloads are still called invalid although no service is there, so the payload
  // is judged before the bus. The status command reports the absence as a value, denied with a
  // null server, while the others that need a service answer with an error.
  const Case cases[] = {
      {"notify", room_message("room-a", "m1"), R"({"id":"c","error":"系统通知不可用"})"},
      {"notification-status", Json::object(), R"({"id":"c","value":{"status":"denied","server":null}})"},
      {"local-authenticate", Json::object({{"theme", "dark"}}), R"({"id":"c","error":"系统身份验证不可用"})"},
      {"notify", room_message(5, "m1"), R"({"id":"c","error":"原生请求无效"})"},
      {"notification-test", Json::object(), R"({"id":"c","error":"系统通知不可用"})"},
      {"notification-authorize", Json::object(), R"({"id":"c","error":"系统通知不可用"})"},
      {"notifications-clear", Json(nullptr), R"({"id":"c","error":"原生请求无效"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(compact(request_reply(helper(), "c", c.command, c.payload)), c.answer);
  }
}

}  // namespace
}  // namespace morvel::services
