/*
 * Checks how a change to a stored room message turns into events for the front end. A table runs
 * the decision function room_message_events by itself, with a fixed time and an optional earlier
 * snapshot. The fixture tests go the whole way: store() leaves a change in pending_messages,
 * pass() runs one round of the forwarder, and sent() reads what reached the recording sink. What
 * was already shown is kept in the bridge's delivery_states, so the outcome of a pass depends on
 * the passes before it. The last test runs the forwarder as a coroutine woken by
 * mark_room_changed.
 */
#include "bridge/room_event_task.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/message_views.h"
#include "common/signals.h"
#include "room_task_fixture.h"

namespace morvel {
namespace {

using namespace std::chrono_literals;

// The table's present time in milliseconds. Deadlines are built as kNow - 1, kNow and kNow + 1,
// and the last is written out as 1800000000001 in expected payloads, so a new value here needs new
// literals there.
constexpr std::uint64_t kNow = 1'800'000'000'000;
// Also spelled out in the table's raw JSON strings, which have to change with it.
constexpr std::string_view kId = "message-000001";

// The member carries an offline object, yet the profile expected in a withdrawal holds just peerId
// and alias, so the extra field shows that the profile is cut down.
const std::unordered_map<std::string, Json>& members() {
  static const std::unordered_map<std::string, Json> kMembers{
      {"alice", Json{{"peerId", "alice"}, {"alias", "A"}, {"offline", Json::object()}}}};
  return kMembers;
}

// Fields in extra are written last and win: a text of "edited" replaces "hi", while withdrawn adds
// a key. There is no out key, which is why the withdrawal of such a record is expected with
// "out":null.
Json incoming(Json extra = Json::object()) {
  Json record = {{"id", kId}, {"from", "alice"}, {"text", "hi"}};
  for (auto& [key, value] : extra.items()) record[key] = value;
  return record;
}
// An own message at its start, with alice as recipient and delivered empty. Adding alice to
// delivered through extra is what makes the receipt differ in the table.
Json own(Json extra = Json::object()) {
  Json record = {{"id", kId},
                 {"from", "me"},
                 {"out", true},
                 {"recipients", Json::array({"alice"})},
                 {"delivered", Json::array()},
                 {"deliveryState", "sending"}};
  for (auto& [key, value] : extra.items()) record[key] = value;
  return record;
}
// The snapshot the front end was given of `record`.
Json shown(const Json& record) {
  // Uses the same member map and the same 1 as the table's call to room_message_events; with other
  // arguments the snapshots could differ for reasons outside the record.
  return delivery_state_view(build_message_view(members(), record, false, 1));
}
std::string light_view(const Json& record) {
  return compact(build_message_view(members(), record, false, 1));
}
// A room-receipt event carries this part of the view and not the full message.
std::string receipt_of(const Json& record) {
  return compact(build_message_view(members(), record, false, 1)["receipt"]);
}

// is_new and previous vary separately, since a record can be not new and still never shown.
struct DecisionRow {
  std::string name;
  Json record;
  bool is_new;
  // nullopt stands for a message the front end has not been given yet.
  std::optional<Json> previous;
  std::vector<std::string> expected;  // "channel payload" in order
  // False where the function must return no snapshot: in the table, the two rows whose deadline
  // has been reached.
  bool snapshot = true;
};

TEST(RoomMessageEventsTest, DecisionTable) {
  const std::string profile = R"({"peerId":"alice","alias":"A"})";
  // Payloads are compared as text, so the order of the keys in these literals counts as well as
  // their values.
  const std::string withdrawn_in =
      R"({"messageId":"message-000001","from":"alice","out":null,"profile":)" + profile + "}";
  // The deadline rows mark the edges. At kNow - 1 or kNow the result is no event and no snapshot,
  // even for a message shown before; at kNow + 1 an offer is made. 0 and "soon" do not count as
  // passed and are offered as they stand. A deadline that the earlier snapshot already had brings
  // no second offer, even when the text was edited.
  const std::vector<DecisionRow> rows = {
      {"new incoming, never shown",
       incoming(),
       true,
       std::nullopt,
       {"room-message " + light_view(incoming())}},
      {"incoming not new, never shown", incoming(), false, std::nullopt, {}},
      {"incoming already shown", incoming(), true, shown(incoming()), {}},
      {"incoming stored withdrawn",
       incoming({{"withdrawn", true}}),
       true,
       std::nullopt,
       {"room-message-withdrawn " + withdrawn_in}},
      {"incoming withdrawn later",
       incoming({{"withdrawn", true}}),
       false,
       shown(incoming()),
       {"room-message-withdrawn " + withdrawn_in}},
      {"withdrawal already shown",
       incoming({{"withdrawn", true}}),
       false,
       shown(incoming({{"withdrawn", true}})),
       {}},
      {"own, never shown", own(), true, std::nullopt, {"room-receipt " + receipt_of(own())}},
      {"own, receipt unchanged", own(), false, shown(own()), {}},
      {"own, delivered changed",
       own({{"delivered", Json::array({"alice"})}}),
       false,
       shown(own()),
       {"room-receipt " + receipt_of(own({{"delivered", Json::array({"alice"})}}))}},
      {"own stored withdrawn, never shown",
       own({{"withdrawn", true}}),
       true,
       std::nullopt,
       {R"(room-message-withdrawn {"messageId":"message-000001","from":"me","out":true,"profile":null})"}},
      {"own withdrawn later, receipt unchanged",
       own({{"withdrawn", true}}),
       false,
       shown(own()),
       {R"(room-message-withdrawn {"messageId":"message-000001","from":"me","out":true,"profile":null})"}},
      {"deadline exactly now", incoming({{"expiresAt", kNow}}), true, std::nullopt, {}, false},
      {"deadline passed, shown before", own({{"expiresAt", kNow - 1}}), false, shown(own()), {}, false},
      {"deadline ahead, new incoming",
       incoming({{"expiresAt", kNow + 1}}),
       true,
       std::nullopt,
       {"room-message " + light_view(incoming({{"expiresAt", kNow + 1}})),
        R"(room-destroy-offer {"messageId":"message-000001","expiresAt":1800000000001})"}},
      {"deadline given later",
       incoming({{"expiresAt", kNow + 1}}),
       false,
       shown(incoming()),
       {R"(room-destroy-offer {"messageId":"message-000001","expiresAt":1800000000001})"}},
      {"deadline already offered",
       incoming({{"expiresAt", kNow + 1}, {"text", "edited"}}),
       false,
       shown(incoming({{"expiresAt", kNow + 1}})),
       {}},
      {"deadline 0 is no past deadline",
       incoming({{"expiresAt", 0}}),
       false,
       std::nullopt,
       {R"(room-destroy-offer {"messageId":"message-000001","expiresAt":0})"}},
      {"deadline not a number",
       incoming({{"expiresAt", "soon"}}),
       false,
       std::nullopt,
       {R"(room-destroy-offer {"messageId":"message-000001","expiresAt":"soon"})"}},
      {"id not a text",
       Json{{"id", 5}, {"withdrawn", true}},
       false,
       std::nullopt,
       {R"(room-message-withdrawn {"messageId":"","from":null,"out":null,"profile":null})"}},
  };
  for (const DecisionRow& row : rows) {
    SCOPED_TRACE(row.name);
    RoomMessageDecision decision =
        room_message_events(members(), row.record, 1, row.is_new, row.previous, kNow);
    std::vector<std::string> events;
    for (const SessionEvent& event : decision.events)
      events.push_back(event.channel + " " + compact(event.payload));
    // The lists are compared in order, so a new message with a deadline must give room-message
    // first and room-destroy-offer second.
    EXPECT_EQ(events, row.expected);
    // Stops the test on a mismatch, since the next check dereferences the optional.
    ASSERT_EQ(decision.snapshot.has_value(), row.snapshot);
    if (row.snapshot) {
      // The snapshot has to describe the record just handled, not the earlier one. It is expected
      // even where no event came out, as for an incoming record that is not new and was never
      // shown.
      EXPECT_TRUE(json_equal(*decision.snapshot, shown(row.record)));
    }
  }
}

// The router's bench with the room open in the records too, and helpers to store messages of a room.
class RoomEventTaskTest : public fakes::RoomTaskFixture {
 protected:
  // The caller picks the id so that several messages can sit in one room. The sender alice is also
  // part of the row key that the unreadable-record test uses in its SQL.
  static Json message(std::string id, Json extra = Json::object()) {
    Json record = {{"id", std::move(id)}, {"from", "alice"}, {"text", "hi"}};
    for (auto& [key, value] : extra.items()) record[key] = value;
    return record;
  }

