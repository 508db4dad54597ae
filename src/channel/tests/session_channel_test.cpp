/*
 * Checks member-to-member sessions from key exchange to refusal. Two sessions are made from one
 * room invite, each is keyed with the kex frame the other queued, and from then on what one seals
 * the other opens. Most tests start from that keyed pair and push one rule to its edge: frame
 * numbering, tampering, counter exhaustion, auto wrapping or rekeying. The sessions are stateful,
 * because every accepted frame moves a chain on, so the order of calls inside a test matters. The
 * remaining tests cover bounded queues, wiped JSON values, profile and local-check frames, and the
 * reconnect marker.
 */
#include "channel/session_channel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "channel/channel_frame.h"
#include "morvel/auto_wire.h"
#include "morvel/crypto.h"
#include "morvel/encoding.h"
#include "morvel/identity.h"
#include "morvel/invite.h"
#include "room_codes.h"
#include "test_support.h"

namespace morvel {
namespace {

// Two members of one room, each with a keyed session to the other.
struct Pair {
  // Filled by make_pair or by the test itself and wiped by the destructor, so a view of its
  // room_auth_key must be taken after it is filled and must not outlive the Pair.
  RoomInvite invite;
  std::string first_id;
  std::string second_id;
  SessionChannel first;   // first_id's session with second_id
  SessionChannel second;  // second_id's session with first_id
  ~Pair() { wipe_room_invite(invite); }
};

// The kex frame a fresh session queued.
Json queued_kex(const SessionChannel& session) {
  // EXPECT is used because the fatal ASSERT macros compile only in functions returning void. The
  // session must still hold its kex; it is unencrypted, since no chain exists before the exchange.
  // The result is a copy, so the queue may be cleared afterwards.
  EXPECT_EQ(session.send_queue.size(), 1u);
  EXPECT_FALSE(session.send_queue.front().encrypt);
  return *session.send_queue.front().frame;
}

// Expects the invite and both ids to be set already. Each side is keyed with the other's kex,
// handed over directly and not through a link.
void key_pair(Pair& pair) {
  auto first = make_session(pair.first_id, pair.second_id, pair.invite);
  auto second = make_session(pair.second_id, pair.first_id, pair.invite);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  // Both kex frames are read before either session is keyed, because keying uses up the pending
  // exchange.
  const Json first_kex = queued_kex(*first);
  const Json second_kex = queued_kex(*second);
  ASSERT_TRUE(key_session(*first, pair.invite, second_kex));
  ASSERT_TRUE(key_session(*second, pair.invite, first_kex));
  pair.first = std::move(*first);
  pair.second = std::move(*second);
  // The kex frames have already been delivered by hand, so the tests start with empty queues.
  pair.first.send_queue.clear();
  pair.second.send_queue.clear();
}

void make_pair(Pair& pair, std::string first_id, std::string second_id) {
  // The invite and ids come before key_pair, which reads all three.
  pair.invite = decode_room_code(fakes::lasting_room_code(7), std::nullopt).value();
  pair.first_id = std::move(first_id);
  pair.second_id = std::move(second_id);
  key_pair(pair);
}

// Leaves `encrypt` at its default, so the frame is sealed when it is prepared, unlike a kex.
QueuedFrame text_frame(std::string text) {
  QueuedFrame frame;
  Json inner = Json::object();
  inner["t"] = "message";
  inner["text"] = std::move(text);
  frame.frame = std::move(inner);
  return frame;
}

// Seals `text` from `from` and opens it in `to`; answers the inner frame's text.
std::string send(Pair& pair, SessionChannel& from, SessionChannel& to, const std::string& from_id,
                 const std::string& to_id, const std::string& text) {
  QueuedFrame frame = text_frame(text);
  // With `false` for auto mode the wire frame is the bare enc frame, which open_member_frame takes
  // without unwrapping. The ids must name the direction `from` sends in.
  auto wire = prepare_outgoing_frame(from, frame, false, view(pair.invite.room_auth_key), from_id, to_id);
  EXPECT_TRUE(wire);
  // A failure answers an empty string, so the caller's comparison with its non-empty text fails as
  // well.
  if (!wire) return {};
  EXPECT_TRUE((*frame.frame).is_null());  // the plaintext is gone from the queue entry
  auto inner = open_member_frame(to, *wire);
  EXPECT_TRUE(inner);
  if (!inner) return {};
  return inner->value("text", std::string());
}

TEST(SessionChannel, BothOrdersKeyUpAndExchangeThreeFramesEachWay) {
  // Running the ids both ways round covers a first member whose id sorts before the other's and
  // one whose id sorts after it.
  for (auto [first_id, second_id] : {std::pair{"aaaa-member-0001", "zzzz-member-0002"},
                                     std::pair{"zzzz-member-0002", "aaaa-member-0001"}}) {
    SCOPED_TRACE(first_id);
    Pair pair;
    make_pair(pair, first_id, second_id);
    ASSERT_TRUE(pair.first.sending && pair.first.receiving && pair.second.sending && pair.second.receiving);
    EXPECT_FALSE(pair.first.pending_exchange);
    // One member's sending chain is the other's receiving chain, while the two directions have
    // different keys. If both sides picked the same chain for sending, line-up would fail here
    // before any frame is sent.
    EXPECT_EQ(pair.first.sending->chain_key, pair.second.receiving->chain_key);
    EXPECT_EQ(pair.first.receiving->chain_key, pair.second.sending->chain_key);
    EXPECT_NE(pair.first.sending->chain_key, pair.first.receiving->chain_key);
    EXPECT_EQ(pair.first.sending->sender, pair.first_id);
    EXPECT_EQ(pair.first.receiving->sender, pair.second_id);
    EXPECT_EQ(pair.first.member_ephemeral_key, pair.second.own_ephemeral_key);
    for (int n = 1; n <= 3; ++n) {
      EXPECT_EQ(send(pair, pair.first, pair.second, pair.first_id, pair.second_id,
                     "to second " + std::to_string(n)),
                "to second " + std::to_string(n));
      EXPECT_EQ(
          send(pair, pair.second, pair.first, pair.second_id, pair.first_id, "to first " + std::to_string(n)),
          "to first " + std::to_string(n));
    }
    // Each direction counts its own frames: six were exchanged in all, yet both counters stand at
    // 3.
    EXPECT_EQ(pair.first.sending->last, 3u);
    EXPECT_EQ(pair.first.receiving->last, 3u);
  }
}

// Seals three consecutive frames from the first member ahead of each test, while the second member
// has received none. Each test then chooses which frame to present, and in what order or damaged
// form.
class SealedFrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    make_pair(pair_, "aaaa-member-0001", "zzzz-member-0002");
    // Sealing advances a chain, so a copy is used. The pair's own sending chain stays at its
    // start, and tests that seal a frame themselves still produce s = 1, the number the receiver
    // expects.
    ChainDirection sender = copy(*pair_.first.sending);
    for (int n = 0; n < 3; ++n) {
      Json inner = Json::object();
      inner["t"] = "message";
      inner["n"] = n;
      frames_.push_back(seal_enc_frame(sender, inner).value());
    }
  }
  // Duplicates the key bytes, both ids and the counter, so advancing the copy leaves the original
  // in place.
  static ChainDirection copy(const ChainDirection& chain) {
    return ChainDirection{secret_bytes(view(chain.chain_key)), chain.sender, chain.receiver, chain.last};
  }
  // The receiving chain persists between calls within a test, so an accepted frame changes what
  // the next call will take.
  std::expected<Json, EncRefusal> open(const Json& frame) { return open_member_frame(pair_.second, frame); }

