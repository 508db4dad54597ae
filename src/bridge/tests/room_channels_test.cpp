/*
 * Exercises the channels that start, stop, leave, cover and query a room, and checks what each
 * leaves behind in shared state. That state is the bridge (session, room, covering, delivery
 * states), the records (rooms, current room, vault items) and the fake shell's log of task calls.
 * The fixture begins with a saved room and a session of its own; start_room replaces that session
 * with kOther, after which calls made with the default session are stale. A test that locks the
 * bridge or the records lets go before it dispatches, since the channels work on the same guarded
 * state.
 */
#include "bridge/room_channels.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/message_views.h"
#include "bridge/room_views.h"
#include "common/signals.h"
#include "morvel/deployment.h"
#include "morvel/encoding.h"
#include "router_fixture.h"
#include "routes/nearby_route.h"

namespace morvel {
namespace {

using fakes::lasting_room_code;
using fakes::room_id_of;
using fakes::room_secret_text;

// A version 3 code of a room kept until deleted, in `mode` (with the built-in relay for "internet").
std::string room_code_in(std::uint8_t seed, std::string_view mode) {
  Json code = Json::object();
  code["v"] = 3;
  code["mode"] = std::string(mode);
  code["retention"] = "room";
  code["expiresAt"] = 0;
  // Modes other than "internet" carry an empty relay address; the field itself is present in each
  // code.
  code["relayUrl"] = mode == "internet" ? default_relay_url() : std::string();
  code["secret"] = room_secret_text(seed);
  // The code is the prefix followed by the compact JSON text in base64url, so a change to any
  // field above gives a different code.
  return "HM3-" + encode_base64url(as_bytes(compact(code)));
}

// Keys come out in the object's own iteration order, so comparing two such lists also pins the
// order in which a view writes its fields.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

class RoomChannelsTest : public fakes::RouterFixture {
 protected:
  // Differs from the fixture's kSession, which lets a test tell a replaced session from one that
  // was left alone.
  static constexpr std::string_view kOther = "0c1d2e3f-4a5b-4c6d-8e7f-8091a2b3c4d5";

  Result<Json> call(std::string channel, Json argument) {
    return dispatch(legacy_channels(), std::move(channel), Json::array({std::move(argument)}));
  }
  // Overwrites any sessionId already in the fields; a test of the token itself has to dispatch
  // "room-start" directly.
  Result<Json> start_room(Json fields, std::string_view session = kOther) {
    fields["sessionId"] = std::string(session);
    return call("room-start", std::move(fields));
  }
  static Json code_of(std::string code) { return Json{{"roomCode", std::move(code)}}; }

