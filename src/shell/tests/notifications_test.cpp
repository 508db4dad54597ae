/*
 * Follows a message from the records to a native notification and back to its clearing. Notifying
 * remembers a room and message pair in a shared queue, sends a request and may report a status to
 * the front end; clearing takes pairs out and sends requests of its own. The native side is
 * scripted: a test queues the answers first, runs the call, drains the io_context so that detached
 * clearings finish, and then compares the queue, the requests and the events. The first two tests
 * work on the queue function alone.
 */
#include "shell/notifications.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "shell_fixture.h"

namespace morvel {
namespace {

using fakes::ScriptedNativeServices;

// Gives a braced list a type. EXPECT_EQ is built on templates and cannot deduce one from bare
// braces.
std::deque<NotifiedPair> pairs(std::initializer_list<NotifiedPair> list) { return list; }

// The loop gives 20 pairs of a and, at 0, 4, 8, 12 and 16, five of b: 25 in all. A limit on the
// whole queue would already be exceeded, so this shows that the limit is counted per room.
TEST(RememberNotification, KeepsAPairOnceAndAtMostTwentyOfOneRoom) {
  std::deque<NotifiedPair> queue;
  for (int i = 0; i < 20; ++i) {
    queue.push_back({"a", "m" + std::to_string(i)});
    if (i % 4 == 0) queue.push_back({"b", "n" + std::to_string(i)});
  }
  const std::deque<NotifiedPair> before = queue;
  // Already remembered: nothing changes.
  EXPECT_TRUE(remember_notification(queue, "a", "m7").empty());
  // The repeated pair also keeps its old place; it is not moved to the end as the newest.
  EXPECT_EQ(queue, before);
  // The 21st of room a pushes out a's oldest; b's pairs are not counted and keep their places.
  EXPECT_EQ(remember_notification(queue, "a", "m20"), (std::vector<NotifiedPair>{{"a", "m0"}}));
  // One pair left and one came, so the size is still 25, and b's n0, which stood second, is now in
  // front.
  EXPECT_EQ(queue.size(), before.size());
  EXPECT_EQ(queue.front(), (NotifiedPair{"b", "n0"}));
  EXPECT_EQ(queue.back(), (NotifiedPair{"a", "m20"}));
  // Room b has room to spare.
  EXPECT_TRUE(remember_notification(queue, "b", "n99").empty());
}

TEST(RememberNotification, AnOverfullQueueShrinksToTwenty) {
  std::deque<NotifiedPair> queue;
  for (int i = 0; i < 23; ++i) queue.push_back({"a", "m" + std::to_string(i)});
  // 23 pairs and the new one make 24, so four have to go in a single call. They are returned
  // oldest first, for the caller to clear, and m4 to m23 remain.
  EXPECT_EQ(remember_notification(queue, "a", "m23"),
            (std::vector<NotifiedPair>{{"a", "m0"}, {"a", "m1"}, {"a", "m2"}, {"a", "m3"}}));
  EXPECT_EQ(queue.size(), 20u);
  EXPECT_EQ(queue.front().message, "m4");
}

class NotificationsTest : public fakes::ShellFixture {
 protected:
  // The records must exist before rooms and items can be added. The session and room set here
  // decide the status events: session-1 is what status_event() expects, and only room_ counts as
  // open.
  NotificationsTest() {
    records_ = make_records();
    room_ = add_room(records_, 1);
    other_ = add_room(records_, 2);
    fill_slot(records_);
    // The front end has room_ open. Message sounds stay off: these tests are about the notifications.
    {
      auto bridge = bridge_.lock("busy");
      (*bridge)->session_id = "session-1";
      (*bridge)->room_id = room_;
    }
    set_item(kSoundItem, R"({"enabled":false})");
  }

  // Takes text so that a test can store items of the wrong shape. The text must be valid JSON,
  // because the parse result is used unchecked.
  void set_item(std::string_view item, std::string_view json) {
    with(records_,
         [&](LocalRecords& r) { EXPECT_TRUE(vault_put(r.store, item, *parse_json(json)).has_value()); });
  }