  Pair pair_;
  std::vector<Json> frames_;  // s = 1, 2, 3
};

// The receiver takes exactly last + 1. With last at 0, s = 2 is refused without advancing, so s =
// 1 still opens; s = 1 again is then a repeat, and s = 2 has become the next number.
TEST_F(SealedFrameTest, OnlyTheNextNumberIsTaken) {
  auto two_ahead = open(frames_[1]);
  ASSERT_FALSE(two_ahead);
  EXPECT_EQ(two_ahead.error(), EncRefusal::out_of_order);
  ASSERT_TRUE(open(frames_[0]));
  auto same_again = open(frames_[0]);
  ASSERT_FALSE(same_again);
  EXPECT_EQ(same_again.error(), EncRefusal::out_of_order);
  ASSERT_TRUE(open(frames_[1]));
  EXPECT_EQ(pair_.second.receiving->last, 2u);
}

TEST_F(SealedFrameTest, TamperedFramesAreRefusedAndLeaveTheChain) {
  // Flips the lowest bit of one decoded byte and encodes again. The field keeps its length and
  // remains valid base64url, so the refusal has to come from authentication and not from parsing.
  auto flipped = [](const Json& frame, const char* key, std::size_t byte) {
    Bytes data = decode_base64url_strict(frame[key].get<std::string>()).value();
    data.at(byte) ^= 0x01;
    Json out = frame;
    out[key] = encode_base64url(data);
    return out;
  };
  const Json& good = frames_[0];
  Json long_iv = good;
  long_iv["iv"] = encode_base64url(Bytes(16, 1));
  struct Case {
    const char* name;
    Json frame;
    EncRefusal refusal;
  };
  // Byte 15 is the last of the 16-byte tag and byte 11 the last of the 12-byte iv. The remaining
  // cases break the frame's form and must be reported as malformed, not as failed authentication.
  const std::vector<Case> cases = {
      {"bit in ct", flipped(good, "ct", 0), EncRefusal::not_authentic},
      {"bit in tag", flipped(good, "tag", 15), EncRefusal::not_authentic},
      {"bit in iv", flipped(good, "iv", 11), EncRefusal::not_authentic},
      {"16-byte iv", long_iv, EncRefusal::malformed},
      {"v 2", with(good, "v", 2), EncRefusal::malformed},
      {"s a text", with(good, "s", "1"), EncRefusal::malformed},
      {"s negative", with(good, "s", -1), EncRefusal::malformed},
      {"ct not base64url", with(good, "ct", "***"), EncRefusal::malformed},
  };
  // Every case runs against the same session, so a refusal that moved the key or counter would
  // spoil the cases after it and the good frame opened at the end.
  const SecretBytes before = pair_.second.receiving->chain_key;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = open(c.frame);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), c.refusal);
    EXPECT_EQ(pair_.second.receiving->chain_key, before);
    EXPECT_EQ(pair_.second.receiving->last, 0u);
  }
  EXPECT_TRUE(open(good));
}