  // Returns a copy made under the lock. The room must exist, as the iterator is not compared with
  // end().
  Meta meta_of(const std::string& room) {
    auto locked = records_->lock(kRecordsBusy);
    return (*locked)->rooms.find(room)->second.meta;
  }
  // Changes one extra field of an existing room and stores the result through persist_room. A
  // failed ASSERT in here leaves this helper only; the test that called it goes on.
  void set_extra(const std::string& room, std::string_view key, Json value) {
    auto locked = records_->lock(kRecordsBusy);
    Meta meta = (*locked)->rooms.find(room)->second.meta;
    meta.extra[std::string(key)] = std::move(value);
    ASSERT_TRUE(persist_room(**locked, room, std::move(meta)).has_value());
  }
  std::optional<Json> vault_item(std::string_view name) {
    auto locked = records_->lock(kRecordsBusy);
    return vault_get((*locked)->store, name).value();
  }
  void put_vault_item(std::string_view name, Json value) {
    auto locked = records_->lock(kRecordsBusy);
    ASSERT_TRUE(vault_put((*locked)->store, name, value).has_value());
  }
  // Copies the whole bridge and releases the lock at the end of the statement, so a copy kept in a
  // variable does not show later changes.
  Bridge bridge_now() { return **bridge_.lock("busy"); }
};

TEST_F(RoomChannelsTest, RoomStartChecksTheSessionToken) {
  struct Case {
    std::string name;
    Json session;
    bool accepted;
  };
  // The length limits are tried from both sides: 15 and 81 bytes fail, 16 and 80 pass. The
  // underscore case has 17 characters, so it fails for its character and not its length, while the
  // dashes of a UUID are allowed. The number has 17 digits and would fit if it were turned into
  // text.
  const std::vector<Case> cases{
      {"15 bytes", std::string(15, 'a'), false},  {"16 bytes", std::string(16, 'a'), true},
      {"80 bytes", std::string(80, 'Z'), true},   {"81 bytes", std::string(81, '1'), false},
      {"underscore", "abcdefgh_ijklmnop", false}, {"a UUID", std::string(kOther), true},
      {"not a text", 12345678901234567, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json fields = code_of(lasting_room_code(1));
    fields["sessionId"] = c.session;
    Result<Json> answer = call("room-start", fields);
    if (c.accepted) {
      ASSERT_TRUE(answer.has_value()) << answer.error();
      // An accepted token becomes the bridge's session as it was sent.
      EXPECT_EQ(bridge_now().session_id, c.session.get<std::string>());
    } else {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error(), kSessionIdInvalid);
    }
  }
}

TEST_F(RoomChannelsTest, RoomStartTakesACodeOrItsLink) {
  // A roomCode that is not a text gets the error for an invalid code.
  Result<Json> number = start_room(Json{{"roomCode", 5}});
  ASSERT_FALSE(number.has_value());
  EXPECT_EQ(number.error(), kRoomCodeInvalid);

  const std::string code = lasting_room_code(7);
  std::string escaped = code;
  escaped.replace(escaped.find('-'), 1, "%2D");
  Result<Json> by_link = start_room(code_of("morvel://join#" + escaped));
  ASSERT_TRUE(by_link.has_value()) << by_link.error();
  Result<Json> by_code = start_room(code_of(code));
  ASSERT_TRUE(by_code.has_value()) << by_code.error();
  // Link and bare code must lead to the same room id; otherwise opening a link would create a
  // second room beside the saved one.
  EXPECT_EQ((*by_link)["savedRoomId"], room_id_of(code));
  EXPECT_EQ((*by_code)["savedRoomId"], room_id_of(code));
}

TEST_F(RoomChannelsTest, RoomStartAnswersTheStatusViewAndTheSession) {
  Result<Json> answer = start_room(code_of(lasting_room_code(1)));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  std::vector<std::string> expected;
  {
    auto locked = records_->lock(kRecordsBusy);
    // The leading keys are taken from the status view itself, so the answer must begin with that
    // view's fields in the same order.
    expected = keys_of(room_status_view(**locked, room_, connectivity_gates()));
  }
  // A guard on the view: a field added to it or removed changes this count. With the eight keys
  // below, the answer has 25.
  ASSERT_EQ(expected.size(), 17u);
  for (const char* key : {"alias", "avatarImage", "avatarIndex", "profiles", "savedRoomId", "textDisplay",
                          "initialHistory", "knownPeerIds"}) {
    expected.push_back(key);
  }
  EXPECT_EQ(keys_of(*answer), expected);
  EXPECT_EQ((*answer)["alias"], "me");
  EXPECT_TRUE((*answer)["avatarImage"].is_null());  // a saved room keeps what it had
  EXPECT_TRUE((*answer)["avatarIndex"].is_null());
  EXPECT_EQ((*answer)["savedRoomId"], room_);
  EXPECT_EQ((*answer)["textDisplay"], "hover");
  EXPECT_EQ((*answer)["knownPeerIds"], Json::array());
  EXPECT_TRUE((*answer)["initialHistory"].contains("messages"));

  const Bridge bridge = bridge_now();
  EXPECT_EQ(bridge.session_id, kOther);
  EXPECT_EQ(bridge.room_id, room_);
  EXPECT_FALSE(bridge.concealed);
  EXPECT_EQ((*records_->lock(kRecordsBusy))->current_room, room_);
  // Start also records the room in the vault as the last one used, in addition to the current room
  // held in memory.
  EXPECT_EQ(vault_item(kLastRoomItem), Json(room_));
  EXPECT_EQ(shell_.count("start_room_tasks " + room_), 1u);
  // The older session is over.
  Result<Json> stale = call("room-state", with_session());
  // with_session() still names the fixture's session, which the start has replaced.
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error(), kSessionEndedReenter);
}

TEST_F(RoomChannelsTest, RoomStartStoresANewRoomsAvatarOnly) {
  struct Case {
    std::uint8_t seed;
    Json index;
    std::uint64_t stored;
  };
  // The outcomes fit a remainder by 100: 150 is stored as 50 and 99 stays 99. A negative or
  // fractional index becomes 0 and does not fail the start. Each case has its own seed, because
  // only a room not yet saved takes the avatar.
  for (const Case& c : std::vector<Case>{{10, 150, 50}, {11, -1, 0}, {12, 2.5, 0}, {13, 99, 99}}) {
    SCOPED_TRACE(c.index.dump());
    Json fields = code_of(lasting_room_code(c.seed));
    fields["avatarIndex"] = c.index;
    fields["avatarImage"] = "";
    fields["alias"] = "Ann";
    Result<Json> answer = start_room(fields);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ((*answer)["avatarIndex"], c.stored);
    EXPECT_EQ((*answer)["avatarImage"], "");
    EXPECT_EQ((*answer)["alias"], "Ann");
    // The reduced index is also what the room's stored meta holds, not just what the answer shows.
    EXPECT_EQ(meta_of(room_id_of(lasting_room_code(c.seed))).extra["avatarIndex"], c.stored);
  }
  // Reopening keeps the first choice.
  Json again = code_of(lasting_room_code(10));
  again["avatarIndex"] = 7;
  Result<Json> reopened = start_room(again);
  ASSERT_TRUE(reopened.has_value()) << reopened.error();
  // The 7 sent now is ignored in favour of the 50 stored by the first case, and the alias survives
  // although this call sends none.
  EXPECT_EQ((*reopened)["avatarIndex"], 50);
  EXPECT_EQ((*reopened)["alias"], "Ann");
  Result<Json> unnamed = start_room(code_of(lasting_room_code(14)));
  ASSERT_TRUE(unnamed.has_value()) << unnamed.error();
  EXPECT_EQ((*unnamed)["alias"], kDefaultAlias);
  Json bad_avatar = code_of(lasting_room_code(15));
  bad_avatar["avatarImage"] = "not an image";
  // A bad image fails the start, unlike a bad index; the empty text used above is accepted as an
  // image.
  EXPECT_FALSE(start_room(bad_avatar).has_value());
}

TEST_F(RoomChannelsTest, RoomStartSeedsTheDeliveryStatesOfTheFirstPage) {
  const std::string id = "message-000001";
  {
    auto locked = records_->lock(kRecordsBusy);
    const Json record = {{"id", id}, {"from", "alice"}, {"text", "hello"}};
    // Saves a message under a key made of sender and id, here "alice:message-000001", while the
    // view below shows only the id.
    ASSERT_TRUE(persist_room(**locked, room_, (*locked)->rooms.find(room_)->second.meta,
                             MessageToSave{"alice:" + id, record})
                    .has_value());
    // A precondition for the last check: saving the message must have put the room on the pending
    // list, or its absence later would prove nothing.
    ASSERT_TRUE((*locked)->pending_messages.contains(room_));
  }
  { (*bridge_.lock("busy"))->delivery_states["stale"] = Json::object(); }
  Result<Json> answer = start_room(code_of(lasting_room_code(1)));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  const Json& messages = (*answer)["initialHistory"]["messages"];
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["messageId"], id);
  const Bridge bridge = bridge_now();
  // The size of one shows that the map is replaced and not merged, since the "stale" entry planted
  // before the start is gone.
  ASSERT_EQ(bridge.delivery_states.size(), 1u);
  EXPECT_EQ(bridge.delivery_states.at(id), delivery_state_view(messages[0]));
  // The start takes the room off the pending list; its message has already gone out in the first
  // page.
  EXPECT_FALSE((*records_->lock(kRecordsBusy))->pending_messages.contains(room_));
}

