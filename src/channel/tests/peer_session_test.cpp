// The transport's operations on one member's session: queueing, offering to links, closing with reconnect
// markers, re-keying, accepting the member's key exchange, and taking finished wire items off the outbox.
#include "channel/peer_session.h"

#include <gtest/gtest.h>

#include <vector>

#include "morvel/random.h"
#include "morvel/record_store.h"
#include "room_codes.h"
#include "rooms/domain.h"
#include "rooms/images.h"
#include "temporary_directory.h"
#include "test_support.h"

namespace morvel {
namespace {

// The answer pairs a message id with a flag for plain text. A receipt gives no answer at all
// although it carries a messageId, while a chunk gives its id with the flag off.
TEST(MessagePreview, Table) {
  struct Case {
    const char* name;
    Json frame;
    std::optional<std::string> id;
    bool plain;
  };
  // One-byte characters, so length and byte count agree. The row using it differs from the first
  // one only in its text, which makes the size the sole reason for the flag being off.
  const std::string long_text(1025, 'x');
  const std::vector<Case> cases = {
      {"plain text", Json{{"t", "message"}, {"messageId", "m1"}, {"text", "hi"}, {"files", Json::array()}},
       "m1", true},
      {"empty text", Json{{"t", "message"}, {"messageId", "m1"}, {"text", ""}, {"files", Json::array()}},
       "m1", false},
      {"1,025 bytes",
       Json{{"t", "message"}, {"messageId", "m1"}, {"text", long_text}, {"files", Json::array()}}, "m1",
       false},
      {"with files", Json{{"t", "message"}, {"messageId", "m1"}, {"text", "hi"}, {"files", Json::array({1})}},
       "m1", false},
      {"sticker",
       Json{{"t", "message"}, {"messageId", "m1"}, {"text", "hi"}, {"files", Json::array()}, {"sticker", 1}},
       "m1", false},
      {"chunk", Json{{"t", "chunk"}, {"messageId", "m2"}}, "m2", false},
      {"receipt", Json{{"t", "delivered"}, {"messageId", "m3"}}, std::nullopt, false},
      {"not an object", Json("message"), std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto preview = message_preview(c.frame);
    EXPECT_EQ(preview ? std::optional<std::string>(preview->first) : std::nullopt, c.id);
    // No answer and an answer that is not plain both give false here; the id check above tells
    // them apart.
    EXPECT_EQ(preview && preview->second, c.plain);
  }
}

TEST(EnqueuePeerFrame, RefusedAt128) {
  SessionChannel session;
  // Frames 1 to 128 are accepted and the 129th is refused with an error; nothing is pushed out to
  // make room for it.
  for (int i = 0; i < 128; ++i) ASSERT_TRUE(enqueue_peer_frame(session, Json{{"t", "read"}}));
  auto refused = enqueue_peer_frame(session, Json{{"t", "read"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "发送队列已满");
  EXPECT_TRUE(session.send_queue.back().encrypt);
}

TEST(ClosePeerSession, MarkerOnEachOpenLinkUntilNoneRemains) {
  // Room for a single message, so one offer is enough to fill the link.
  auto [open_queue, open] = make_link_queue(1);
  auto [closed_queue, closed] = make_link_queue(1);
  closed_queue->close();
  SessionChannel session;
  session.links.emplace("lan", PeerLink{"l1", open, false, {}, {}});
  session.links.emplace("offline", PeerLink{"n1", closed, false, {}, {}});
  ASSERT_TRUE(enqueue_peer_frame(session, Json{{"t", "read"}}));
  open_queue->offer(LinkMessage{});  // full: the marker must wait
  // False means the close is unfinished and must be called again. Until then the session is marked
  // as closing and keeps its queued frame as well as the link that still needs its marker.
  EXPECT_FALSE(close_peer_session(session, "member"));
  EXPECT_TRUE(session.closing);
  EXPECT_EQ(session.links.size(), 1u) << "the closed link went at once";
  EXPECT_EQ(session.send_queue.size(), 1u);
  // Frees the only slot, so the next call can place the marker, drop the last link and empty the
  // send queue.
  open_queue->take();
  EXPECT_TRUE(close_peer_session(session, "member"));
  EXPECT_TRUE(session.links.empty());
  EXPECT_TRUE(session.send_queue.empty());
  // The marker outlives the session's link because the test holds the queue itself.
  auto marker = open_queue->take();
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->member_id, "member");
  EXPECT_EQ(marker->connection_id, "l1");
  EXPECT_EQ(marker->frame, Json("__morvel_local_route_reconnect_v1"));
}

// Both ends of one conversation, made from the same invitation. The order of the fields matters:
// members are initialised as declared, and the two sessions read the invitation and both ids.
struct KexPair {
  RoomInvite invite = decode_room_code(fakes::lasting_room_code(5), std::nullopt).value();
  std::string a = "member-aaaaaaaaaaaaaa";
  std::string b = "member-bbbbbbbbbbbbbb";
  SessionChannel at_a = make_session(a, b, invite).value();
  SessionChannel at_b = make_session(b, a, invite).value();
  ~KexPair() { wipe_room_invite(invite); }
  // Valid while the exchange that make_session queued is still at the front. It returns a copy,
  // which stays usable after the session has moved on.
  static Json kex_of(const SessionChannel& s) { return *s.send_queue.front().frame; }
};

TEST(AcceptPeerKex, Outcomes) {
  // The steps below share this pair and build on each other: each outcome depends on what at_a
  // accepted before, so they cannot be reordered.
  KexPair p;
  const Json b_kex = KexPair::kex_of(p.at_b);
  Json forged = b_kex;
  // Only this field is replaced; the rest of the exchange is genuine.
  forged["m"] = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  auto ignored = accept_peer_kex(p.at_a, p.invite, p.a, p.b, forged);
  ASSERT_TRUE(ignored);
  // A refused exchange is a successful call with the outcome `ignored`, not an error, so a bad
  // frame from a member does not count as a local failure.
  EXPECT_EQ(*ignored, KexOutcome::ignored);
  // The genuine exchange in the next step still needs the pending one to key the session.
  EXPECT_TRUE(p.at_a.pending_exchange) << "a refused exchange leaves the session untouched";

  auto keyed = accept_peer_kex(p.at_a, p.invite, p.a, p.b, b_kex);
  ASSERT_TRUE(keyed);
  EXPECT_EQ(*keyed, KexOutcome::keyed);
  ASSERT_TRUE(p.at_a.sending);

  auto duplicate = accept_peer_kex(p.at_a, p.invite, p.a, p.b, b_kex);
  ASSERT_TRUE(duplicate);
  // A repeated delivery of the accepted exchange is recognised and does not start another re-key.
  EXPECT_EQ(*duplicate, KexOutcome::duplicate);

  // The member starts over: this device answers with a new exchange of its own and keys with it.
  SessionChannel b_again = make_session(p.b, p.a, p.invite).value();
  auto answered = accept_peer_kex(p.at_a, p.invite, p.a, p.b, KexPair::kex_of(b_again));
  ASSERT_TRUE(answered);
  EXPECT_EQ(*answered, KexOutcome::answered);
  // Exactly one frame: the new exchange, with nothing of the replaced session left beside it.
  ASSERT_EQ(p.at_a.send_queue.size(), 1u);
  EXPECT_EQ((*p.at_a.send_queue.front().frame)["t"], "kex");

  auto old = accept_peer_kex(p.at_a, p.invite, p.a, p.b, b_kex);
  ASSERT_TRUE(old);
  // The same frame was a duplicate a moment ago. Now its session has been replaced, and treating
  // it as another fresh start would throw away the keys just agreed.
  EXPECT_EQ(*old, KexOutcome::ignored) << "an exchange this session replaced";
}

TEST(RekeyPeerSession, KeepsLinksAndRemembersTheReplacedKeys) {
  KexPair p;
  // The session must be keyed first, otherwise there would be no member key to remember.
  ASSERT_TRUE(accept_peer_kex(p.at_a, p.invite, p.a, p.b, KexPair::kex_of(p.at_b)));
  auto [queue, handle] = make_link_queue(8);
  p.at_a.links.emplace("lan", PeerLink{"l1", handle, false, {}, {}});
  p.at_a.member_stream = "stream-1";
  // Any value other than 1 will do; it makes the reset checked below visible.
  p.at_a.send_window = 4;
  // Copied before the call, because re-keying replaces the stream id and these values are compared
  // afterwards.
  const std::string old_stream = p.at_a.stream_id;
  const std::string member_key = p.at_a.member_ephemeral_key;
  ASSERT_TRUE(rekey_peer_session(p.at_a, p.a, p.b, p.invite));
  EXPECT_EQ(p.at_a.links.size(), 1u);
  EXPECT_NE(p.at_a.stream_id, old_stream);
  EXPECT_EQ(p.at_a.send_window, 1u);
  // No sending keys remain until the member's next exchange is accepted, although the link stays.
  EXPECT_FALSE(p.at_a.sending);
  // The replaced key and stream are kept so that late frames of the old session can be told from a
  // new start.
  EXPECT_EQ(p.at_a.remembered_member_keys, std::deque<std::string>{member_key});
  EXPECT_EQ(p.at_a.remembered_member_streams, std::deque<std::string>{"stream-1"});
}

TEST(RemoveWireItem, RemovesAndPersistsOrSaysWhy) {
  fakes::TemporaryDirectory directory;
  LocalRecords local(
      open_record_store((directory.path() / "chat.sqlite").string(), view(random_secret(32))).value(),
      random_secret(32));
  const std::string room = add_room(local, fakes::lasting_room_code(4), "me", "").value();
  Meta meta = local.rooms.at(room).meta;
  meta.extra["wireOutbox"] = Json{{"k1", Json{{"to", "x"}}}, {"k2", Json{{"to", "y"}}}};
  // The outbox is stored while `local` is still owned here; the next line moves it into the shared
  // records, which are then reached through their lock.
  ASSERT_TRUE(persist_room(local, room, std::move(meta)));
  SharedRecords records = share_local_records(std::move(local));
  ASSERT_TRUE(remove_wire_item(records, room, "k1"));
  {
    // The inner block releases this lock before the next removal, which works on the same shared
    // records.
    auto locked = records->lock(kRecordsBusy);
    ASSERT_TRUE(locked);
    EXPECT_EQ(compact((*locked)->rooms.at(room).meta.extra["wireOutbox"]), R"({"k2":{"to":"y"}})");
  }
  // An unknown room is an error, unlike an unknown key, which the next test expects to succeed.
  auto missing = remove_wire_item(records, "no-room", "k2");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "房间不存在");
}

// Several items come off in one write; keys the outbox does not hold write nothing, so they succeed even
// while the room cannot be written.
TEST(RemoveWireItem, SeveralInOneWriteAndNothingWrittenForAbsentKeys) {
  fakes::TemporaryDirectory directory;
  LocalRecords local(
      open_record_store((directory.path() / "chat.sqlite").string(), view(random_secret(32))).value(),
      random_secret(32));
  const std::string room = add_room(local, fakes::lasting_room_code(4), "me", "").value();
  Meta meta = local.rooms.at(room).meta;
  meta.extra["wireOutbox"] =
      Json{{"k1", Json{{"to", "x"}}}, {"k2", Json{{"to", "y"}}}, {"k3", Json{{"to", "z"}}}};
  ASSERT_TRUE(persist_room(local, room, std::move(meta)));
  SharedRecords records = share_local_records(std::move(local));
  // Reads the outbox from the store and checks that memory agrees, so each use below covers both.
  // The text is made before the opened copy is wiped. It uses EXPECT because ASSERT needs a
  // function returning void.
  const auto outbox = [&] {
    auto locked = records->lock(kRecordsBusy);
    EXPECT_TRUE(locked);
    auto stored = open_stored_room((*locked)->store, room);
    EXPECT_TRUE(stored && stored->has_value());
    const std::string written = compact((**stored)["extra"]["wireOutbox"]);
    wipe_json(**stored);
    EXPECT_EQ(compact((*locked)->rooms.at(room).meta.extra["wireOutbox"]), written) << "memory as stored";
    return written;
  };
  const auto refuse_room_writes = [&](bool refuse) {
    auto locked = records->lock(kRecordsBusy);
    ASSERT_TRUE(locked);
    // The qualified name is needed: unqualified it would mean this lambda, which has the same
    // name.
    ASSERT_TRUE(morvel::refuse_room_writes((*locked)->store.database(), refuse));
  };

  ASSERT_TRUE(remove_wire_items(records, room, {"k1", "k3", "absent"}));
  EXPECT_EQ(outbox(), R"({"k2":{"to":"y"}})");

  refuse_room_writes(true);
  // k1 went in the previous call and "absent" was never there. Success while writes are refused
  // shows that no write was tried.
  EXPECT_TRUE(remove_wire_items(records, room, {"k1", "absent"})) << "nothing to take off: no write";
  auto refused = remove_wire_items(records, room, {"k2"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kSaveFailed);
  EXPECT_EQ(outbox(), R"({"k2":{"to":"y"}})") << "a refused write leaves the room as it was";
  refuse_room_writes(false);
  // Succeeds only because the refused call left k2 in memory. Had it been dropped there, this call
  // would find nothing to remove and the stored room would keep it.
  ASSERT_TRUE(remove_wire_items(records, room, {"k2"}));
  EXPECT_EQ(outbox(), "{}");
}

}  // namespace
}  // namespace morvel
