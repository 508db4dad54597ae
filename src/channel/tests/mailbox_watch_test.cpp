/*
 * Tests the mailbox watch from a relay's welcome to the events that follow it. A welcome with the
 * right capability and a well-formed connection id lets send_mailbox_watch_request sign a request
 * with the room's offline keys and begin a numbered connection in the room's watch state.
 * apply_mailbox_watch_event then moves that state, and a receiver subscribed to it shows whether
 * the change would wake a waiting task. Events are applied under their connection's number, so
 * those of a replaced connection change nothing.
 */
#include "channel/mailbox_watch.h"

#include <gtest/gtest.h>

#include <string>

#include "morvel/crypto.h"
#include "morvel/encoding.h"
#include "morvel/random.h"
#include "morvel/record_store.h"
#include "room_codes.h"
#include "temporary_directory.h"

namespace morvel {
namespace {

using fakes::lasting_room_code;
using fakes::room_id_of;

// The join values a request is signed over; the signature test rebuilds the signed text from these
// same two constants.
constexpr std::string_view kRelayRoom = "relay-room-identifier-0123456789abcdefghijk";
constexpr std::string_view kPeerId = "peer-at-relay-01";

// A welcome that allows a watch unless the caller spoils it. `capabilities` is any Json, not a
// list, so that a case can pass a bare text.
Json welcome(std::string connection, Json capabilities = Json::array({"mailbox-ready-v1"})) {
  return Json::object({{"type", "welcome"}, {"connectionId", std::move(connection)},
                       {"capabilities", std::move(capabilities)}});
}

class MailboxWatchTest : public ::testing::Test {
 protected:
  MailboxWatchTest()
      : records_(share_local_records(LocalRecords(
            open_record_store((directory_.path() / "chat.sqlite").string(), view(random_secret(32))).value(),
            random_secret(32)))) {}

  // Puts the room straight into the open rooms without persisting it. An entry already under the
  // same id is replaced, so rooms that must coexist need different seeds.
  std::string add(int seed, Json extra) {
    Meta meta;
    meta.code = lasting_room_code(seed);
    meta.peer = "own-member-id-0000001";
    meta.name = "room";
    meta.extra = std::move(extra);
    // Taken before `meta` is moved into the entry, after which its code can no longer be relied
    // on.
    const std::string id = room_id_of(meta.code);
    auto guard = records_->lock(kRecordsBusy);
    (*guard)->rooms.insert_or_assign(id, RoomEntry(std::move(meta)));
    return id;
  }
  std::string add_with_keys(int seed) {
    return add(seed, Json::object({{"offlineKeys", export_offline_keys(keys_)}}));
  }
  // The writer is used after the lock is released. It reaches the same state as the room's own
  // watch, which is how a test sees what a request did; an id that is not open throws from at().
  WatchWriter<MailboxWatchState> writer(const std::string& id) {
    auto guard = records_->lock(kRecordsBusy);
    return (*guard)->rooms.at(id).mailbox_watch->writer();
  }

  fakes::TemporaryDirectory directory_;
  SharedRecords records_;
  OfflineKeys keys_ = generate_offline_keys();
};

TEST_F(MailboxWatchTest, WelcomesThatDoNotAllowAWatch) {
  // Each case breaks one rule. "mailbox-ready-v2" shows that the capability must match exactly;
  // the 7 and 129 byte ids lie just outside the accepted 8 to 128; "conn-000é" is long enough and
  // fails on its last letter.
  const struct {
    const char* name;
    Json welcome;
  } cases[] = {
      {"capability missing", welcome("conn-0001", Json::array({"mailbox-ready-v2"}))},
      {"capabilities not an array", welcome("conn-0001", "mailbox-ready-v1")},
      {"no capabilities", Json::object({{"connectionId", "conn-0001"}})},
      {"7-byte connection id", welcome("conn-01")},
      {"129-byte connection id", welcome(std::string(129, 'c'))},
      {"a dot in the connection id", welcome("conn.0001")},
      {"a non-ASCII letter", welcome("conn-000é")},
      {"connection id not a text", Json::object({{"connectionId", 12345678},
                                                 {"capabilities", Json::array({"mailbox-ready-v1"})}})},
      {"not an object", Json::array()},
  };
  const std::string id = add_with_keys(1);
  for (const auto& c : cases) {
    EXPECT_FALSE(mailbox_watch_connection(c.welcome)) << c.name;
    EXPECT_FALSE(send_mailbox_watch_request(records_, id, kRelayRoom, kPeerId, c.welcome)) << c.name;
  }
  // All the cases used this one room, so a single check at the end covers them: the count would
  // have left 0 if any had begun a connection.
  EXPECT_EQ(writer(id).value().connection, 0u) << "a refused welcome must not begin a connection";
  EXPECT_EQ(mailbox_watch_connection(welcome(std::string(8, 'a'))), std::string(8, 'a'));
  EXPECT_EQ(mailbox_watch_connection(welcome(std::string(128, '_'))), std::string(128, '_'));
}

TEST_F(MailboxWatchTest, ARequestIsSignedOverTheJoinValuesAndBeginsAConnection) {
  const std::string id = add_with_keys(2);
  // Subscribed before the request is sent, so that the change made by beginning the connection
  // counts as new to this receiver.
  auto receiver = writer(id).subscribe();
  auto sent = send_mailbox_watch_request(records_, id, kRelayRoom, kPeerId, welcome("conn-0001"));
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->connection, 1u);
  EXPECT_TRUE(receiver.has_changed()) << "beginning a connection wakes the mailbox task";
  // The receiver that comes with the request has already seen its own connection begin, so only
  // later events wake it.
  EXPECT_FALSE(sent->receiver.has_changed());
  auto request = parse_json(sent->text);
  ASSERT_TRUE(request);
  // Vectors are compared, so the order of the keys is checked along with their names.
  EXPECT_EQ(json_object_keys(*request),
            (std::vector<std::string>{"type", "v", "address", "publicKey", "signature"}));
  const Json capability = offline_capability(keys_);
  EXPECT_EQ((*request)["address"], capability["address"]);
  EXPECT_EQ((*request)["publicKey"], capability["signing"]);
  // The label, one zero byte, then the compact JSON array of room, peer, connection id and
  // address. The zero is added as a char because a C string literal would be cut off at it.
  const std::string signed_text = std::string("Morvel-mailbox-watch-v1") + '\0' +
                                  compact(Json::array({kRelayRoom, kPeerId, "conn-0001", capability["address"]}));
  const auto signature = decode_base64url_strict((*request)["signature"].get<std::string>());
  ASSERT_TRUE(signature);
  auto der = decode_base64url_strict(capability["signing"].get<std::string>());
  ASSERT_TRUE(der);
  // An Ed25519 public key in DER has 12 header bytes before the raw key: 44 - 12 = 32 bytes, the
  // form the verifier takes.
  const ByteView raw_public = ByteView(*der).subspan(12);
  EXPECT_TRUE(ed25519_verify(raw_public, as_bytes(signed_text), ByteView(*signature)));