TEST_F(RoomChannelsTest, RoomStartGatesOnlyNewRoomsByTheirMode) {
  **policy_.state.permit.lock("busy") = std::nullopt;
  // With no permit, a new room on the local transport is refused, while the saved room below opens
  // under the same conditions.
  Result<Json> lan = start_room(code_of(lasting_room_code(20)));
  ASSERT_FALSE(lan.has_value());
  EXPECT_EQ(lan.error(), kLocalTransportNeedsRenewal);
  Result<Json> saved = start_room(code_of(lasting_room_code(1)));
  EXPECT_TRUE(saved.has_value()) << saved.error();

  policy_.state.usable = false;
  Result<Json> internet = start_room(code_of(room_code_in(21, "internet")));
  ASSERT_FALSE(internet.has_value());
  EXPECT_EQ(internet.error(), kSoftwareUnusable);
  // The refusal comes before the room is stored, so a failed start leaves no trace of it in the
  // records.
  EXPECT_FALSE((*records_->lock(kRecordsBusy))->rooms.contains(room_id_of(room_code_in(21, "internet"))));
  // The argument's own mode is never read.
  policy_.state.usable = true;
  // The permit is still missing here. If the argument's "lan" were read in place of the code's
  // "internet", this start would fail like the first one.
  Json with_mode = code_of(room_code_in(22, "internet"));
  with_mode["mode"] = "lan";
  EXPECT_TRUE(start_room(with_mode).has_value());
}