TEST_F(SealedFrameTest, SwappedMemberIdsInTheAssociatedDataAreRefused) {
  ChainDirection swapped = copy(*pair_.first.sending);
  // The key and the number stay right, so the ids bound into the associated data are the sole
  // difference from a frame that would open.
  std::swap(swapped.sender, swapped.receiver);
  Json inner = Json::object();
  inner["t"] = "message";
  Json frame = seal_enc_frame(swapped, inner).value();
  auto opened = open(frame);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), EncRefusal::not_authentic);
}

TEST_F(SealedFrameTest, PlaintextThatIsNotAnObjectIsRefused) {
  // Sealed by hand: a valid frame whose plaintext is a JSON array.
  const ChainDirection& chain = *pair_.first.sending;
  SecretBytes key = chain_message_key(view(chain.chain_key));
  // Twelve bytes is the iv length the receiver accepts; the value itself does not matter here.
  const Bytes iv(12, 9);
  // The 1 must match the frame's `s` below. Otherwise authentication would fail first and the
  // check on the decrypted value would never be reached.
  const std::string aad = enc_associated_data(chain.sender, chain.receiver, 1);
  const GcmSealed sealed =
      record_cipher(view(key))->seal(iv, as_bytes(aad), as_bytes(std::string_view("[1]")));
  Json frame = Json::object();
  frame["t"] = "enc";
  frame["v"] = 1;
  frame["s"] = 1;
  frame["iv"] = encode_base64url(iv);
  frame["ct"] = encode_base64url(sealed.ciphertext);
  frame["tag"] = encode_base64url(ByteView(sealed.tag.data(), sealed.tag.size()));
  auto opened = open(frame);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), EncRefusal::not_an_object);
}