  // Returns a copy, so the lock is not held while a test compares. The lock must be obtainable; a
  // busy one is not handled here.
  std::deque<NotifiedPair> notified() { return **notifications_.notified.lock(kNotificationsBusy); }
  void remember(std::deque<NotifiedPair> queue) {
    **notifications_.notified.lock(kNotificationsBusy) = queue;
  }

  // One line for each request in the order sent, so a comparison also catches a wrong order or an
  // extra request.
  std::vector<std::string> commands() {
    std::vector<std::string> names;
    for (const auto& request : services_.requests())
      names.push_back(request.command + " " + compact(request.payload));
    return names;
  }

  // The keys must stand in the order in which the payload is written, since lines are compared as
  // text. This form needs both values; requests with null are spelled out where they are tested.
  static std::string clear_line(std::string_view room, std::string_view message) {
    return "notifications-clear {\"room\":\"" + std::string(room) + "\",\"messageId\":\"" +
           std::string(message) + "\"}";
  }
  static std::string notify_line(std::string_view room, std::string_view message) {
    return "notify {\"room\":\"" + std::string(room) + "\",\"messageId\":\"" + std::string(message) + "\"}";
  }

  // The "notification-status" events sent, as their compact payloads.
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    // Takes every event without looking at its channel, so an event of another kind also makes a
    // comparison or an emptiness check fail.
    for (const auto& event : sink_.events()) out.push_back(compact(event.payload));
    return out;
  }
  static std::string status_event(std::string_view status) {
    return R"({"channel":"notification-status","envelope":{"sessionId":"session-1","payload":{"status":")" +
           std::string(status) + R"("}}})";
  }

  // Runs whatever is ready on the io_context (the detached clearings) until nothing is left to run.
  void drain() {
    for (int round = 0; round < 1000; ++round) {
      // An io_context that has run out of work counts as stopped, and poll() would then return 0
      // without running anything until it is restarted.
      io_.restart();
      // poll() runs what is ready without waiting and returns how many handlers ran. Those may
      // have queued more, so only a round of 0 means done.
      if (io_.poll() == 0) return;
    }
    ADD_FAILURE() << "the io_context never ran out of work";
  }

  SharedRecords records_;
  std::string room_;
  std::string other_;
};

TEST_F(NotificationsTest, TheTwentyFirstOfARoomClearsItsOldestBeforeNotifyGoesOut) {
  std::deque<NotifiedPair> queue;
  // 20 pairs of room_ and, at 0, 5, 10 and 15, four of other_ make 24. Only the messages of room_
  // are stored, as only m20 has to be looked up as unread.
  for (int i = 0; i < 20; ++i) {
    put_message(records_, room_, "m" + std::to_string(i));
    queue.push_back({room_, "m" + std::to_string(i)});
    if (i % 5 == 0) queue.push_back({other_, "o" + std::to_string(i)});
  }
  put_message(records_, room_, "m20");
  remember(queue);
  services_.answer(true);  // the clearing of m0
  services_.answer(true);  // notify
  run(notify_message_task(app(), room_, "m20"));
  // The clearing of m0 is detached, so it can outlast the task. Without this the requests could be
  // compared too early.
  drain();
  EXPECT_EQ(commands(), (std::vector<std::string>{clear_line(room_, "m0"), notify_line(room_, "m20")}));
  // Only m0 leaves. The pairs of other_ keep their places among the rest, and m20 goes to the end.
  std::deque<NotifiedPair> expected = queue;
  expected.erase(std::find(expected.begin(), expected.end(), NotifiedPair{room_, "m0"}));
  expected.push_back({room_, "m20"});
  EXPECT_EQ(notified(), expected);
  EXPECT_EQ(statuses(), (std::vector<std::string>{status_event("shown")}));
}