TEST_F(RoomChannelsTest, RoomStartBringsBackALeftRoom) {
  set_extra(room_, "left", true);
  put_vault_item(kLastRoomItem, Json());
  Result<Json> answer = start_room(code_of(lasting_room_code(1)));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  // The mark is set back to false and stays in the meta; it is not erased.
  EXPECT_EQ(meta_of(room_).extra["left"], false);
  EXPECT_EQ(vault_item(kLastRoomItem), Json(room_));
}

TEST_F(RoomChannelsTest, RoomStartOfARoomThisDeviceCreated) {
  const std::string code = lasting_room_code(30);
  const std::string room = room_id_of(code);
  Json owners = Json::object();
  // The entry is keyed by the room id, and its seed is what the start copies into the room's meta
  // as ownerPrivateKey.
  owners[room] = Json{{"seed", "owner-seed"}, {"code", code}, {"createdAt", 1}};
  put_vault_item(kCreatedOwnersItem, owners);
  Json fields = code_of(code);
  fields["roomName"] = "Team";
  ASSERT_TRUE(start_room(fields).has_value());
  const Meta meta = meta_of(room);
  EXPECT_EQ(meta.extra["ownerPrivateKey"], "owner-seed");
  EXPECT_EQ(meta.name, "Team");
  // The start reads the entry without using it up, so the list of created rooms stays the same.
  EXPECT_EQ(vault_item(kCreatedOwnersItem), owners);
  // Somebody else's room takes no name.
  Json other = code_of(lasting_room_code(31));
  other["roomName"] = "Theirs";
  ASSERT_TRUE(start_room(other).has_value());
  // Room 31 has no entry among the created owners, so the roomName is ignored and the start still
  // succeeds.
  EXPECT_NE(meta_of(room_id_of(lasting_room_code(31))).name, "Theirs");
  EXPECT_FALSE(meta_of(room_id_of(lasting_room_code(31))).extra.contains("ownerPrivateKey"));
}

TEST_F(RoomChannelsTest, RoomStartStartsTheTasksWithNoLockHeld) {
  std::vector<std::string> held;
  // The hook runs in the middle of the start and notes each lock it cannot get. A lock held at
  // that point could block tasks that need the same state. It then returns an error to show what a
  // failed task start leaves behind.
  shell_.start_hook = [&](std::string_view) -> Result<void> {
    if (!bridge_.try_lock().second) held.push_back("bridge");
    if (!records_->try_lock().second) held.push_back("records");
    return err_text("连接忙");
  };
  Result<Json> answer = start_room(code_of(lasting_room_code(1)));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "连接忙");
  EXPECT_EQ(held, std::vector<std::string>{});
  // The session was put in place before the tasks were started and is not rolled back when they
  // fail.
  EXPECT_EQ(bridge_now().session_id, kOther);
}