TEST(SessionChannel, SequenceExhaustion) {
  Pair pair;
  make_pair(pair, "aaaa-member-0001", "zzzz-member-0002");
  // Both counters are moved together because the receiver takes only last + 1. The chain keys are
  // untouched and still agree.
  pair.first.sending->last = kLastSendableAfter - 1;
  pair.second.receiving->last = kLastSendableAfter - 1;
  const ByteView key = view(pair.invite.room_auth_key);
  // A frame may be sent while last is at most kLastSendableAfter, so two more fit: the first takes
  // that number and the second takes kMaxSafeInteger.
  for (std::uint64_t expected : {kLastSendableAfter, kMaxSafeInteger}) {
    QueuedFrame frame = text_frame("near the end");
    auto wire = prepare_outgoing_frame(pair.first, frame, false, key, pair.first_id, pair.second_id);
    ASSERT_TRUE(wire);
    EXPECT_EQ((*wire)["s"], expected);
    ASSERT_TRUE(open_member_frame(pair.second, *wire));
  }
  // The refused third frame must leave the key and counter alone, yet its plaintext is still wiped
  // from the queue entry.
  const SecretBytes before = pair.first.sending->chain_key;
  QueuedFrame frame = text_frame("one too many");
  auto refused = prepare_outgoing_frame(pair.first, frame, false, key, pair.first_id, pair.second_id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kSessionNeedsReconnect);
  EXPECT_TRUE((*frame.frame).is_null());
  EXPECT_EQ(pair.first.sending->chain_key, before);
  EXPECT_EQ(pair.first.sending->last, kMaxSafeInteger);
}

TEST(SessionChannel, EncryptionFailures) {
  RoomInvite invite = decode_room_code(fakes::lasting_room_code(3), std::nullopt).value();
  // Never given the other side's kex, so it has no sending chain. Preparing a frame fails, and the
  // plaintext is wiped all the same.
  auto unkeyed = make_session("aaaa-member-0001", "zzzz-member-0002", invite);
  ASSERT_TRUE(unkeyed);
  const ByteView key = view(invite.room_auth_key);
  QueuedFrame frame = text_frame("too early");
  auto not_ready =
      prepare_outgoing_frame(*unkeyed, frame, false, key, "aaaa-member-0001", "zzzz-member-0002");
  ASSERT_FALSE(not_ready);
  EXPECT_EQ(not_ready.error(), kSessionNotReady);
  EXPECT_TRUE((*frame.frame).is_null());

  Pair pair;
  make_pair(pair, "aaaa-member-0001", "zzzz-member-0002");
  QueuedFrame array;
  array.frame = Json::array({1});
  auto not_object = prepare_outgoing_frame(pair.first, array, false, key, pair.first_id, pair.second_id);
  ASSERT_FALSE(not_object);
  EXPECT_EQ(not_object.error(), kFrameFormatInvalid);
  // These two bytes are not valid UTF-8, so the text cannot be serialized as JSON. The length is
  // given explicitly to the string.
  QueuedFrame bad_text = text_frame(std::string("\xff\xfe", 2));
  auto not_utf8 = prepare_outgoing_frame(pair.first, bad_text, false, key, pair.first_id, pair.second_id);
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error(), kFrameFormatInvalid);
  // Neither refused frame used up a number, so the next valid one would still be s = 1.
  EXPECT_EQ(pair.first.sending->last, 0u);
  // This invite belongs to no Pair, so no destructor wipes it.
  wipe_room_invite(invite);
}