TEST_F(NotificationsTest, TheSameMessageTwiceIsRememberedOnce) {
  put_message(records_, room_, "m1");
  services_.answer(true);
  // A second answer is needed because the repeated message still goes out to the native side; only
  // the queue treats it as known.
  services_.answer(true);
  run(notify_message_task(app(), room_, "m1"));
  run(notify_message_task(app(), room_, "m1"));
  drain();
  EXPECT_EQ(notified(), pairs({{room_, "m1"}}));
  EXPECT_EQ(commands(), (std::vector<std::string>{notify_line(room_, "m1"), notify_line(room_, "m1")}));
}

TEST_F(NotificationsTest, NotifyFalseKeepsThePairAndSendsNothing) {
  put_message(records_, room_, "m1");
  // False is an answer and not a failure: the pair stays, so it can still be cleared later, but
  // the front end hears neither shown nor failed.
  services_.answer(false);
  run(notify_message_task(app(), room_, "m1"));
  drain();
  EXPECT_EQ(notified(), pairs({{room_, "m1"}}));
  EXPECT_TRUE(statuses().empty());
}

TEST_F(NotificationsTest, AFailedNotifySendsFailed) {
  put_message(records_, room_, "m1");
  services_.fail(kNativeTimeout);
  run(notify_message_task(app(), room_, "m1"));
  drain();
  EXPECT_EQ(statuses(), (std::vector<std::string>{status_event("failed")}));
}

TEST_F(NotificationsTest, ShownGoesOnlyToTheRoomOpenInTheFrontEnd) {
  put_message(records_, other_, "o1");
  services_.answer(true);
  run(notify_message_task(app(), other_, "o1"));
  drain();
  // The notification itself goes out and is remembered for a room that is not open; only the
  // status event is held back.
  EXPECT_EQ(commands(), (std::vector<std::string>{notify_line(other_, "o1")}));
  EXPECT_TRUE(statuses().empty());
  EXPECT_EQ(notified(), pairs({{other_, "o1"}}));
}

TEST_F(NotificationsTest, NothingHappensForMessagesThatNeedNoNotification) {
  put_message(records_, room_, "read", Json::parse(R"({"readAcked":true})"));
  put_message(records_, room_, "gone", Json::parse(R"({"withdrawn":true})"));
  // This message is unread and would be notified. Each condition below is undone before the next
  // is set, so every refusal has a single cause.
  put_message(records_, room_, "fine");
  run(notify_message_task(app(), room_, "read"));
  run(notify_message_task(app(), room_, "gone"));
  run(notify_message_task(app(), room_, "missing"));
  // The desktop setting off.
  set_item(kDesktopNotificationsItem, R"({"enabled":false})");
  run(notify_message_task(app(), room_, "fine"));
  set_item(kDesktopNotificationsItem, R"({"enabled":true})");
  // The room no longer open.
  with(records_, [&](LocalRecords& r) { r.rooms.at(room_).meta.extra["left"] = true; });
  run(notify_message_task(app(), room_, "fine"));
  with(records_, [&](LocalRecords& r) { r.rooms.at(room_).meta.extra.erase("left"); });
  // The software not usable now.
  PolicyState unconfirmed{policy_.signer.key, policy_.clock};
  // The task must see this state while it runs, so the usual one is put back only afterwards, and
  // before this local goes out of scope.
  install_policy_state(&unconfirmed);
  run(notify_message_task(app(), room_, "fine"));
  install_policy_state(&policy_.state);
  drain();
  // Checked once for all the tries above: a request, pair or event from any of them would still be
  // here.
  EXPECT_TRUE(services_.requests().empty());
  EXPECT_TRUE(notified().empty());
  EXPECT_TRUE(statuses().empty());
}