// A room whose "last-room" cannot be written still runs; the write's error is the answer.
TEST_F(RoomChannelsTest, RoomStartRunsTheRoomWhenLastRoomCannotBeWritten) {
  const std::string code = lasting_room_code(40);
  {
    auto locked = records_->lock(kRecordsBusy);
    ASSERT_TRUE(refuse_vault_writes((*locked)->store.database(), true));
  }
  // The task start is made to fail too, so that the test shows which of the two errors is
  // answered: the vault's.
  shell_.start_hook = [](std::string_view) -> Result<void> { return err_text("连接忙"); };
  Result<Json> answer = start_room(code_of(code));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), kVaultWriteFailed);
  // The failed write does not cut the start short: the tasks are still asked for, and the bridge
  // and the current room are set.
  EXPECT_EQ(shell_.count("start_room_tasks " + room_id_of(code)), 1u);
  EXPECT_EQ(bridge_now().session_id, kOther);
  EXPECT_EQ(bridge_now().room_id, room_id_of(code));
  auto locked = records_->lock(kRecordsBusy);
  EXPECT_EQ((*locked)->current_room, room_id_of(code));
  // Writes are allowed again so that the refusal does not last beyond this test's own checks.
  ASSERT_TRUE(refuse_vault_writes((*locked)->store.database(), false));
}

TEST_F(RoomChannelsTest, SessionLifecycle) {
  ASSERT_TRUE(start_room(code_of(lasting_room_code(1))).has_value());
  // Stopping with a session that is not the current one answers null and changes nothing, so a
  // late stop from an older session cannot end a newer one.
  Result<Json> wrong = call("room-stop", with_session({}, kSession));
  ASSERT_TRUE(wrong.has_value());
  EXPECT_TRUE(wrong->is_null());
  EXPECT_EQ(bridge_now().session_id, kOther);
  ASSERT_TRUE(call("room-state", with_session({}, kOther)).has_value());

  Result<Json> stopped = call("room-stop", with_session({}, kOther));
  ASSERT_TRUE(stopped.has_value());
  // A real stop answers null as well; the two outcomes differ only in the state left behind.
  EXPECT_TRUE(stopped->is_null());
  EXPECT_TRUE(bridge_now().session_id.empty());
  EXPECT_TRUE((*records_->lock(kRecordsBusy))->current_room.empty());
  EXPECT_EQ(shell_.count("stop_room_tasks"), 0u);
  Result<Json> ended = call("room-state", with_session({}, kOther));
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error(), kSessionEndedReenter);
}

TEST_F(RoomChannelsTest, RoomLeaveForgetsOnlyItsOwnLastRoom) {
  const std::string other = add_room(2);
  // The vault names the other room as the last one, and leaving room_ must not erase that.
  put_vault_item(kLastRoomItem, Json(other));
  {
    auto locked = records_->lock(kRecordsBusy);
    (*locked)->pending_peers.insert({room_, "member"});
    (*locked)->pending_peers.insert({other, "member"});
    (*locked)->current_room = room_;
  }
  Result<Json> left = call("room-leave", with_session());
  ASSERT_TRUE(left.has_value()) << left.error();
  EXPECT_EQ(*left, true);
  EXPECT_EQ(meta_of(room_).extra["left"], true);
  EXPECT_EQ(vault_item(kLastRoomItem), Json(other));
  EXPECT_EQ(shell_.count("stop_room_tasks " + room_), 1u);
  EXPECT_TRUE(bridge_now().session_id.empty());
  auto locked = records_->lock(kRecordsBusy);
  EXPECT_TRUE((*locked)->current_room.empty());
  // Two entries went in, one for each room; only that of the room being left is dropped.
  EXPECT_EQ((*locked)->pending_peers.size(), 1u);
}

TEST_F(RoomChannelsTest, RoomLeaveClearsItsOwnLastRoom) {
  put_vault_item(kLastRoomItem, Json(room_));
  ASSERT_TRUE(call("room-leave", with_session()).has_value());
  // The item now reads as null, the same value that the test of a left room puts there by hand.
  EXPECT_EQ(vault_item(kLastRoomItem), Json());
}

