// Inbound channel frames between two devices of one room, each with its own records: key exchange and
// profiles, strict numbering, the transport's own inner frames, identity proofs, and a member's faults
// resetting only that member's session.
#include "channel/inbound.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "channel/channel_frame.h"
#include "channel/peer_session.h"
#include "morvel/encoding.h"
#include "morvel/random.h"
#include "morvel/record_store.h"
#include "room_codes.h"
#include "rooms/settings.h"
#include "temporary_directory.h"

namespace morvel {
namespace {

using fakes::moded_room_code;

// One device's side of the room: its own record store, its own decoded invite and the room ids its
// changed callback was given. Tests read and edit the room's meta through with_meta and
// edit_extra, which take the records' lock themselves.
struct Device {
  // Declared first so that it is destroyed last, after this device has let go of the records whose
  // store lies inside it.
  fakes::TemporaryDirectory directory;
  SharedRecords records;
  std::string room;
  std::string id;
  RoomInvite invite;
  std::vector<std::string> changes;
  // Captures `this`, so a Device has to stay where it was built; Pair keeps both as members and
  // passes references.
  RoomChangedCallback changed = [this](std::string_view room_id) { changes.emplace_back(room_id); };
  ~Device() { wipe_room_invite(invite); }

  void open(const std::string& code) {
    LocalRecords local(
        open_record_store((directory.path() / "chat.sqlite").string(), view(random_secret(32))).value(),
        random_secret(32));
    auto added = add_room(local, code, "alias", "");
    ASSERT_TRUE(added) << added.error();
    room = *added;
    // Read before `local` is moved into the shared records. A failed add_room returns from open()
    // above with `id` still empty, which is what Pair's constructor looks for.
    id = local.rooms.at(room).meta.peer;
    records = share_local_records(std::move(local));
    auto decoded = decode_room_code(code, std::nullopt);
    ASSERT_TRUE(decoded) << decoded.error();
    invite = std::move(*decoded);
  }
  // Calls `f` with the room's meta while the lock is held, so `f` should not lock the records
  // again. The plain `auto` return type copies the result, so what a test keeps is not a reference
  // into the locked records.
  template <class F>
  auto with_meta(F f) {
    auto locked = records->lock(kRecordsBusy);
    return f((*locked)->rooms.at(room).meta);
  }
  void edit_extra(const std::function<void(Json&)>& edit) {
    auto locked = records->lock(kRecordsBusy);
    // The edit works on a copy that is then handed whole to persist_room, instead of writing into
    // the map directly.
    Meta meta = (*locked)->rooms.at(room).meta;
    if (!meta.extra.is_object()) meta.extra = Json::object();
    edit(meta.extra);
    ASSERT_TRUE(persist_room(**locked, room, std::move(meta)));
  }
};

struct Pair {
  Device a, b;
  FakeClock clock;
  TransportGates gates{[] { return true; }, [] { return true; }};
  SessionChannel at_a, at_b;  // a's session with b, b's session with a
  std::string route = "lan";