  // The session channels sent since the last call, as "channel messageId-or-payload", all under kSession.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (const fakes::RecordingSink::Event& event : sink_.events()) {
      // The channel and envelope read below belong to native events, so events under another name
      // are passed over first.
      if (event.name != kNativeEvent) continue;
      const Json& envelope = event.payload["envelope"];
      EXPECT_EQ(envelope["sessionId"], kSession);
      const Json& payload = envelope["payload"];
      // Without a messageId the whole payload is listed, so such an event still shows up in a
      // comparison.
      const Json* id = get_member(payload, "messageId");
      out.push_back(event.payload["channel"].get<std::string>() + " " +
                    (id != nullptr ? compact(*id) : compact(payload)));
    }
    // Emptying the sink makes a later call list just the newer events. A test that also needs the
    // payloads has to copy sink_.events() before it calls this.
    sink_.clear();
    return out;
  }
  // A room without an entry counts as nothing pending. The records lock covers both lookups and is
  // let go on return.
  bool pending(const std::string& room, const std::string& id) {
    auto locked = records_->lock(kRecordsBusy);
    auto entry = (*locked)->pending_messages.find(room);
    return entry != (*locked)->pending_messages.end() && entry->second.contains(id);
  }
  void pass() { forward_room_messages_pass(app()); }
};