TEST_F(RoomChannelsTest, StateProfilesAndDiscovery) {
  Result<Json> state = call("room-state", with_session());
  ASSERT_TRUE(state.has_value()) << state.error();
  {
    auto locked = records_->lock(kRecordsBusy);
    EXPECT_EQ(*state, room_status_view(**locked, room_, connectivity_gates()));
  }
  Result<Json> profiles = call("room-profiles", with_session());
  ASSERT_TRUE(profiles.has_value()) << profiles.error();
  EXPECT_EQ((*profiles)[0]["self"], true);

  struct Case {
    Json before;
    std::uint64_t after;
  };
  // The revision goes up by one from a usable number, so 4 gives 5. An absent, textual or negative
  // value restarts at 1. The ceiling is 9007199254740991, which is 2^53 - 1: one below it still
  // counts up, and at the ceiling the count wraps to 1.
  for (const Case& c : std::vector<Case>{{Json(), 1},
                                         {Json(4), 5},
                                         {Json("4"), 1},
                                         {Json(-3), 1},
                                         {Json(9007199254740990ull), 9007199254740991ull},
                                         {Json(9007199254740991ull), 1}}) {
    SCOPED_TRACE(c.before.dump());
    set_extra(room_, "discoveryRevision", c.before);
    Result<Json> retried = call("room-retry-discovery", with_session());
    ASSERT_TRUE(retried.has_value()) << retried.error();
    EXPECT_EQ(meta_of(room_).extra["discoveryRevision"], c.after);
  }
  // Session channels publish what they changed.
  EXPECT_GE(shell_.count("clear_settled " + room_), 1u);
}

TEST_F(RoomChannelsTest, TextDisplay) {
  EXPECT_EQ(call("text-display-get", with_session()).value(), "hover");
  // The match is exact: case counts, the empty text is no request for the default, and "auto" is
  // no short form of "automatic".
  for (const char* bad : {"Hover", "", "auto"}) {
    Result<Json> refused = call("text-display-set", with_session({{"value", bad}}));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), kTextDisplayInvalid);
  }
  EXPECT_EQ(call("text-display-set", with_session({{"value", "automatic"}})).value(), "automatic");
  EXPECT_EQ(call("text-display-get", with_session()).value(), "automatic");
  // The choice is kept in the room's meta, so it belongs to the room and not to the session.
  EXPECT_EQ(meta_of(room_).extra["textDisplay"], "automatic");
}

TEST_F(RoomChannelsTest, RoomModes) {
  Result<Json> modes = call("room-modes", Json());
  ASSERT_TRUE(modes.has_value()) << modes.error();
  EXPECT_EQ(keys_of(*modes), (std::vector<std::string>{"offline", "lan", "internet", "auto"}));
  // Whether the helper is available depends on the machine running the test, so the expected value
  // is asked for and not written down.
  EXPECT_EQ((*modes)["offline"]["available"], nearby_helper_available());
  // Comparing the whole object also shows that "lan" has no field besides "available"; "auto" is
  // the mode that reports a relay address.
  EXPECT_EQ((*modes)["lan"], parse_json(R"({"available":true})").value());
  EXPECT_EQ((*modes)["internet"], parse_json(R"({"available":true})").value());
  EXPECT_EQ(keys_of((*modes)["auto"]), (std::vector<std::string>{"available", "relayUrl"}));
  EXPECT_EQ((*modes)["auto"]["relayUrl"], default_relay_url());
  // Pins the default to the fourth relay endpoint, so reordering that list changes the default and
  // fails here.
  EXPECT_EQ(default_relay_url(), relay_endpoints()[3]);
}

TEST_F(RoomChannelsTest, ConcealAndUncover) {
  // Uncovering a room that is not covered succeeds and does nothing; once it is covered, the same
  // call is refused and the way out is "room-unlock".
  EXPECT_EQ(call("room-set-concealed", with_session({{"concealed", false}})).value(), true);
  {
    auto locked = bridge_.lock("busy");
    (*locked)->concealed = true;
  }
  Result<Json> covered = call("room-set-concealed", with_session({{"concealed", false}}));
  ASSERT_FALSE(covered.has_value());
  EXPECT_EQ(covered.error(), kUnlockFirst);
}