  auto again = send_mailbox_watch_request(records_, id, kRelayRoom, kPeerId, welcome("conn-0002"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->connection, 2u);
}

TEST_F(MailboxWatchTest, RoomsThatCannotWatch) {
  const std::string without_keys = add(3, Json::object());
  const std::string damaged = add(4, Json::object({{"offlineKeys", Json::object({{"signing", "AAAA"}})}}));
  // Its keys are good, so only the left mark can be the reason for the refusal.
  const std::string left = add(5, Json::object({{"left", true}, {"offlineKeys", export_offline_keys(keys_)}}));
  // The last id belongs to a room that was never added: the request must be refused, not end in an
  // exception.
  for (const std::string& id : {without_keys, damaged, left, room_id_of(lasting_room_code(6))}) {
    EXPECT_FALSE(send_mailbox_watch_request(records_, id, kRelayRoom, kPeerId, welcome("conn-0001"))) << id;
  }
}

TEST_F(MailboxWatchTest, EventsFollowTheStateOfTheirOwnConnectionOnly) {
  const std::string id = add_with_keys(7);
  const auto state = writer(id);
  auto [receiver, connection] = begin_mailbox_watch(state);
  // `v` is a Json so that a case can send 1.0, a floating-point number, which does not count as
  // version 1.
  auto event = [](std::string type, Json v = 1) { return Json::object({{"type", type}, {"v", v}}); };
  struct Step {
    const char* name;
    Json message;
    bool consumed;
    bool wakes;
    // In the order connection, ready_count, watching.
    MailboxWatchState after;
  };
  // The steps build on each other, so their order matters. "ready" counts only while watching: the
  // first leaves 0, the later two give 1 and 2, and "unavailable" ends the watching but keeps the
  // 2. An event of another version is consumed without effect; a message of another type is left
  // for others to handle.
  const Step steps[] = {
      {"ready before watching", event("mailbox-ready"), true, false, {1, 0, false}},
      {"unavailable before watching", event("mailbox-watch-unavailable"), true, false, {1, 0, false}},
      {"watching", event("mailbox-watching"), true, true, {1, 0, true}},
      {"watching again", event("mailbox-watching"), true, false, {1, 0, true}},
      {"ready", event("mailbox-ready"), true, true, {1, 1, true}},
      {"version 2", event("mailbox-ready", 2), true, false, {1, 1, true}},
      {"version 1.0", event("mailbox-ready", 1.0), true, false, {1, 1, true}},
      {"another message", Json::object({{"type", "peer-up"}, {"v", 1}}), false, false, {1, 1, true}},
      {"type not a text", Json::object({{"type", 3}}), false, false, {1, 1, true}},
      {"ready again", event("mailbox-ready"), true, true, {1, 2, true}},
      {"unavailable", event("mailbox-watch-unavailable"), true, true, {1, 2, false}},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(apply_mailbox_watch_event(state, connection, step.message), step.consumed) << step.name;
    // Asked before the read below, which marks the state as seen; that is what lets each step be
    // judged on its own change.
    EXPECT_EQ(receiver.has_changed(), step.wakes) << step.name;
    const MailboxWatchState now = receiver.read();
    EXPECT_EQ(now.connection, step.after.connection) << step.name;
    EXPECT_EQ(now.ready_count, step.after.ready_count) << step.name;
    EXPECT_EQ(now.watching, step.after.watching) << step.name;
  }

  // A reconnect: the old connection's late events are consumed and wake nobody.
  auto [next_receiver, next] = begin_mailbox_watch(state);
  EXPECT_EQ(next, 2u);
  EXPECT_TRUE(apply_mailbox_watch_event(state, next, event("mailbox-watching")));
  // Clears the change made by "watching", so that the check below speaks only of the old
  // connection's events.
  next_receiver.read();
  EXPECT_TRUE(apply_mailbox_watch_event(state, connection, event("mailbox-ready")));
  EXPECT_TRUE(apply_mailbox_watch_event(state, connection, event("mailbox-watch-unavailable")));
  EXPECT_FALSE(next_receiver.has_changed());
  const MailboxWatchState now = next_receiver.read();
  // The new connection counts from 0, not from the old one's 2, and the late "ready" was not added
  // to it.
  EXPECT_EQ(now.ready_count, 0u);
  EXPECT_TRUE(now.watching);
}

}  // namespace
}  // namespace morvel