TEST(SessionChannel, EveryFrameOfModeAutoIsWrapped) {
  Pair pair;
  // make_pair is not used because it discards the queued kex, and here the kex itself has to pass
  // through the auto wrapper.
  pair.invite = decode_room_code(fakes::lasting_room_code(5), std::nullopt).value();
  pair.first_id = "aaaa-member-0001";
  pair.second_id = "zzzz-member-0002";
  auto first = make_session(pair.first_id, pair.second_id, pair.invite);
  ASSERT_TRUE(first);
  const ByteView key = view(pair.invite.room_auth_key);
  std::vector<Json> outer;
  auto kex =
      prepare_outgoing_frame(*first, first->send_queue.front(), true, key, pair.first_id, pair.second_id);
  ASSERT_TRUE(kex);
  outer.push_back(*kex);
  // Moved only after the kex was prepared; the stream id and data counter go along, so the later
  // frames continue the same stream.
  pair.first = std::move(*first);
  // Key the session from the other side's exchange, then send two encrypted frames.
  auto second = make_session(pair.second_id, pair.first_id, pair.invite);
  ASSERT_TRUE(second);
  ASSERT_TRUE(key_session(pair.first, pair.invite, *second->send_queue.front().frame));
  for (int n = 0; n < 2; ++n) {
    QueuedFrame frame = text_frame("auto");
    auto wire = prepare_outgoing_frame(pair.first, frame, true, key, pair.first_id, pair.second_id);
    ASSERT_TRUE(wire);
    outer.push_back(*wire);
  }
  const std::vector<std::string> expected_keys = {"t", "auto", "mac"};
  for (std::size_t i = 0; i < outer.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(json_object_keys(outer[i]), expected_keys);
    // The outer type is "enc" even around a kex; the type of the wrapped packet tells them apart.
    EXPECT_EQ(outer[i]["t"], "enc");
    const Json& auto_frame = outer[i]["auto"];
    EXPECT_TRUE(parse_auto_frame(auto_frame));
    EXPECT_EQ(auto_frame["kind"], "data");
    EXPECT_EQ(auto_frame["stream"], pair.first.stream_id);
    // The kex shares this count with the encrypted frames: it takes seq 1 and they take 2 and 3,
    // which leaves data_seq at 3.
    EXPECT_EQ(auto_frame["seq"], i + 1);
    EXPECT_EQ(auto_frame["packet"]["t"], i == 0 ? "kex" : "enc");
    // The MAC is the wrapper's, from this member to the other.
    auto rewrapped = wrap_auto_frame(key, pair.first_id, pair.second_id, auto_frame);
    ASSERT_TRUE(rewrapped);
    EXPECT_EQ((*rewrapped)["mac"], outer[i]["mac"]);
  }
  EXPECT_EQ(pair.first.data_seq, 3u);
  // The ack travels the other way, so the ids are swapped, but it names the first member's stream,
  // seq 1 and the digest of the whole outer frame.
  auto ack = auto_ack_frame(key, pair.second_id, pair.first_id, pair.first.stream_id, 1,
                            auto_frame_digest(outer[0]), "lan");
  ASSERT_TRUE(ack);
  EXPECT_EQ(json_object_keys(*ack), expected_keys);
  EXPECT_EQ((*ack)["auto"]["kind"], "ack");
}

TEST(SessionChannel, RekeyKeepsLinksAndRemembersTheReplacedMember) {
  Pair pair;
  make_pair(pair, "aaaa-member-0001", "zzzz-member-0002");
  auto [queue, handle] = make_link_queue(kLocalLinkCapacity);
  pair.first.links["lan"] = PeerLink{"conn-1", handle, true, {}, {}};
  // Sets values that differ from a fresh session's, so that the remembered stream and the window's
  // return to 1 can be seen after the rekey.
  pair.first.member_stream = "old-stream";
  pair.first.send_window = 4;
  const std::string old_member_key = pair.first.member_ephemeral_key;
  const std::string old_stream = pair.first.stream_id;
  ASSERT_TRUE(rekey_session(pair.first, pair.first_id, pair.second_id, pair.invite));
  EXPECT_EQ(pair.first.links.count("lan"), 1u);
  EXPECT_EQ(pair.first.links["lan"].connection_id, "conn-1");
  // Both chains are gone until the new exchange completes, so the session can carry only the fresh
  // kex queued below.
  EXPECT_FALSE(pair.first.sending);
  EXPECT_FALSE(pair.first.receiving);
  EXPECT_TRUE(pair.first.pending_exchange);
  EXPECT_EQ(pair.first.send_window, 1u);
  EXPECT_NE(pair.first.stream_id, old_stream);
  EXPECT_EQ(pair.first.remembered_member_keys, std::deque<std::string>{old_member_key});
  EXPECT_EQ(pair.first.remembered_member_streams, std::deque<std::string>{"old-stream"});
  ASSERT_EQ(pair.first.send_queue.size(), 1u);
  EXPECT_EQ((*pair.first.send_queue.front().frame)["t"], "kex");
}