TEST_F(RoomEventTaskTest, AMessageOfAnotherRoomIsNeverAnnounced) {
  const std::string other = add_room(2);
  store(other, message(id_of(1)));
  pass();
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(pending(other, id_of(1)));
  // Starting that room drops its pending changes and shows the message in its first page instead.
  Json start = with_session(Json{{"roomCode", fakes::lasting_room_code(2)}});
  ASSERT_TRUE(dispatch(legacy_channels(), "room-start", Json::array({start})).has_value());
  (*records_->lock(kRecordsBusy))->current_room = other;
  // Throws out whatever the start itself sent, so the check below is about the pass alone.
  sink_.clear();
  // The records' current_room was set by hand above, so the room gate is open and the silence
  // comes from there being nothing pending.
  pass();
  EXPECT_TRUE(sent().empty());
  EXPECT_FALSE(pending(other, id_of(1)));
}

// Three passes show the rule: a receipt equal to the one in delivery_states is not sent, a changed
// one is sent once, and the new snapshot then prevents a repeat. The first snapshot is planted by
// hand because an own message never shown would get a receipt at once, as the decision table has
// it.
TEST_F(RoomEventTaskTest, AnOwnMessageGetsReceiptsButNeverAnnouncement) {
  Json record = {{"id", id_of(1)},
                 {"from", "me"},
                 {"out", true},
                 {"recipients", Json::array({"alice"})},
                 {"delivered", Json::array()},
                 {"deliveryState", "sending"}};
  store(room_, record);
  // The send channel showed it already.
  (*bridge_.lock("busy"))->delivery_states[id_of(1)] =
      delivery_state_view(build_message_view({}, record, false, std::nullopt));
  pass();
  EXPECT_TRUE(sent().empty());
  record["delivered"] = Json::array({"alice"});
  record["deliveryState"] = "delivered";
  store(room_, record);
  pass();
  // Copied first, because sent() in the next line clears the sink.
  const std::vector<fakes::RecordingSink::Event> events = sink_.events();
  ASSERT_EQ(sent(), std::vector<std::string>{"room-receipt \"" + id_of(1) + "\""});
  // The receipt carries a count: the record's list ["alice"] comes out as 1.
  EXPECT_EQ(events[0].payload["envelope"]["payload"]["delivered"], 1);
  pass();
  EXPECT_TRUE(sent().empty());
}