  explicit Pair(std::string_view mode = "lan") {
    const std::string code = moded_room_code(9, mode);
    a.open(code);
    b.open(code);
    // An ASSERT in open() returns from open() alone, not from this constructor, so a device
    // without an id is caught here, before a session is made with it.
    if (a.id.empty() || b.id.empty()) return;
    at_a = make_session(a.id, b.id, a.invite).value();
    at_b = make_session(b.id, a.id, b.invite).value();
  }
  // The arrival route is read from `route` at each call, so a test picks the route of the next
  // delivery by setting it. The connection id "c1" is the one the tests give their links.
  InboundContext context_of(Device& to, Device& from) {
    return InboundContext{to.records, to.changed, to.room, to.invite, to.id,
                          from.id,    route,      "c1",    gates,     clock};
  }
  bool auto_mode() const { return a.invite.mode == "auto"; }
  // The next queued frame of `from`'s session, as it goes on the wire.
  Json outgoing(Device& from, SessionChannel& session, Device& to) {
    // The queue must not be empty: front() has no check of its own. The frame leaves the queue
    // even if building it then fails.
    QueuedFrame queued = std::move(session.send_queue.front());
    session.send_queue.pop_front();
    auto built =
        prepare_outgoing_frame(session, queued, auto_mode(), view(from.invite.room_auth_key), from.id, to.id);
    EXPECT_TRUE(built) << (built ? "" : built.error());
    return built.value_or(Json());
  }
  Result<InboundOutcome> deliver(Device& to, SessionChannel& to_session, const Json& frame, Device& from) {
    return process_channel_frame(context_of(to, from), frame, to_session);
  }
  // Carries every queued frame both ways until neither side has any left.
  void exchange() {
    // The bound keeps two sides that answer each other without end from hanging the test; a round
    // that moves nothing ends it earlier. a's key exchange goes first, so b is keyed before its
    // own frames are sent to a.
    for (int round = 0; round < 8; ++round) {
      bool moved = false;
      while (!at_a.send_queue.empty()) {
        ASSERT_TRUE(deliver(b, at_b, outgoing(a, at_a, b), a));
        moved = true;
      }
      while (!at_b.send_queue.empty()) {
        ASSERT_TRUE(deliver(a, at_a, outgoing(b, at_b, a), b));
        moved = true;
      }
      if (!moved) return;
    }
  }
  // `inner` from a to b, encrypted as a's next frame.
  Json sealed_from_a(Json inner) {
    // a's queue has to be empty beforehand: outgoing() takes the front, which would otherwise be
    // an older frame than `inner`. Sealing also steps a's sending chain, whether or not the result
    // is ever delivered.
    EXPECT_TRUE(enqueue_peer_frame(at_a, std::move(inner)));
    return outgoing(a, at_a, b);
  }
};

Json identity_of(Device& at, const std::string& member) {
  return at.with_meta([&](Meta& meta) { return meta.members.at(member).value("identity", Json()); });
}

TEST(InboundFrames, KeyExchangeAndProfilesEstablishBothSides) {
  Pair p;
  p.exchange();
  EXPECT_TRUE(p.at_a.established);
  EXPECT_TRUE(p.at_b.established);
  EXPECT_EQ(p.at_a.send_window, 1u);
  EXPECT_TRUE(identity_of(p.a, p.b.id).is_object()) << "the proof was verified and recorded";
  EXPECT_TRUE(identity_of(p.b, p.a.id).is_object());
}

TEST(InboundFrames, AutoWindowOnlyInModeAuto) {
  Pair p("auto");
  p.exchange();
  EXPECT_TRUE(p.at_a.established);
  // make_session starts with a window of 1; completing the exchange in mode "auto" opens it to 4,
  // while the test above sees it stay at 1.
  EXPECT_EQ(p.at_a.send_window, 4u);
  EXPECT_EQ(p.at_b.send_window, 4u);
}

TEST(InboundFrames, SkippedNumberResetsTheSession) {
  Pair p;
  p.exchange();
  (void)p.sealed_from_a(Json{{"t", "read"}, {"messageId", "aaaaaaaaaaaa"}});
  const Json second = p.sealed_from_a(Json{{"t", "read"}, {"messageId", "aaaaaaaaaaaa"}});
  // The first frame stepped a's chain but was never delivered, so b is handed a number one past
  // the one it waits for.
  auto outcome = p.deliver(p.b, p.at_b, second, p.a);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(outcome->reset);
  EXPECT_TRUE(p.at_b.closing) << "outside mode auto a reset closes the session";
}

TEST(InboundFrames, OldAndRepeatedKeyExchanges) {
  Pair p;
  const Json first_kex = *p.at_a.send_queue.front().frame;
  p.exchange();
  auto repeated = p.deliver(p.b, p.at_b, first_kex, p.a);
  ASSERT_TRUE(repeated);
  EXPECT_FALSE(repeated->reset) << "a second copy of the current pub changes nothing";
  EXPECT_TRUE(p.at_b.established);
  // a starts over; b answers with its own new exchange, and the old pub is remembered as replaced.
  p.at_a = make_session(p.a.id, p.b.id, p.a.invite).value();
  // a's new pub differs from the one b holds, so b replaces its session and the old pub moves into
  // remembered_member_keys, where the late copy below is found.
  p.exchange();
  EXPECT_TRUE(p.at_b.established);
  auto old = p.deliver(p.b, p.at_b, first_kex, p.a);
  ASSERT_TRUE(old);
  EXPECT_FALSE(old->reset) << "a replaced pub is ignored";
  // A re-key would have left b without a sending chain until the next kex, so a chain still
  // present shows that the old pub started nothing.
  EXPECT_TRUE(p.at_b.sending);
}

TEST(InboundFrames, LocalCheckReplies) {
  const std::string nonce(32, 'n');
  struct Case {
    const char* name;
    // The route the reply comes in on, set as the context's route; `said` is the route the reply
    // itself names. In the rows below, "internet" in either one gives the error.
    std::string arrival;
    std::string said;
    const char* error;  // recorded in localCheck, or null
    bool acked;
    bool asked = true;  // whether the check expects a reply from the sender
  };
  for (const Case& c : std::vector<Case>{
           {"over lan", "lan", "lan", nullptr, true},
           {"arrived over the relay", "internet", "lan", kLocalCheckUsedInternet.data(), false},
           {"checked over the relay", "offline", "internet", kLocalCheckUsedInternet.data(), false},
           {"from a member never asked", "lan", "lan", nullptr, false, false}}) {
    SCOPED_TRACE(c.name);
    // A new pair for each row, so that no error or acknowledgement recorded by one row is seen by
    // the next.
    Pair p;
    p.exchange();
    p.b.edit_extra([&](Json& extra) {
      // An id other than a's turns a's reply into one that nobody asked for: it is then neither
      // counted nor recorded as an error.
      const std::string expected = c.asked ? p.a.id : "member-never-asked-01";
      extra["localCheck"] =
          Json{{"nonce", nonce}, {"expected", Json::array({expected})}, {"acked", Json::array()}};
    });
    // Set after exchange(), so the session is established over "lan" and just the reply arrives on
    // the row's route.
    p.route = c.arrival;
    auto outcome = p.deliver(p.b, p.at_b, p.sealed_from_a(local_check_reply_frame(nonce, c.said)), p.a);
    ASSERT_TRUE(outcome) << outcome.error();
    const Json check = p.b.with_meta([](Meta& meta) { return meta.extra["localCheck"]; });
    if (c.error) {
      EXPECT_EQ(check.value("error", ""), c.error);
    } else {
      EXPECT_FALSE(check.contains("error"));
    }
    EXPECT_EQ(check["acked"].size(), c.acked ? 1u : 0u);
  }
  Pair p;
  p.exchange();
  // `acked` is a number where a list belongs. That is b's own record being broken and no doing of
  // the sender, so the result is an error instead of a reset.
  p.b.edit_extra([&](Json& extra) {
    extra["localCheck"] = Json{{"nonce", nonce}, {"expected", Json::array({p.a.id})}, {"acked", 5}};
  });
  auto broken = p.deliver(p.b, p.at_b, p.sealed_from_a(local_check_reply_frame(nonce, "lan")), p.a);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "本地验证状态无效");
}

TEST(InboundFrames, LocalCheckIsAnsweredWithTheArrivalRoute) {
  Pair p;
  p.exchange();
  p.route = "offline";
  ASSERT_TRUE(p.deliver(p.b, p.at_b, p.sealed_from_a(local_check_frame(std::string(32, 'x'))), p.a));
  ASSERT_EQ(p.at_b.send_queue.size(), 1u);
  // The queued reply is still plain JSON, since encryption waits for prepare_outgoing_frame, so
  // its text can be compared directly.
  EXPECT_EQ(compact(*p.at_b.send_queue.front().frame),
            R"({"t":"local-check-reply","nonce":")" + std::string(32, 'x') + R"(","route":"offline"})");
}

// A member whose checks fill the send queue resets its own session; the room's routes stay (no error).
TEST(InboundFrames, ChecksThatFillTheSendQueueResetOnlyThatMember) {
  Pair p;
  p.exchange();
  auto [queue, handle] = make_link_queue(8);
  p.at_b.links.emplace("lan", PeerLink{"c1", handle, false, {}, {}});
  // Filled to exactly 128, so b's reply to the check would be the 129th frame, which enqueue_frame
  // refuses.
  while (p.at_b.send_queue.size() < kMaxSendQueue) {
    ASSERT_TRUE(enqueue_peer_frame(p.at_b, Json{{"t", "read"}, {"messageId", "aaaaaaaaaaaa"}}));
  }
  auto outcome = p.deliver(p.b, p.at_b, p.sealed_from_a(local_check_frame(std::string(32, 'x'))), p.a);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(outcome->reset);
  EXPECT_TRUE(p.at_b.closing) << "closed with reconnect markers outside mode auto";
  EXPECT_TRUE(p.at_b.send_queue.empty());
}

TEST(InboundFrames, NearbyOpenAtMostOncePerMinute) {
  Pair p;
  p.exchange();
  const auto revision = [&] {
    return p.b.with_meta([](Meta& meta) { return meta.extra.value("discoveryRevision", Json(0)); });
  };
  ASSERT_TRUE(p.deliver(p.b, p.at_b, p.sealed_from_a(nearby_open_frame()), p.a));
  EXPECT_EQ(revision(), 1);
  p.clock.advance(std::chrono::seconds(59));
  ASSERT_TRUE(p.deliver(p.b, p.at_b, p.sealed_from_a(nearby_open_frame()), p.a));
  EXPECT_EQ(revision(), 1) << "59 s after the previous one";
  // Now 61 s after the announcement that counted and 2 s after the one that did not; the revision
  // rises, so an ignored announcement does not start the minute again.
  p.clock.advance(std::chrono::seconds(2));
  ASSERT_TRUE(p.deliver(p.b, p.at_b, p.sealed_from_a(nearby_open_frame()), p.a));
  EXPECT_EQ(revision(), 2) << "61 s after it";
}

TEST(InboundFrames, ForgedIdentityProofResets) {
  Pair p;
  // Only the key exchanges, so that b's profile is not yet carried.
  ASSERT_TRUE(p.deliver(p.b, p.at_b, p.outgoing(p.a, p.at_a, p.b), p.a));
  // b's kex keys a, which then queues its own profile; that is why the profile is at the front of
  // a's queue below.
  ASSERT_TRUE(p.deliver(p.a, p.at_a, p.outgoing(p.b, p.at_b, p.a), p.b));
  // a's queued profile, its proof signed over another transcript.
  Json profile = *p.at_a.send_queue.front().frame;
  // Taken off so that sealed_from_a sends the altered copy and not this one.
  p.at_a.send_queue.pop_front();
  Json forged = profile;
  forged["identityProof"]["signature"] = encode_base64url(random_bytes(64));
  auto outcome = p.deliver(p.b, p.at_b, p.sealed_from_a(forged), p.a);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(outcome->reset);
  EXPECT_FALSE(p.at_b.established);
}

TEST(InboundFrames, ProoflessProfileAfterAVerifiedOneResetsAndKeepsTheIdentity) {
  Pair p;
  p.exchange();
  const Json recorded = identity_of(p.b, p.a.id);
  ASSERT_TRUE(recorded.is_object());
  // Queues the profile that a would really send, so that the missing proof is the one difference
  // from a good profile.
  ASSERT_TRUE(send_own_profile(p.a.records, p.a.room, p.a.id, p.b.id, p.a.invite, p.at_a, p.clock));
  Json profile = *p.at_a.send_queue.back().frame;
  p.at_a.send_queue.pop_back();
  profile.erase("identityProof");
  auto outcome = p.deliver(p.b, p.at_b, p.sealed_from_a(profile), p.a);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(outcome->reset);
  EXPECT_TRUE(json_equal(identity_of(p.b, p.a.id), recorded));
}

TEST(InboundFrames, MembersFaultResetsTheSessionLocalFaultIsReturned) {
  Pair p("auto");
  p.exchange();
  auto [queue, handle] = make_link_queue(8);
  // The link is there to show what survives: rekey_session carries links over, whereas the chains
  // are gone until a new exchange completes.
  p.at_b.links.emplace("lan", PeerLink{"c1", handle, false, {}, {}});
  // A message whose id breaks the rules: the member's fault.
  auto outcome = p.deliver(
      p.b, p.at_b,
      p.sealed_from_a(Json{{"t", "message"}, {"messageId", "!"}, {"text", "x"}, {"files", Json::array()}}),
      p.a);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(outcome->reset);
  EXPECT_EQ(p.at_b.links.size(), 1u) << "in mode auto the re-key keeps the links";
  EXPECT_FALSE(p.at_b.sending);
  // The room gone: a local fault, which the transport answers by restarting.
  {
    auto locked = p.b.records->lock(kRecordsBusy);
    (*locked)->rooms.erase(p.b.room);
  }
  // A new pair, since b's session in `p` has just lost its chains and could not open another
  // frame.
  Pair q;
  q.exchange();
  {
    // Held in its own block, so the lock is released before deliver() works on the same records.
    auto locked = q.b.records->lock(kRecordsBusy);
    (*locked)->rooms.erase(q.b.room);
  }
  auto local =
      q.deliver(q.b, q.at_b, q.sealed_from_a(Json{{"t", "read"}, {"messageId", "aaaaaaaaaaaa"}}), q.a);
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error(), "房间不存在");
}