TEST_F(NotificationsTest, AMessageReadWhileItsSoundPlaysIsNeitherNotifiedNorRemembered) {
  put_message(records_, room_, "m1");
  set_item(kSoundItem, R"({"enabled":true})");
  const std::filesystem::path started = directory_.path() / "started";
  const std::filesystem::path player = directory_.path() / "player";
  // The mark shows that the sound has begun, and the half second keeps it playing while the record
  // is changed.
  fakes::write_file(player, "#!/bin/sh\ntouch '" + started.string() + "'\nsleep 0.5\n");
  std::filesystem::permissions(player, std::filesystem::perms::owner_all);
  fakes::write_file(directory_.path() / "chime.wav", "RIFF");
  sound_.player = [player] { return std::optional<std::filesystem::path>(player); };
  sound_.file = [this] { return directory_.path() / "chime.wav"; };

  auto done = boost::asio::co_spawn(io_, notify_message_task(app(), room_, "m1"), boost::asio::use_future);
  ASSERT_TRUE(run_until([&] { return std::filesystem::exists(started); }));
  // The user reads it while the sound plays (the io_context does not run now).
  put_message(records_, room_, "m1", Json::parse(R"({"readAcked":true})"));
  // The task goes on once the player ends, and must look at the message again then. Relying on
  // what it read before the sound would notify a message that is already read.
  ASSERT_TRUE(run_until([&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  // Shows that the sound ran to its end, so the missing notification comes from the message being
  // read and not from a failed sound.
  EXPECT_EQ(value_of(sound_state(app()))["status"], "played");
  EXPECT_TRUE(services_.requests().empty());
  EXPECT_TRUE(notified().empty());
}

TEST_F(NotificationsTest, ClearSettledKeepsOnlyPairsWhoseMessageStaysUnread) {
  put_message(records_, room_, "unread");
  put_message(records_, room_, "read", Json::parse(R"({"readAcked":true})"));
  put_message(records_, room_, "gone", Json::parse(R"({"withdrawn":true})"));
  put_message(records_, room_, "broken");
  with(records_, [&](LocalRecords& r) {
    // Replaces the stored payload with one zero byte, which cannot be read as a message. The
    // pattern matches ids that end in a colon and the message's name.
    EXPECT_TRUE(r.store.database().execute("UPDATE messages SET payload = x'00' WHERE id LIKE '%:broken'"));
  });
  // Of the six pairs, only the first two stay: one is unread and the other belongs to another
  // room, which is left alone even though its message is not stored. Read, withdrawn, unreadable
  // and missing all count as settled.
  remember(pairs({{room_, "unread"},
                  {other_, "read"},
                  {room_, "read"},
                  {room_, "gone"},
                  {room_, "broken"},
                  {room_, "missing"}}));
  for (int i = 0; i < 4; ++i) services_.answer(true);
  clear_settled_notifications(app(), room_);
  drain();
  EXPECT_EQ(notified(), pairs({{room_, "unread"}, {other_, "read"}}));
  EXPECT_EQ(commands(),
            (std::vector<std::string>{clear_line(room_, "read"), clear_line(room_, "gone"),
                                      clear_line(room_, "broken"), clear_line(room_, "missing")}));
}

TEST_F(NotificationsTest, ClearSettledClearsEveryPairOfAClosedRoomOrWhileNotUsable) {
  put_message(records_, room_, "unread");
  remember(pairs({{room_, "unread"}}));
  services_.answer(true);
  PolicyState unconfirmed{policy_.signer.key, policy_.clock};
  install_policy_state(&unconfirmed);
  clear_settled_notifications(app(), room_);
  // The usual state is back before the clearings run, so the pairs were chosen during the call
  // itself and the detached part only sends the request.
  install_policy_state(&policy_.state);
  drain();
  EXPECT_TRUE(notified().empty());
  EXPECT_EQ(commands(), (std::vector<std::string>{clear_line(room_, "unread")}));

  // Records not available: nothing is cleared.
  remember(pairs({{room_, "unread"}}));
  (*records_->lock(kRecordsBusy)).poison();
  // Without the records it is unknown which messages are still unread, so the pairs are kept.
  // Dropping them would leave nothing to clear by later.
  clear_settled_notifications(app(), room_);
  drain();
  EXPECT_EQ(notified(), pairs({{room_, "unread"}}));
}

TEST_F(NotificationsTest, ClearMessageNotificationMatchesWhatIsGiven) {
  remember(pairs({{room_, "a"}, {other_, "a"}, {room_, "b"}, {other_, "c"}}));
  // Three answers for three calls: a call sends one request however many pairs it takes out.
  for (int i = 0; i < 3; ++i) services_.answer(true);
  // A missing half matches everything. Message a goes in both rooms, leaving b and c; naming
  // other_ then takes c; naming nothing takes b. In the request the missing half is sent as null.
  clear_message_notification(app(), std::nullopt, "a");
  drain();
  EXPECT_EQ(notified(), pairs({{room_, "b"}, {other_, "c"}}));
  clear_message_notification(app(), other_, std::nullopt);
  drain();
  EXPECT_EQ(notified(), pairs({{room_, "b"}}));
  clear_message_notification(app(), std::nullopt, std::nullopt);
  drain();
  EXPECT_TRUE(notified().empty());
  EXPECT_EQ(commands(), (std::vector<std::string>{
                            R"(notifications-clear {"room":null,"messageId":"a"})",
                            "notifications-clear {\"room\":\"" + other_ + "\",\"messageId\":null}",
                            R"(notifications-clear {"room":null,"messageId":null})",
                        }));
}

TEST_F(NotificationsTest, TheDesktopSettingIsOnUnlessEnabledIsTrueMissing) {
  struct Case {
    const char* stored;  // nullptr: absent
    bool on;
  };
  // The absent row must come first, since later rows write the item and it is never removed. Only
  // an absent item falls back to on; once stored, anything but a real true, even the text "true",
  // means off.
  const std::vector<Case> cases = {{nullptr, true},
                                   {R"({"enabled":true})", true},
                                   {R"({"enabled":false})", false},
                                   {R"({"enabled":"true"})", false},
                                   {R"({})", false},
                                   {R"("on")", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored ? c.stored : "absent");
    if (c.stored) set_item(kDesktopNotificationsItem, c.stored);
    EXPECT_EQ(value_of(desktop_notification_setting(app())), c.on);
  }
  (*records_->lock(kRecordsBusy)).poison();
  // Records that cannot be read give an error and not the default, so a failure is not taken for
  // an absent item.
  EXPECT_EQ(error_of(desktop_notification_setting(app())), kRecordsBusy);
}

TEST_F(NotificationsTest, NotificationStatusAddsTheSetting) {
  struct Case {
    const char* reply;
    const char* expected;
  };
  // An object reply keeps its fields and gets the setting added at the end. A reply of another
  // kind is dropped, and the answer holds the setting alone, which is on here because it was never
  // written.
  const std::vector<Case> cases = {
      {R"({"status":"authorized","sound":true})", R"({"status":"authorized","sound":true,"enabled":true})"},
      {"null", R"({"enabled":true})"},
      {"7", R"({"enabled":true})"},
      {R"(["denied"])", R"({"enabled":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    services_.answer(*parse_json(c.reply));
    Result<Json> status = run(notification_status(app()));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(compact(*status), c.expected);
  }
  set_item(kDesktopNotificationsItem, R"({"enabled":false})");
  services_.answer(Json::parse(R"({"status":"denied"})"));
  EXPECT_EQ(compact(value_of(run(notification_status(app())))), R"({"status":"denied","enabled":false})");
  // A failure of the native side is passed on as it is; no answer is made up from the setting.
  services_.fail(kNativeServiceExited);
  EXPECT_EQ(error_of(run(notification_status(app()))), kNativeServiceExited);
  EXPECT_EQ(services_.requests().back().command, "notification-status");
  EXPECT_TRUE(json_equal(services_.requests().back().payload, Json::object()));
}

}  // namespace
}  // namespace morvel