TEST_F(RoomChannelsTest, UnlockRefusedWhenTheSessionChangedDuringTheAuthentication) {
  { (*bridge_.lock("busy"))->concealed = true; }
  // The privacy gate keeps "room-start" out while the lock is on, so the new session is put in place the
  // way that channel does it.
  services_.script({.outcome = true, .while_waiting = [&] {
                      auto locked = bridge_.lock("busy");
                      // Runs while the authentication is pending. The new session has the same
                      // room and is covered too, so a check of those two fields alone would not
                      // notice the change.
                      reset_bridge(**locked);
                      (*locked)->session_id = std::string(kOther);
                      (*locked)->room_id = room_;
                      (*locked)->concealed = true;
                    }});
  Result<Json> unlocked = call("room-unlock", with_session({{"theme", "dark"}}));
  // The authentication itself succeeded. It was given for the old session, so it must not uncover
  // the new one.
  ASSERT_FALSE(unlocked.has_value());
  EXPECT_EQ(unlocked.error(), kLockStateChanged);
  EXPECT_EQ(bridge_now().session_id, kOther);
  EXPECT_TRUE(bridge_now().concealed);
  ASSERT_EQ(services_.requests().size(), 1u);
  EXPECT_EQ(services_.requests()[0].command, "local-authenticate");
}

TEST_F(RoomChannelsTest, UnlockUncoversAndWakesTheRoomEventTask) {
  { (*bridge_.lock("busy"))->concealed = true; }
  // No helper answer is queued yet: a stale session is refused without asking for authentication.
  Result<Json> stale = call("room-unlock", with_session({}, kOther));
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error(), kSessionEnded);
  (void)room_event_signal().take();
  services_.script({.outcome = true});
  Result<Json> unlocked = call("room-unlock", with_session());
  ASSERT_TRUE(unlocked.has_value()) << unlocked.error();
  EXPECT_EQ(*unlocked, true);
  EXPECT_FALSE(bridge_now().concealed);
  // The signal was emptied just before the unlock, so finding it raised here can only be the work
  // of that unlock.
  EXPECT_TRUE(room_event_signal().take());
  // A failed authentication passes its text through and leaves the room covered.
  { (*bridge_.lock("busy"))->concealed = true; }
  services_.script({.outcome = false});
  Result<Json> refused = call("room-unlock", with_session());
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(bridge_now().concealed);
}

TEST_F(RoomChannelsTest, ConcealKeepsTheRoomCoveredWhenTheLockCannotEngage) {
  Result<Json> stale = call("room-set-concealed", with_session({{"concealed", true}}, kOther));
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error(), kSessionEnded);
  // A stale session must not cover the room that belongs to the current one.
  EXPECT_FALSE(bridge_now().concealed);

  ASSERT_TRUE(call("room-set-concealed", with_session({{"concealed", true}})).has_value());
  EXPECT_TRUE(bridge_now().concealed);
  // Covering does two things: it marks the bridge as concealed and turns on the privacy lock.
  EXPECT_TRUE(privacy_locked(session_lock_));
  Result<Json> still_locked = call("room-set-concealed", with_session({{"concealed", false}}));
  ASSERT_FALSE(still_locked.has_value());

  { (*bridge_.lock("busy"))->concealed = false; }
  (*session_lock_.state.lock("busy")).poison();
  // The bridge was set back to uncovered and the lock's state poisoned, so engaging the lock
  // fails. The call reports that error, yet the room ends up covered: the failure leaves it hidden
  // rather than in view.
  Result<Json> busy = call("room-set-concealed", with_session({{"concealed", true}}));
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error(), kLockStateBusy);
  EXPECT_TRUE(bridge_now().concealed);
}

TEST_F(RoomChannelsTest, NotificationStatusIsTheHelpersReply) {
  // The "extra" field means nothing to the channel; it is there to show that the reply is returned
  // whole and not rebuilt from known fields.
  const Json reply = parse_json(R"({"authorization":"granted","extra":[1]})").value();
  services_.answer(reply);
  EXPECT_EQ(call("room-notification-status", with_session()).value(), reply);
  ASSERT_EQ(services_.requests().size(), 1u);
  EXPECT_EQ(services_.requests()[0].command, "notification-status");
  // The payload is null here, unlike the clipboard reading of the card channels, which sends an
  // empty object.
  EXPECT_TRUE(services_.requests()[0].payload.is_null());
  services_.fail("原生服务不可用");
  Result<Json> failed = call("room-notification-status", with_session());
  ASSERT_FALSE(failed.has_value());
  // The helper's own error text reaches the caller unchanged.
  EXPECT_EQ(failed.error(), "原生服务不可用");
}

}  // namespace
}  // namespace morvel