// A member's live payloads that the room takes change what the front end shows (the member's nickname, the
// room's name, a message): each says so through the room-changed callback on an established session too,
// where no snapshot of the links follows. The transport's own frames do not.
TEST(InboundFrames, PayloadsTheRoomTookSignalTheRoomChanged) {
  Pair p;
  p.exchange();
  ASSERT_TRUE(p.at_b.established);
  // `frame` builds the payload when its row runs, `applied` asks whether b's records now show it,
  // and `signals` says whether b's callback should have been called. The rows share one pair and
  // run in order.
  struct Case {
    const char* what;
    std::function<Json()> frame;
    std::function<bool()> applied;
    bool signals;
  };
  const auto member_alias = [&] {
    return p.b.with_meta([&](Meta& meta) { return meta.members.at(p.a.id).value("alias", std::string()); });
  };
  const Case cases[] = {
      {"a new nickname",
       [&] {
         {
           auto locked = p.a.records->lock(kRecordsBusy);
           EXPECT_TRUE(update_profile(**locked, p.a.room, "新昵称", Json(""), p.clock));
         }
         EXPECT_TRUE(send_own_profile(p.a.records, p.a.room, p.a.id, p.b.id, p.a.invite, p.at_a, p.clock));
         Json profile = *p.at_a.send_queue.back().frame;
         // sealed_from_a queues the profile again, so the copy queued here must go or it would be
         // sent first.
         p.at_a.send_queue.pop_back();
         return profile;
       },
       [&] { return member_alias() == "新昵称"; }, true},
      {"the room's new name",
       [&] {
         return Json{{"t", "room-name"}, {"value", Json{{"name", "周末"}, {"counter", 1}, {"author", p.a.id}}}};
       },
       [&] { return p.b.with_meta([](Meta& meta) { return meta.name == "周末"; }); }, true},
      {"a message",
       [&] {
         return Json{{"t", "message"},   {"messageId", "m0000000000000001"}, {"text", "周末见"},
                     {"files", Json::array()}, {"sentAt", 1'700'000'000'000}};
       },
       [&] {
         auto locked = p.b.records->lock(kRecordsBusy);
         const auto pending = (*locked)->pending_messages.find(p.b.room);
         return pending != (*locked)->pending_messages.end() && pending->second.contains("m0000000000000001");
       },
       true},
      {"a nearby announcement", [&] { return nearby_open_frame(); },
       [&] { return p.b.with_meta([](Meta& meta) { return meta.extra.value("discoveryRevision", Json(0)) == 1; }); },
       false},
  };
  for (const Case& c : cases) {
    // The exchange and earlier rows may have signalled already; from here the list holds this
    // row's calls alone.
    p.b.changes.clear();
    auto outcome = p.deliver(p.b, p.at_b, p.sealed_from_a(c.frame()), p.a);
    ASSERT_TRUE(outcome) << c.what << ": " << outcome.error();
    EXPECT_FALSE(outcome->reset) << c.what;
    EXPECT_TRUE(c.applied()) << c.what;
    // Comparing whole lists also fails on a second signal for the same payload, not just on a
    // missing one.
    EXPECT_EQ(p.b.changes, c.signals ? std::vector<std::string>{p.b.room} : std::vector<std::string>{}) << c.what;
  }
}