TEST(SessionChannel, KeyingWithoutAPendingExchange) {
  Pair pair;
  make_pair(pair, "aaaa-member-0001", "zzzz-member-0002");
  // An empty object is enough: make_pair has already used up the pending exchange, and the refusal
  // reports that and not the kex's content.
  Json kex = Json::object();
  auto again = key_session(pair.first, pair.invite, kex);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kKexNotReady);
}

TEST(SessionChannel, Bounds) {
  SessionChannel session;
  for (std::size_t i = 0; i < kMaxSendQueue; ++i) ASSERT_TRUE(enqueue_frame(session, text_frame("x")));
  auto full = enqueue_frame(session, text_frame("one more"));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), kSendQueueFull);

  std::deque<std::string> remembered;
  // Of key-0 to key-39 the oldest eight are dropped, leaving 32. Adding key-39 again stores
  // nothing; a second entry would have pushed key-8 out of the front.
  for (int i = 0; i < 40; ++i) remember_peer_value(remembered, "key-" + std::to_string(i));
  remember_peer_value(remembered, "key-39");
  ASSERT_EQ(remembered.size(), kMaxRememberedPeerValues);
  EXPECT_EQ(remembered.front(), "key-8");
  EXPECT_EQ(remembered.back(), "key-39");

  // Of the numbers 0 to 129 the two oldest are dropped, so the front is 2 and 128 remain.
  for (std::uint64_t i = 0; i < 130; ++i) remember_received(session, "d", i);
  ASSERT_EQ(session.recently_received.size(), kMaxRecentlyReceived);
  EXPECT_EQ(session.recently_received.front().second, 2u);
}

TEST(WipedJson, ReplacingAValueLeavesTheNewOne) {
  WipedJson frame(Json::object({{"text", "secret text"}}));
  // Assignment must wipe the old value without touching the one that replaces it, and a move must
  // leave the source null, not a second copy of the text.
  frame = Json::object({{"text", "next"}});
  EXPECT_EQ((*frame)["text"], "next");
  WipedJson moved(std::move(frame));
  EXPECT_TRUE((*frame).is_null());
  EXPECT_EQ((*moved)["text"], "next");
}

TEST(InnerFrames, ProfileKeysInOrder) {
  ProfileFields fields{"Ann", 3, "", Json::object({{"v", 1}}), false, Json::object()};
  const std::vector<std::string> keys = {"t",           "alias",          "avatarIndex",
                                         "avatarImage", "messageActions", "stickers",
                                         "images",      "offline",        "identityProof"};
  EXPECT_EQ(json_object_keys(profile_frame(fields)), keys);
  fields.auto_mode = true;
  Json in_auto = profile_frame(fields);
  // In auto mode the new key takes index 8, where identityProof stood in the list above.
  EXPECT_EQ(json_object_keys(in_auto)[8], "autoWindow");
  EXPECT_EQ(in_auto["autoWindow"], 4u);
  EXPECT_EQ(in_auto["messageActions"], true);
}