// Three messages take three paths: withdrawn before being shown, withdrawn afterwards, and given a
// deadline. For the last two a further change is stored, which must not send the withdrawal or the
// offer again.
TEST_F(RoomEventTaskTest, WithdrawalsAndDeadlinesAreSentOnce) {
  store(room_, message(id_of(1), {{"withdrawn", true}}));
  pass();
  EXPECT_EQ(sent(), std::vector<std::string>{"room-message-withdrawn \"" + id_of(1) + "\""});

  store(room_, message(id_of(2)));
  pass();
  store(room_, message(id_of(2), {{"withdrawn", true}}));
  pass();
  // The record is pending again with its text emptied, but the snapshot already says withdrawn, so
  // nothing new is due.
  store(room_, message(id_of(2), {{"withdrawn", true}, {"text", ""}}));
  pass();
  EXPECT_EQ(sent(), (std::vector<std::string>{"room-message \"" + id_of(2) + "\"",
                                              "room-message-withdrawn \"" + id_of(2) + "\""}));

  const std::uint64_t later = policy_.clock.wall_ms() + 60'000;
  store(room_, message(id_of(3), {{"expiresAt", later}}));
  pass();
  // Adding reactions changes the record but not its deadline.
  store(room_, message(id_of(3), {{"expiresAt", later}, {"reactions", Json::array()}}));
  pass();
  EXPECT_EQ(sent(), (std::vector<std::string>{"room-message \"" + id_of(3) + "\"",
                                              "room-destroy-offer \"" + id_of(3) + "\""}));
}

// The limit is inclusive: a deadline equal to the clock counts as reached. The change leaves the
// pending list, and no snapshot stays behind for a message the front end was not given.
TEST_F(RoomEventTaskTest, AMessageAtItsDeadlineIsSkippedAndNotRemembered) {
  store(room_, message(id_of(1), {{"expiresAt", policy_.clock.wall_ms()}}));
  pass();
  EXPECT_TRUE(sent().empty());
  EXPECT_FALSE(pending(room_, id_of(1)));
  EXPECT_FALSE((*bridge_.lock("busy"))->delivery_states.contains(id_of(1)));
}

TEST_F(RoomEventTaskTest, ChangesWaitWhileConcealedAndFollowInArrivalOrder) {
  (*bridge_.lock("busy"))->concealed = true;
  // Stored in arrival order 1..5; the pending map orders them by id, which differs.
  const std::vector<std::string> ids = {id_of(5), id_of(3), id_of(4), id_of(1), id_of(2)};
  for (const std::string& id : ids) store(room_, message(id));
  pass();
  EXPECT_TRUE(sent().empty());
  for (const std::string& id : ids) EXPECT_TRUE(pending(room_, id));
  (*bridge_.lock("busy"))->concealed = false;
  pass();
  // Expected as stored: 5, 3, 4, 1, 2. Sending straight from the pending map would give them by id
  // instead.
  std::vector<std::string> expected;
  for (const std::string& id : ids) expected.push_back("room-message \"" + id + "\"");
  EXPECT_EQ(sent(), expected);
}