// ---- the receiving half of mode "auto" ----

// A link queue the test reads from, put into `session` on "lan".
std::shared_ptr<BoundedQueue<LinkMessage>> add_lan_link(SessionChannel& session) {
  auto [queue, handle] = make_link_queue(16);
  session.links.insert_or_assign("lan", PeerLink{"c1", handle, false, {}, {}});
  return queue;
}

std::size_t acks_in(BoundedQueue<LinkMessage>& queue) {
  std::size_t count = 0;
  // Empties the queue, other messages included, so a later call counts just what was sent since
  // this one.
  while (auto message = queue.take()) {
    if (message->frame.is_object() && message->frame["auto"].value("kind", "") == "ack") ++count;
  }
  return count;
}

TEST(AutoReceive, DuplicateOnlyResendsTheAcknowledgement) {
  Pair p("auto");
  p.exchange();
  auto to_a = add_lan_link(p.at_b);
  const Json frame = p.sealed_from_a(Json{{"t", "read"}, {"messageId", "aaaaaaaaaaaa"}});
  auto first = p.deliver(p.b, p.at_b, frame, p.a);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(acks_in(*to_a), 1u);
  // Decrypting a frame moves this number, so its staying put shows that the second copy was not
  // opened.
  const std::uint64_t last = p.at_b.receiving->last;
  auto second = p.deliver(p.b, p.at_b, frame, p.a);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->reset) << "not decrypted again, so no reset";
  EXPECT_EQ(acks_in(*to_a), 1u);
  EXPECT_EQ(p.at_b.receiving->last, last);
  // Another frame that carries the number already seen is no duplicate: neither taken nor acknowledged.
  const Json other_packet =
      p.sealed_from_a(Json{{"t", "read"}, {"messageId", "bbbbbbbbbbbb"}})["auto"]["packet"];
  // Wrapped with the real key, so its MAC holds; what differs from the first frame is the packet
  // under the same number.
  auto same_number = auto_data_frame(view(p.a.invite.room_auth_key), p.a.id, p.b.id,
                                     frame["auto"]["stream"].get<std::string>(),
                                     frame["auto"]["seq"].get<std::uint64_t>(), other_packet);
  ASSERT_TRUE(same_number) << same_number.error();
  auto third = p.deliver(p.b, p.at_b, *same_number, p.a);
  ASSERT_TRUE(third) << third.error();
  EXPECT_FALSE(third->reset);
  EXPECT_EQ(acks_in(*to_a), 0u) << "not acknowledged as a duplicate";
  EXPECT_EQ(p.at_b.receiving->last, last);
}