TEST(InnerFrames, LocalCheckNonce) {
  const std::string ok(32, 'a');
  EXPECT_TRUE(is_local_check_nonce(Json(ok)));
  EXPECT_TRUE(is_local_check_nonce(Json("AZaz09-_AZaz09-_AZaz09-_AZaz09-_")));
  EXPECT_FALSE(is_local_check_nonce(Json(std::string(31, 'a'))));
  EXPECT_FALSE(is_local_check_nonce(Json(std::string(33, 'a'))));
  // This text has the right length of 32, so it is the padding character that is refused.
  EXPECT_FALSE(is_local_check_nonce(Json(std::string(31, 'a') + "=")));
  EXPECT_FALSE(is_local_check_nonce(Json(32)));
  // Comparing the compact text checks the key order as well as the values.
  EXPECT_EQ(compact(local_check_reply_frame(ok, "lan")),
            R"({"t":"local-check-reply","nonce":")" + ok + R"(","route":"lan"})");
  EXPECT_EQ(compact(nearby_open_frame()), R"({"t":"nearby-open"})");
}

TEST(SessionChannel, InFlightFramesOfShortTextsAreSmall) {
  Pair pair;
  make_pair(pair, "aaaa-member-0001", "zzzz-member-0002");
  const ByteView key = view(pair.invite.room_auth_key);
  for (bool auto_mode : {false, true}) {
    SCOPED_TRACE(auto_mode);
    // Ten characters count as small and 7000 do not, and the result must be the same with and
    // without the auto wrapper.
    for (std::size_t length : {std::size_t{10}, std::size_t{7000}}) {
      QueuedFrame frame = text_frame(std::string(length, 'x'));
      frame.message_id = "m-1";
      frame.plain_text = true;
      frame.wire_key = "wire-1";
      auto wire = prepare_outgoing_frame(pair.first, frame, auto_mode, key, pair.first_id, pair.second_id);
      ASSERT_TRUE(wire);
      InFlightFrame in_flight = in_flight_frame(frame, *wire);
      EXPECT_EQ(in_flight.small, length == 10);
      EXPECT_EQ(in_flight.wire_key, "wire-1");
      // Preparing a frame is not a send attempt, so the count starts at zero and last_sent is
      // unset.
      EXPECT_EQ(in_flight.attempts, 0u);
      EXPECT_FALSE(in_flight.last_sent);
    }
  }
}

// What one member signs in its profile, the other checks with the roles of the signer.
TEST(SessionChannel, TranscriptSignedByOneMemberVerifiesAtTheOther) {
  Pair pair;
  make_pair(pair, "aaaa-member-0001", "zzzz-member-0002");
  const SecretBytes seed(32, 0x21);
  auto proof = sign_device_record(
      view(seed), session_transcript(pair.invite, pair.first_id, pair.second_id, pair.first.own_ephemeral_key,
                                     pair.first.member_ephemeral_key));
  ASSERT_TRUE(proof);
  // The receiver must put the signer's ephemeral key first. That key is its member_ephemeral_key,
  // so its two keys go in the opposite order from the signer's call.
  const Json as_received =
      session_transcript(pair.invite, pair.first_id, pair.second_id, pair.second.member_ephemeral_key,
                         pair.second.own_ephemeral_key);
  EXPECT_TRUE(verify_device_record(*proof, as_received));
  // Passing the receiver's own key first puts the second member's key in the first member's place,
  // and the proof must then fail.
  const Json swapped = session_transcript(pair.invite, pair.first_id, pair.second_id,
                                          pair.second.own_ephemeral_key, pair.second.member_ephemeral_key);
  EXPECT_FALSE(verify_device_record(*proof, swapped));
}

TEST(ReconnectMarker, OnlyTheBareTextIsTheMarker) {
  EXPECT_TRUE(is_reconnect_marker_frame(Json(kReconnectMarker)));
  EXPECT_EQ(kReconnectMarker.size(), 33u);
  EXPECT_FALSE(is_reconnect_marker_frame(Json::object({{"t", kReconnectMarker}})));
  // The match is exact, so even one trailing space is enough to refuse it.
  EXPECT_FALSE(is_reconnect_marker_frame(Json(std::string(kReconnectMarker) + " ")));
  EXPECT_FALSE(is_reconnect_marker_frame(Json::array({kReconnectMarker})));
}

}  // namespace
}  // namespace morvel