// A single message stays pending through the whole loop, so a gate that dropped it would fail the
// check in its own round.
TEST_F(RoomEventTaskTest, GatesKeepEveryPendingChange) {
  store(room_, message(id_of(1)));
  struct Gate {
    std::string name;
    std::function<void()> close;
    std::function<void()> open;
  };
  const std::vector<Gate> gates = {
      {"privacy lock", [this] { set_privacy_lock(true); }, [this] { set_privacy_lock(false); }},
      {"no session", [this] { end_session(); }, [this] { open_session(); }},
      {"records on another room", [this] { (*records_->lock(kRecordsBusy))->current_room = "x"; },
       [this] { (*records_->lock(kRecordsBusy))->current_room = room_; }},
      {"version refused", [this] { policy_.state.version_allowed = false; },
       [this] { policy_.state.version_allowed = true; }},
      {"room left",
       [this] {
         // The lock lives in a local that ends with the lambda, so it is free again when pass()
         // needs the records.
         auto locked = records_->lock(kRecordsBusy);
         (*locked)->rooms.find(room_)->second.meta.extra["left"] = true;
       },
       [this] {
         auto locked = records_->lock(kRecordsBusy);
         (*locked)->rooms.find(room_)->second.meta.extra.erase("left");
       }},
  };
  for (const Gate& gate : gates) {
    SCOPED_TRACE(gate.name);
    gate.close();
    pass();
    // Reopened before the checks and with no pass in between, so the next gate is tried with the
    // others open.
    gate.open();
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(pending(room_, id_of(1)));
  }
  // With everything open the same change goes out, which shows that the gates and not the message
  // caused the silence.
  pass();
  EXPECT_EQ(sent(), std::vector<std::string>{"room-message \"" + id_of(1) + "\""});
}

// Three pending ids meet three fates: 1 has a damaged payload and stays pending, 2 is sent, and 3
// has an entry but no stored row and is forgotten.
TEST_F(RoomEventTaskTest, AnUnreadableRecordIsRetriedAndAGoneOneForgotten) {
  store(room_, message(id_of(1)));
  store(room_, message(id_of(2)));
  { (*records_->lock(kRecordsBusy))->pending_messages[room_].emplace(id_of(3), true); }
  std::vector<std::uint8_t> payload;
  {
    auto locked = records_->lock(kRecordsBusy);
    sqlite::Database& database = (*locked)->store.database();
    // Keeps the good payload in a side table so that it can be put back later. The row key joins
    // the sender and the message id with a colon.
    ASSERT_TRUE(database.execute(
        "CREATE TABLE kept AS SELECT payload FROM messages WHERE id = 'alice:" + id_of(1) + "'"));
    // With a single zero byte as payload the row still exists but cannot be read, which sets it
    // apart from the missing row of id 3.
    ASSERT_TRUE(database.execute("UPDATE messages SET payload = x'00' WHERE id = 'alice:" + id_of(1) + "'"));
  }
  pass();
  // The failure of message 1 does not hold up the one stored after it.
  EXPECT_EQ(sent(), std::vector<std::string>{"room-message \"" + id_of(2) + "\""});
  EXPECT_TRUE(pending(room_, id_of(1)));
  EXPECT_FALSE(pending(room_, id_of(3)));
  {
    auto locked = records_->lock(kRecordsBusy);
    sqlite::Database& database = (*locked)->store.database();
    ASSERT_TRUE(database.execute(
        "UPDATE messages SET payload = (SELECT payload FROM kept) WHERE id = 'alice:" + id_of(1) + "'"));
  }
  // Nothing was stored or marked again; the entry left from the failed try is enough.
  pass();
  EXPECT_EQ(sent(), std::vector<std::string>{"room-message \"" + id_of(1) + "\""});
}

TEST_F(RoomEventTaskTest, TheTaskPassesOnEachWake) {
  boost::asio::io_context io;
  boost::asio::cancellation_signal stop;
  // Atomic because the completion handler sets it on the runner thread.
  std::atomic<bool> ended{false};
  boost::asio::co_spawn(
      io, forward_room_messages(app()),
      boost::asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr) { ended = true; }));
  // Returns as soon as the coroutine has ended and no work is left; the 60 seconds only bound a
  // run that hangs.
  std::thread runner([&] { io.run_for(60s); });
  store(room_, message(id_of(1)));
  mark_room_changed(room_, kChangedByRoomTasks);
  // At most 3000 waits of 10 ms, about 30 seconds, which fits inside the runner's 60.
  for (int i = 0; i < 3000 && sink_.events().empty(); ++i) std::this_thread::sleep_for(10ms);
  // A cancellation signal must not be emitted while another thread runs the coroutine, so the emit
  // is posted to the io_context.
  boost::asio::post(io, [&] { stop.emit(boost::asio::cancellation_type::terminal); });
  runner.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(sent(), std::vector<std::string>{"room-message \"" + id_of(1) + "\""});
}

}  // namespace
}  // namespace morvel