// An outer frame whose MAC does not hold for this room, this sender and this receiver is dropped before
// anything else looks at it: no acknowledgement, no buffering, no decryption and no reset.
TEST(AutoReceive, OuterFrameWhoseMacFailsIsDropped) {
  struct Case {
    const char* name;
    std::function<Json(const Json& frame, const Json& next_packet, const Pair& p)> forge;
  };
  // Wraps the same stream, number and packet again for the given key and ids. The MAC is right for
  // those, but not for what b checks against.
  const auto rewrapped = [](ByteView key, std::string_view from, std::string_view to, const Json& frame) {
    return auto_data_frame(key, from, to, frame["auto"]["stream"].get<std::string>(),
                           frame["auto"]["seq"].get<std::uint64_t>(), frame["auto"]["packet"])
        .value();
  };
  const std::vector<Case> cases = {
      {"mac of other bytes",
       [](const Json& frame, const Json&, const Pair&) {
         Json forged = frame;
         forged["mac"] = encode_base64url(random_bytes(32));
         return forged;
       }},
      {"packet replaced under the mac",
       [](const Json& frame, const Json& next_packet, const Pair&) {
         Json forged = frame;
         forged["auto"]["packet"] = next_packet;
         return forged;
       }},
      {"number changed under the mac",
       [](const Json& frame, const Json&, const Pair&) {
         Json forged = frame;
         // One ahead is a number b would buffer, which is why the test also looks at out_of_order.
         forged["auto"]["seq"] = frame["auto"]["seq"].get<std::uint64_t>() + 1;
         return forged;
       }},
      {"wrapped for another receiver",
       [&](const Json& frame, const Json&, const Pair& p) {
         return rewrapped(view(p.a.invite.room_auth_key), p.a.id, "member-not-this-one1", frame);
       }},
      {"wrapped under another key",
       [&](const Json& frame, const Json&, const Pair& p) {
         return rewrapped(view(random_secret(32)), p.a.id, p.b.id, frame);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p("auto");
    p.exchange();
    auto to_a = add_lan_link(p.at_b);
    const Json frame = p.sealed_from_a(Json{{"t", "read"}, {"messageId", "aaaaaaaaaaaa"}});
    // Sealed before any delivery, which moves a's numbers on but not b's: b still waits for
    // `frame`.
    const Json next_packet =
        p.sealed_from_a(Json{{"t", "read"}, {"messageId", "bbbbbbbbbbbb"}})["auto"]["packet"];
    const std::uint64_t expected = p.at_b.next_expected;
    const std::uint64_t last = p.at_b.receiving->last;
    auto outcome = p.deliver(p.b, p.at_b, c.forge(frame, next_packet, p), p.a);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_FALSE(outcome->reset);
    EXPECT_EQ(acks_in(*to_a), 0u);
    EXPECT_EQ(p.at_b.next_expected, expected);
    EXPECT_EQ(p.at_b.receiving->last, last);
    EXPECT_TRUE(p.at_b.out_of_order.empty());
    // The genuine frame is taken afterwards as if nothing had come before it.
    auto genuine = p.deliver(p.b, p.at_b, frame, p.a);
    ASSERT_TRUE(genuine) << genuine.error();
    EXPECT_FALSE(genuine->reset);
    EXPECT_EQ(acks_in(*to_a), 1u);
    EXPECT_EQ(p.at_b.next_expected, expected + 1);
  }
}

TEST(AutoReceive, FrameAheadIsBufferedUntilTheGapCloses) {
  Pair p("auto");
  p.exchange();
  auto to_a = add_lan_link(p.at_b);
  const Json next = p.sealed_from_a(Json{{"t", "read"}, {"messageId", "aaaaaaaaaaaa"}});
  const Json after = p.sealed_from_a(Json{{"t", "read"}, {"messageId", "bbbbbbbbbbbb"}});
  const std::uint64_t expected = p.at_b.next_expected;
  auto buffered = p.deliver(p.b, p.at_b, after, p.a);
  ASSERT_TRUE(buffered);
  EXPECT_EQ(acks_in(*to_a), 0u);
  ASSERT_EQ(p.at_b.out_of_order.size(), 1u);
  EXPECT_EQ(p.at_b.out_of_order.begin()->first, expected + 1);
  ASSERT_TRUE(p.deliver(p.b, p.at_b, next, p.a));
  EXPECT_EQ(p.at_b.next_expected, expected + 1);
  // Closing the gap leaves the buffered frame where it is, so the test takes it out and delivers
  // it itself. It is copied before clear(), which wipes it.
  const Json replay = *p.at_b.out_of_order.begin()->second.frame;
  p.at_b.out_of_order.clear();
  auto replayed = p.deliver(p.b, p.at_b, replay, p.a);
  ASSERT_TRUE(replayed);
  EXPECT_FALSE(replayed->reset);
  EXPECT_EQ(p.at_b.next_expected, expected + 2);
  EXPECT_EQ(acks_in(*to_a), 2u);
  // At most 3 frames ahead are kept: the 4th ahead is dropped (its sender sends it again), the 3rd kept.
  std::vector<Json> ahead;
  // If `expected` was 3, b now waits for 5 and these carry 5 to 9. ahead[4] is 9, four past the
  // awaited number, and is dropped; ahead[3] is 8, three past it, and is kept.
  for (const char* id : {"cccccccccccc", "dddddddddddd", "eeeeeeeeeeee", "ffffffffffff", "gggggggggggg"}) {
    ahead.push_back(p.sealed_from_a(Json{{"t", "read"}, {"messageId", id}}));
  }
  ASSERT_TRUE(p.deliver(p.b, p.at_b, ahead[4], p.a));
  EXPECT_TRUE(p.at_b.out_of_order.empty()) << "4 ahead";
  ASSERT_TRUE(p.deliver(p.b, p.at_b, ahead[3], p.a));
  ASSERT_EQ(p.at_b.out_of_order.size(), 1u) << "3 ahead";
  EXPECT_EQ(p.at_b.out_of_order.begin()->first, expected + 2 + 3);
  EXPECT_EQ(acks_in(*to_a), 0u);
}

TEST(AutoReceive, NewStreamWithoutKeyExchangeIsDropped) {
  Pair p("auto");
  p.exchange();
  auto to_a = add_lan_link(p.at_b);
  // The MAC is made with the room's key and holds, so it is the unknown stream id that gets this
  // frame dropped: the packet is no key exchange that could start a stream.
  auto stray =
      auto_data_frame(view(p.a.invite.room_auth_key), p.a.id, p.b.id, random_token(16), 1,
                      Json{{"t", "enc"}, {"v", 1}, {"s", 1}, {"iv", "x"}, {"ct", "x"}, {"tag", "x"}});
  ASSERT_TRUE(stray);
  auto outcome = p.deliver(p.b, p.at_b, *stray, p.a);
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->reset);
  EXPECT_EQ(acks_in(*to_a), 0u);
  EXPECT_TRUE(p.at_b.established);
}

TEST(AutoReceive, AcknowledgementOnItsOwnRouteRemovesTheFrameAndGivesASample) {
  Pair p("auto");
  p.exchange();
  auto to_b = add_lan_link(p.at_a);
  auto to_a = add_lan_link(p.at_b);
  ASSERT_TRUE(enqueue_peer_frame(p.at_a, Json{{"t", "read"}, {"messageId", "aaaaaaaaaaaa"}}));
  // Done by hand instead of with outgoing(), because in_flight_frame needs the queued entry after
  // the frame is built. Building wipes its JSON but leaves its message id and wire key.
  QueuedFrame queued = std::move(p.at_a.send_queue.front());
  p.at_a.send_queue.pop_front();
  auto sent = prepare_outgoing_frame(p.at_a, queued, true, view(p.a.invite.room_auth_key), p.a.id, p.b.id);
  ASSERT_TRUE(sent);
  InFlightFrame flight = in_flight_frame(queued, *sent);
  // in_flight_frame leaves these three empty; they record the transmission that the
  // acknowledgement is matched with and timed from.
  flight.route = "lan";
  flight.connection_id = "c1";
  flight.last_sent = p.clock.monotonic();
  p.at_a.in_flight.push_back(std::move(flight));
  ASSERT_TRUE(p.deliver(p.b, p.at_b, *sent, p.a));
  auto ack = to_a->take();
  ASSERT_TRUE(ack);
  p.clock.advance(std::chrono::milliseconds(120));
  Json forged_ack = ack->frame;
  forged_ack["mac"] = encode_base64url(random_bytes(32));
  ASSERT_TRUE(p.deliver(p.a, p.at_a, forged_ack, p.b));
  EXPECT_EQ(p.at_a.in_flight.size(), 1u) << "an acknowledgement whose MAC fails is ignored";
  // b made the acknowledgement for arrival on "lan", so bringing it in on "internet" makes the two
  // disagree.
  p.route = "internet";
  ASSERT_TRUE(p.deliver(p.a, p.at_a, ack->frame, p.b));
  EXPECT_EQ(p.at_a.in_flight.size(), 1u) << "an acknowledgement naming another route is ignored";
  p.route = "lan";
  ASSERT_TRUE(p.deliver(p.a, p.at_a, ack->frame, p.b));
  EXPECT_TRUE(p.at_a.in_flight.empty());
  EXPECT_EQ(p.at_a.links.at("lan").rtt.samples, 1u);
  EXPECT_EQ(p.at_a.links.at("lan").rtt.smoothed, std::chrono::milliseconds(120));
  (void)to_b;
}

// A frame sent on "internet" and re-routed on "lan": the acknowledgement of the copy, on "lan", removes it
// and gives no sample; the first transmission's own acknowledgement still arriving on "internet" gives the
// sample there, but only less than 3 s after that transmission.
TEST(AutoReceive, ReroutedFrameSamplesItsFirstRouteOnlyWithinThreeSeconds) {
  // Just inside the limit and exactly on it: 2,900 ms gives a sample, 3,000 ms gives none.
  for (const auto late : {std::chrono::milliseconds(2'900), std::chrono::milliseconds(3'000)}) {
    Pair p("auto");
    p.exchange();
    const auto link_on = [](SessionChannel& session, std::string_view route) {
      auto [queue, handle] = make_link_queue(16);
      session.links.insert_or_assign(std::string(route), PeerLink{"c1", handle, false, {}, {}});
      return queue;
    };
    link_on(p.at_a, "internet");
    link_on(p.at_a, "lan");
    auto b_internet = link_on(p.at_b, "internet");
    auto b_lan = link_on(p.at_b, "lan");
    ASSERT_TRUE(enqueue_peer_frame(p.at_a, Json{{"t", "read"}, {"messageId", "aaaaaaaaaaaa"}}));
    QueuedFrame queued = std::move(p.at_a.send_queue.front());
    p.at_a.send_queue.pop_front();
    auto sent = prepare_outgoing_frame(p.at_a, queued, true, view(p.a.invite.room_auth_key), p.a.id, p.b.id);
    ASSERT_TRUE(sent);
    InFlightFrame flight = in_flight_frame(queued, *sent);
    flight.route = "internet";
    flight.connection_id = "c1";
    flight.last_sent = p.clock.monotonic();
    // `route` still names the first transmission's route; this flag alone says that a copy went
    // out elsewhere.
    flight.rerouted = true;
    p.at_a.in_flight.push_back(std::move(flight));

    p.route = "lan";
    ASSERT_TRUE(p.deliver(p.b, p.at_b, *sent, p.a));
    auto copy_ack = b_lan->take();
    ASSERT_TRUE(copy_ack);
    p.clock.advance(std::chrono::milliseconds(100));
    ASSERT_TRUE(p.deliver(p.a, p.at_a, copy_ack->frame, p.b));
    EXPECT_TRUE(p.at_a.in_flight.empty());
    EXPECT_EQ(p.at_a.links.at("lan").rtt.samples, 0u) << "no sample for the copy";
    // The first transmission is remembered here, since the in-flight entry that held its time is
    // gone.
    EXPECT_EQ(p.at_a.links.at("internet").recent.size(), 1u);

    p.route = "internet";
    ASSERT_TRUE(p.deliver(p.b, p.at_b, *sent, p.a)) << "a duplicate, acknowledged again";
    auto own_ack = b_internet->take();
    ASSERT_TRUE(own_ack);
    // 100 ms have passed already, so the second acknowledgement arrives exactly `late` after
    // last_sent.
    p.clock.advance(late - std::chrono::milliseconds(100));
    ASSERT_TRUE(p.deliver(p.a, p.at_a, own_ack->frame, p.b));
    EXPECT_EQ(p.at_a.links.at("internet").rtt.samples, late < std::chrono::seconds(3) ? 1u : 0u)
        << late.count();
  }
}

}  // namespace
}  // namespace morvel
