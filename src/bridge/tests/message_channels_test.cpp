/*
 * Tests the message channels of one device: replies, sending, stickers, retries, withdrawals, read
 * receipts, history, images, drafts and room edits. Requests go through the router with the
 * current session, and the tests then compare the answer with what was left behind in the room
 * record, its wire outbox, the sticker library and the bridge's delivery snapshots. The fixture
 * gives the room two other members, so a change meant for everyone leaves two outbox items.
 * Helpers lock the records for one step and release them, and setup happens before the call under
 * test.
 */
#include "bridge/message_channels.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/message_views.h"
#include "channel/transport_registry.h"
#include "morvel/content.h"
#include "morvel/crypto.h"
#include "morvel/encoding.h"
#include "morvel/offline.h"
#include "records/stickers.h"
#include "rooms/domain.h"
#include "rooms/outbox.h"
#include "rooms/send.h"
#include "rooms/settings.h"
#include "rooms/withdrawal.h"
#include "router_fixture.h"

namespace morvel {
namespace {

using fakes::room_id_of;
using fakes::room_secret_text;

// A 1 x 1 RGBA PNG.
constexpr std::string_view kPngBase64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";
// Both ids sit in the room's member list; a message's author decides which of them a quote names
// or a receipt goes to.
constexpr std::string_view kMemberA = "member-aaaa-aaaa-aaaa";
constexpr std::string_view kMemberB = "member-bbbb-bbbb-bbbb";

Json sticker_record(std::string_view name = "smile") {
  return Json{{"v", 1},     {"name", name}, {"mime", "image/png"},
              {"width", 1}, {"height", 1},  {"data", kPngBase64}};
}

std::string avatar_url() { return "data:image/png;base64," + std::string(kPngBase64); }

// A version 5 code of a lasting "lan" room owned by the Ed25519 key of `owner_seed`.
std::string owned_room_code(std::uint8_t seed, const Bytes& owner_seed) {
  // The code is an "HM5-" prefix followed by the base64url form of the compact JSON, so the fields
  // set here are what the room is later read from.
  Json code = Json::object();
  code["v"] = 5;
  code["mode"] = "lan";
  code["retention"] = "room";
  code["expiresAt"] = 0;
  code["relayUrl"] = "";
  code["secret"] = room_secret_text(seed);
  // The public half is derived from the seed. A device whose stored private key comes from another
  // seed therefore does not match the room's owner.
  code["ownerPublicKey"] = encode_base64url(*ed25519_public_from_seed(owner_seed));
  return "HM5-" + encode_base64url(as_bytes(compact(code)));
}

class MessageChannelsTest : public fakes::RouterFixture {
 protected:
  // The members are written with message actions, images and stickers switched on, so that tests
  // which send these kinds find members able to take them.
  MessageChannelsTest() {
    edit_room([](Meta& meta) {
      for (std::string_view id : {kMemberA, kMemberB}) {
        meta.members[std::string(id)] = Json{{"peer", id},          {"alias", "alias of " + std::string(id)},
                                             {"avatarImage", ""},   {"avatarIndex", 1},
                                             {"messageActions", 1}, {"images", 1},
                                             {"stickers", 1}};
      }
    });
  }

  Result<Json> call(std::string channel, Json fields = Json::object()) {
    return dispatch(legacy_channels(), std::move(channel), Json::array({with_session(std::move(fields))}));
  }

  // Changes a copy of the room and stores it through persist_room while the lock is held. The
  // callback must not call helpers such as meta() or queued(), which take the same lock.
  void edit_room(const std::function<void(Meta&)>& change) {
    auto locked = records_->lock(kRecordsBusy);
    Meta meta = (*locked)->rooms.find(room_)->second.meta;
    change(meta);
    ASSERT_TRUE(persist_room(**locked, room_, std::move(meta)).has_value());
  }
  Meta meta() {
    auto locked = records_->lock(kRecordsBusy);
    return (*locked)->rooms.find(room_)->second.meta;
  }
  // Gives the room's stored form as one text, so a test can compare before and after and notice a
  // change in any stored field.
  std::string stored_room() {
    Meta copy = meta();
    return compact(write_room_meta(copy).value());
  }
  // Stores `record` as a message of the room, under its author and id.
  void store_message(const Json& record) {
    auto locked = records_->lock(kRecordsBusy);
    Meta meta = (*locked)->rooms.find(room_)->second.meta;
    // An author that is not a text still needs a row id, so "7" stands in for the id while the
    // record keeps its number. The image test uses this for its numbered author.
    const std::string from = record["from"].is_string() ? record["from"].get<std::string>() : "7";
    const std::string row = message_row_id(from, record["id"].get<std::string>());
    ASSERT_TRUE(persist_room(**locked, room_, std::move(meta), MessageToSave{row, record}).has_value());
  }
  // The number fills four digits: n = 1 gives "in-message-0001" and a time of 1'700'000'000'001.
  // Ids and times thus rise together, and expected lists can be built from n alone.
  static Json incoming(int n, std::string text = "hello") {
    char id[32];
    std::snprintf(id, sizeof id, "in-message-%04d", n);
    return Json{{"id", id}, {"from", kMemberA}, {"text", std::move(text)}, {"at", 1'700'000'000'000 + n}};
  }
  // The items of the room's wire outbox whose payload is of kind `kind`.
  std::vector<Json> queued(std::string_view kind) {
    // A room without an outbox, or with one that is not an object, gives an empty list, so tests
    // can ask for "nothing queued" without preparing anything.
    std::vector<Json> items;
    const Meta copy = meta();
    const Json* outbox = get_member(copy.extra, "wireOutbox");
    if (outbox == nullptr || !outbox->is_object()) return items;
    for (const auto& [key, item] : outbox->items()) {
      if (item["payload"]["t"] == std::string(kind)) items.push_back(item);
    }
    return items;
  }
  // Returns a copy, so the bridge lock is free again before the test looks at the snapshots.
  Bridge bridge_now() { return **bridge_.lock("busy"); }
  void set_concealed(bool on) { (*bridge_.lock("busy"))->concealed = on; }
  void put_library(const Json& library) {
    auto locked = records_->lock(kRecordsBusy);
    ASSERT_TRUE(write_sticker_library((*locked)->store, library).has_value());
  }
  Json library() {
    auto locked = records_->lock(kRecordsBusy);
    return read_sticker_library((*locked)->store).value();
  }
  // While this is on, writes to the vault fail in the database itself. The returned flag says
  // whether the switch worked, so callers assert on it.
  bool refuse_vault(bool refuse) {
    auto locked = records_->lock(kRecordsBusy);
    return refuse_vault_writes((*locked)->store.database(), refuse);
  }
  // One library entry holding the PNG sticker.
  static Json sticker_entry() {
    // The id is the hash of the base64 text, not of the decoded image bytes. lastUsed starts at 0,
    // so a later value shows that the sticker was marked as used.
    return Json{{"id", sha256_hex(as_bytes(kPngBase64))},
                {"sticker", sticker_record()},
                {"tags", ""},
                {"favorite", false},
                {"createdAt", 1},
                {"lastUsed", 0}};
  }
};

// ---- Replies and their quotes.

TEST_F(MessageChannelsTest, ValidationResolvesTheQuote) {
  store_message(Json{
      {"id", "quoted-text-01"}, {"from", kMemberA}, {"text", "原文"}, {"profile", Json{{"alias", "阿明"}}}});
  store_message(Json{{"id", "quoted-image-01"},
                     {"from", kMemberB},
                     {"attachments", Json::array({Json{{"data", kPngBase64}, {"type", "image/png"}}})}});
  store_message(Json{{"id", "quoted-sticker1"}, {"from", kMemberB}, {"sticker", sticker_record()}});
  store_message(Json{{"id", "quoted-gone-001"}, {"from", kMemberA}, {"withdrawn", true}});
  struct Case {
    std::string name;
    Json payload;
    std::string expected;  // the compact quote, or the error text
    bool error = false;
  };
  // A replyTo that is not a text counts as no reply and gives a null quote, whereas a text that
  // names no usable message is an error. Both media messages are quoted as "image": mediaIndex 0
  // points to the first attachment and -1 to the sticker. The alias comes from the profile stored
  // with the message and is null without one.
  const std::vector<Case> cases{
      {"a text payload", "hello", std::string(kMessagePayloadInvalid), true},
      {"a withdrawn message", Json{{"replyTo", "quoted-gone-001"}}, std::string(kQuotedMessageWithdrawn),
       true},
      {"an unknown message", Json{{"replyTo", "no-such-message"}}, std::string(kQuotedMessageGone), true},
      {"a number", Json{{"replyTo", 3}}, "null"},
      {"no reply", Json{{"text", "x"}}, "null"},
      {"a text message", Json{{"replyTo", "quoted-text-01"}},
       R"({"messageId":"quoted-text-01","from":"member-aaaa-aaaa-aaaa","alias":"阿明","kind":"text","mediaIndex":0,"text":"原文"})"},
      {"an image message", Json{{"replyTo", "quoted-image-01"}},
       R"({"messageId":"quoted-image-01","from":"member-bbbb-bbbb-bbbb","alias":null,"kind":"image","mediaIndex":0,"text":null})"},
      {"a sticker message", Json{{"replyTo", "quoted-sticker1"}},
       R"({"messageId":"quoted-sticker1","from":"member-bbbb-bbbb-bbbb","alias":null,"kind":"image","mediaIndex":-1,"text":null})"},
  };
  // Taken after the messages are stored, because store_message takes this lock itself. It is held
  // through the loop since the validation works on the locked records.
  auto locked = records_->lock(kRecordsBusy);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Json> validated = validate_outgoing_message(**locked, room_, c.payload);
    if (c.error) {
      ASSERT_FALSE(validated.has_value());
      EXPECT_EQ(validated.error(), c.expected);
      continue;
    }
    ASSERT_TRUE(validated.has_value()) << validated.error();
    EXPECT_EQ(compact((*validated)["quote"]), c.expected);
    // Every other key goes on unchanged.
    for (const auto& [key, value] : c.payload.items()) EXPECT_TRUE(json_equal((*validated)[key], value));
  }
}

TEST_F(MessageChannelsTest, AReplyToANumberIsSentWithoutAQuote) {
  // The same rule seen through the channel: the message goes out, and its answer carries a null
  // quote.
  Result<Json> sent = call("room-send", Json{{"payload", Json{{"text", "hi"}, {"replyTo", 3}}}});
  ASSERT_TRUE(sent.has_value()) << sent.error();
  EXPECT_TRUE((*sent)["quote"].is_null());
  Result<Json> refused = call("room-send", Json{{"payload", "hi"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), kMessagePayloadInvalid);
  // No payload at all is refused the same way.
  EXPECT_EQ(call("room-send").error(), kMessagePayloadInvalid);
}

// ---- While the room is concealed.

TEST_F(MessageChannelsTest, ConcealedRefusesSendingAndImagesButNotTheHistory) {
  // The sticker and the message exist, so the refusals below come from the concealment and not
  // from something missing.
  put_library(Json::array({sticker_entry()}));
  store_message(incoming(1));
  set_concealed(true);
  const std::vector<std::pair<std::string, Json>> concealed{
      {"room-send", Json{{"payload", Json{{"text", "hi"}}}}},
      {"room-send-sticker", Json{{"id", sticker_entry()["id"]}}},
      {"room-history-media", Json{{"messageId", "in-message-0001"}, {"index", 0}}},
  };
  for (const auto& [channel, fields] : concealed) {
    Result<Json> refused = call(channel, fields);
    ASSERT_FALSE(refused.has_value()) << channel;
    EXPECT_EQ(refused.error(), kChatConcealed) << channel;
  }
  // Retrying is refused with a different error than the three channels above. The message is also
  // someone else's, but the concealment is answered first.
  Result<Json> retry = call("room-retry-send", Json{{"messageId", "in-message-0001"}});
  ASSERT_FALSE(retry.has_value());
  EXPECT_EQ(retry.error(), kChatLocked);
  EXPECT_TRUE(queued("message").empty());
  EXPECT_TRUE(take_changed_rooms().empty());
  Result<Json> history = call("room-history");
  ASSERT_TRUE(history.has_value()) << history.error();
  EXPECT_EQ(history->size(), 1u);
}

// ---- Sending.

TEST_F(MessageChannelsTest, SendAnswersTheLightViewKeepsItsSnapshotAndMarksTheRoom) {
  // The registration must exist before the send, or there would be no transport to receive the
  // wake-up that is checked below.
  TransportRegistration transport = register_room_transport(room_);
  Json payload = Json{{"text", "看图"},
                      {"attachments", Json::array({Json{{"data", kPngBase64}, {"type", "image/png"}}})}};
  Result<Json> sent = call("room-send", Json{{"payload", payload}});
  ASSERT_TRUE(sent.has_value()) << sent.error();
  ASSERT_TRUE((*sent)["messageId"].is_string());
  EXPECT_EQ((*sent)["receipt"]["deliveryState"], "sending");
  EXPECT_TRUE((*sent)["arrivalOrder"].is_number_integer());
  // The light view: no image bytes.
  EXPECT_EQ((*sent)["attachments"][0]["lazy"], true);
  EXPECT_FALSE((*sent)["attachments"][0].contains("data"));
  const Bridge bridge = bridge_now();
  const std::string id = (*sent)["messageId"].get<std::string>();
  ASSERT_TRUE(bridge.delivery_states.contains(id));
  // The snapshot kept in the bridge is the delivery view of this very answer, so later changes are
  // compared with what the caller was shown.
  EXPECT_TRUE(json_equal(bridge.delivery_states.at(id), delivery_state_view(*sent)));
  // The after-step: the transport woken and the room marked, nothing published.
  EXPECT_TRUE(transport.wake().take());
  auto changed = take_changed_rooms();
  ASSERT_EQ(changed.size(), 1u);
  // The mark carries no flag: 0 says that the room changed without naming room tasks as the cause.
  EXPECT_EQ(changed.at(room_), 0);
  EXPECT_TRUE(sink_.events().empty());
}

TEST_F(MessageChannelsTest, ADomainRefusalPassesAndChangesNothing) {
  // An empty text with no attachment is no message. The refusal must leave no snapshot, no mark
  // and no event.
  const Result<Json> empty = call("room-send", Json{{"payload", Json{{"text", ""}}}});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), kMessageEmpty);
  EXPECT_TRUE(bridge_now().delivery_states.empty());
  EXPECT_TRUE(take_changed_rooms().empty());
  EXPECT_TRUE(sink_.events().empty());
}

TEST_F(MessageChannelsTest, AStickerIsSentWithItsRecordAndMarkedUsed) {
  const Json entry = sticker_entry();
  put_library(Json::array({entry}));
  Result<Json> sent = call("room-send-sticker", Json{{"id", entry["id"]}});
  ASSERT_TRUE(sent.has_value()) << sent.error();
  // The full view, its sticker the entry's checked record (bytes included).
  EXPECT_EQ(compact((*sent)["sticker"]), compact(to_json(parse_sticker_record(sticker_record()).value())));
  EXPECT_EQ((*sent)["receipt"]["deliveryState"], "sending");
  EXPECT_TRUE(bridge_now().delivery_states.contains((*sent)["messageId"].get<std::string>()));
  // The use is stamped with the fixture's clock, which replaces the 0 that the entry started with.
  EXPECT_EQ(library()[0]["lastUsed"], policy_.clock.wall_ms());
  // One item for each of the two members.
  EXPECT_EQ(queued("message").size(), 2u);
}

TEST_F(MessageChannelsTest, StickerRefusals) {
  put_library(Json::array({sticker_entry()}));
  EXPECT_EQ(call("room-send-sticker", Json{{"id", 5}}).error(), kStickerIdInvalid);
  EXPECT_EQ(call("room-send-sticker", Json{{"id", "no-such-sticker"}}).error(), kStickerRemoved);
  Json broken = sticker_entry();
  broken["id"] = "broken";
  // The library accepts this entry when it is written, so the size must be checked again when the
  // sticker is sent.
  broken["sticker"]["width"] = 600;
  put_library(Json::array({broken}));
  EXPECT_EQ(call("room-send-sticker", Json{{"id", "broken"}}).error(), kStickerSize);
  EXPECT_TRUE(queued("message").empty());
}

TEST_F(MessageChannelsTest, AStickerIsSentEvenWhenTheLibraryCannotBeWritten) {
  const Json entry = sticker_entry();
  put_library(Json::array({entry}));
  ASSERT_TRUE(refuse_vault(true));
  Result<Json> sent = call("room-send-sticker", Json{{"id", entry["id"]}});
  // Writing is allowed again before the answer is asserted, so a failed assertion does not leave
  // the vault blocked.
  ASSERT_TRUE(refuse_vault(false));
  ASSERT_TRUE(sent.has_value()) << sent.error();
  EXPECT_EQ(queued("message").size(), 2u);
  // The message was queued for both members, but the use could not be recorded: lastUsed is still
  // 0. Failing to note the use does not undo the send.
  EXPECT_EQ(library()[0]["lastUsed"], 0);
}

TEST_F(MessageChannelsTest, RetryAndWithdrawOwnMessages) {
  EXPECT_EQ(call("room-retry-send", Json{{"messageId", 5}}).error(), kMessageIdInvalid);
  EXPECT_EQ(call("room-withdraw").error(), kMessageIdInvalid);
  // Withdrawals reach the members offline too: they need their offline capability.
  edit_room([](Meta& meta) {
    // Each member's capability is made from a separate Meta, not from the room's own one.
    for (auto& [id, member] : meta.members) {
      Meta theirs;
      member["offline"] = offline_capability(room_offline_keys(theirs).value());
    }
  });
  Result<Json> sent = call("room-send", Json{{"payload", Json{{"text", "oops"}}}});
  ASSERT_TRUE(sent.has_value()) << sent.error();
  const Json id = (*sent)["messageId"];
  Result<Json> retried = call("room-retry-send", Json{{"messageId", id}});
  ASSERT_TRUE(retried.has_value()) << retried.error();
  // Retrying keeps the message id, so the same message is sent again and no second one appears.
  EXPECT_EQ((*retried)["messageId"], id);
  EXPECT_TRUE((*retried).contains("receipt"));
  (void)take_changed_rooms();
  // Marks and events of the send and the retry are dropped here, so what is found afterwards comes
  // from the withdrawal.
  sink_.clear();
  Result<Json> withdrawn = call("room-withdraw", Json{{"messageId", id}});
  ASSERT_TRUE(withdrawn.has_value()) << withdrawn.error();
  EXPECT_EQ(*withdrawn, true);
  EXPECT_EQ(queued("withdraw").size(), 2u);
  // Withdrawing publishes the views instead of marking the room.
  EXPECT_TRUE(take_changed_rooms().empty());
  EXPECT_FALSE(sink_.events().empty());
  // Someone else's message is the domain's refusal.
  store_message(incoming(1));
  // The id is valid and the message exists, so the refusal is about its author.
  EXPECT_EQ(call("room-withdraw", Json{{"messageId", "in-message-0001"}}).error(), kWithdrawOwnOnly);
}

// ---- Read receipts.

TEST_F(MessageChannelsTest, NoReceiptWhileTheWindowIsInactive) {
  store_message(incoming(1));
  store_message(incoming(2));
  edit_room([](Meta& meta) { meta.unread = 2; });
  set_window_active(false);
  Result<Json> one = call("room-mark-read", Json{{"messageId", "in-message-0001"}});
  ASSERT_TRUE(one.has_value()) << one.error();
  // An inactive window is not an error: the call succeeds and answers false.
  EXPECT_EQ(*one, false);
  Result<Json> all = call("room-mark-all-read");
  ASSERT_TRUE(all.has_value()) << all.error();
  EXPECT_EQ(compact((*all)["readIds"]), "[]");
  // mark_room_read was told the user is away: the count stays.
  EXPECT_EQ((*all)["unreadState"]["total"], 2);
  EXPECT_EQ(meta().unread, 2u);
  // Neither call may queue a receipt, since that would tell the author that a message was read
  // while the user was away.
  EXPECT_TRUE(queued("read").empty());
}

TEST_F(MessageChannelsTest, MarkReadQueuesOnceAndAnswersTrueAgain) {
  store_message(incoming(1));
  edit_room([](Meta& meta) { meta.unread = 1; });
  set_window_active(true);
  EXPECT_EQ(call("room-mark-read").error(), kMessageIdInvalid);
  EXPECT_EQ(call("room-mark-read", Json{{"messageId", "in-message-0001"}}).value(), true);
  // The second call still answers true, but the outbox keeps a single receipt. It goes to the
  // author alone, which is why the count is 1 and not 2.
  EXPECT_EQ(call("room-mark-read", Json{{"messageId", "in-message-0001"}}).value(), true);
  EXPECT_EQ(queued("read").size(), 1u);
  EXPECT_EQ(meta().unread, 0u);
  set_concealed(true);
  store_message(incoming(2));
  // The window is still active here, so the false comes from the concealment.
  EXPECT_EQ(call("room-mark-read", Json{{"messageId", "in-message-0002"}}).value(), false);
  set_window_active(false);
}

TEST_F(MessageChannelsTest, MarkAllReadWalksThreePagesNewestFirst) {
  // Seventy messages and the own one make 71 rows, which take three pages of 32 to walk: 32 + 32 +
  // 7.
  for (int n = 1; n <= 70; ++n) store_message(incoming(n));
  // An own message in between is skipped.
  store_message(Json{{"id", "own-message-001"}, {"from", meta().peer}, {"out", true}, {"text", "mine"}});
  edit_room([](Meta& meta) { meta.unread = 70; });
  set_window_active(true);
  TransportRegistration transport = register_room_transport(room_);
  Result<Json> all = call("room-mark-all-read");
  // Switched off directly after the call, before assertions that could end the test early.
  set_window_active(false);
  ASSERT_TRUE(all.has_value()) << all.error();
  // Pages of 32 from the newest: 40..71 (the own message is 71), 8..39, 1..7; each page oldest first.
  std::vector<std::string> expected;
  // The three loops give 31 + 32 + 7 = 70 ids. The own message takes one of the first page's 32
  // places but is not listed.
  for (int n = 40; n <= 70; ++n) expected.push_back(incoming(n)["id"].get<std::string>());
  for (int n = 8; n <= 39; ++n) expected.push_back(incoming(n)["id"].get<std::string>());
  for (int n = 1; n <= 7; ++n) expected.push_back(incoming(n)["id"].get<std::string>());
  ASSERT_EQ((*all)["readIds"].size(), 70u);
  EXPECT_EQ((*all)["readIds"].get<std::vector<std::string>>(), expected);
  EXPECT_EQ((*all)["unreadState"]["total"], 0);
  EXPECT_EQ(meta().unread, 0u);
  // One receipt per message, because each goes to its author and not to both members.
  EXPECT_EQ(queued("read").size(), 70u);
  EXPECT_TRUE(transport.wake().take());
}

TEST_F(MessageChannelsTest, MarkAllReadListsMessagesAcknowledgedBefore) {
  store_message(incoming(1));
  store_message(incoming(2));
  store_message(Json{{"id", "withdrawn-msg01"}, {"from", kMemberA}, {"withdrawn", true}});
  edit_room([](Meta& meta) { meta.unread = 2; });
  set_window_active(true);
  // The first message is acknowledged on its own, so the later call meets one that already has its
  // receipt. The unread count started at 2 so that something is left to walk for.
  ASSERT_EQ(call("room-mark-read", Json{{"messageId", "in-message-0001"}}).value(), true);
  Result<Json> all = call("room-mark-all-read");
  set_window_active(false);
  ASSERT_TRUE(all.has_value()) << all.error();
  // The withdrawn message gets no receipt; the one acknowledged before is listed again.
  EXPECT_EQ(compact((*all)["readIds"]), R"(["in-message-0001","in-message-0002"])");
  // Two receipts in total: the first message keeps the one it had, and the second message adds
  // one.
  EXPECT_EQ(queued("read").size(), 2u);
  EXPECT_EQ(meta().unread, 0u);
}

TEST_F(MessageChannelsTest, MarkAllReadWithNothingUnreadAnswersAtOnce) {
  // The message is stored without raising the unread count. The count decides whether the history
  // is walked, so this message is neither listed nor given a receipt.
  store_message(incoming(1));
  set_window_active(true);
  Result<Json> all = call("room-mark-all-read");
  set_window_active(false);
  ASSERT_TRUE(all.has_value()) << all.error();
  EXPECT_EQ(compact((*all)["readIds"]), "[]");
  EXPECT_TRUE((*all)["unreadState"].contains("revision"));
  EXPECT_TRUE(queued("read").empty());
}

TEST_F(MessageChannelsTest, MarkAllReadStopsAtAMessageWithoutAnId) {
  store_message(incoming(1));
  edit_room([](Meta& meta) { meta.unread = 1; });
  // A stored row whose record lost its id.
  {
    // Saved directly, with a row id written by hand, because store_message builds the row id from
    // the record's own id, which is absent here.
    auto locked = records_->lock(kRecordsBusy);
    Meta copy = (*locked)->rooms.find(room_)->second.meta;
    ASSERT_TRUE(save_message((*locked)->store, room_, write_room_meta(copy).value(),
                             MessageToSave{"member-aaaa-aaaa-aaaa:in-message-0002",
                                           Json{{"from", kMemberA}, {"text", "no id"}}})
                    .has_value());
  }
  set_window_active(true);
  Result<Json> all = call("room-mark-all-read");
  set_window_active(false);
  // The whole call fails with the id error; it does not answer with a shorter list of ids.
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error(), kMessageIdInvalid);
}

// ---- History.

TEST_F(MessageChannelsTest, HistoryReadsPagesOfAHundredNewestFirst) {
  for (int n = 1; n <= 150; ++n) store_message(incoming(n));
  Result<Json> history = call("room-history");
  ASSERT_TRUE(history.has_value()) << history.error();
  ASSERT_EQ(history->size(), 150u);
  std::vector<std::string> ids;
  for (const Json& view : *history) ids.push_back(view["messageId"].get<std::string>());
  std::vector<std::string> expected;
  // The first page holds 51 to 150 and the second 1 to 50. Pages go from new to old, but messages
  // inside a page go from old to new.
  for (int n = 51; n <= 150; ++n) expected.push_back(incoming(n)["id"].get<std::string>());
  for (int n = 1; n <= 50; ++n) expected.push_back(incoming(n)["id"].get<std::string>());
  EXPECT_EQ(ids, expected);
  EXPECT_TRUE((*history)[0]["arrivalOrder"].is_number_integer());
  EXPECT_EQ((*history)[0]["read"], false);
}

TEST_F(MessageChannelsTest, HistoryPageKeepsEverySnapshot) {
  for (int n = 1; n <= 30; ++n) store_message(incoming(n));
  Result<Json> page = call("room-history-page", Json{{"limit", 10}});
  ASSERT_TRUE(page.has_value()) << page.error();
  ASSERT_EQ((*page)["messages"].size(), 10u);
  EXPECT_EQ((*page)["hasMore"], true);
  const Bridge bridge = bridge_now();
  // Ten of thirty messages were returned, so ten snapshots exist: messages outside the page get
  // none.
  EXPECT_EQ(bridge.delivery_states.size(), 10u);
  for (const Json& message : (*page)["messages"]) {
    const std::string id = message["messageId"].get<std::string>();
    ASSERT_TRUE(bridge.delivery_states.contains(id)) << id;
    EXPECT_TRUE(json_equal(bridge.delivery_states.at(id), delivery_state_view(message)));
  }
}

// ---- Images of the history.

TEST_F(MessageChannelsTest, HistoryMediaReadsOneSlot) {
  // This message has both a sticker and an attachment, so the indexes -1 and 0 must find two
  // different things in one record.
  store_message(Json{{"id", "with-images-001"},
                     {"from", kMemberA},
                     {"sticker", sticker_record()},
                     {"attachments", Json::array({Json{{"data", kPngBase64}, {"type", "image/png"}}})}});
  store_message(Json{{"id", "expired-image01"},
                     {"from", kMemberA},
                     {"expiresAt", policy_.clock.wall_ms()},
                     {"attachments", Json::array({Json{{"data", kPngBase64}, {"type", "image/png"}}})}});
  store_message(Json{{"id", "still-shown-001"},
                     {"from", kMemberA},
                     {"expiresAt", policy_.clock.wall_ms() + 1},
                     {"attachments", Json::array({Json{{"data", kPngBase64}, {"type", "image/png"}}})}});
  store_message(Json{{"id", "withdrawn-image"}, {"from", kMemberA}, {"withdrawn", true}});
  store_message(Json{{"id", "numbered-author"}, {"from", 7}, {"text", "x"}});
  struct Case {
    std::string name;
    Json message;
    Json index;
    std::string error;  // empty: the image record
  };
  // An index outside the range (-2, 8), of the wrong type or missing is invalid, while index 1 is
  // allowed but finds an empty slot. The unsigned zero is listed because the JSON library stores
  // signed and unsigned integers as different types, and both must be accepted.
  const std::vector<Case> cases{
      {"the sticker", "with-images-001", -1, ""},
      {"the first attachment", "with-images-001", 0, ""},
      {"an unsigned zero", "with-images-001", 0u, ""},
      {"an empty slot", "with-images-001", 1, std::string(kImageUnavailable)},
      {"index 8", "with-images-001", 8, std::string(kImageIndexInvalid)},
      {"index -2", "with-images-001", -2, std::string(kImageIndexInvalid)},
      {"index as text", "with-images-001", "1", std::string(kImageIndexInvalid)},
      {"index as a fraction", "with-images-001", 0.5, std::string(kImageIndexInvalid)},
      {"no index", "with-images-001", Json(), std::string(kImageIndexInvalid)},
      {"expired", "expired-image01", 0, std::string(kImageUnavailable)},
      {"not expired yet", "still-shown-001", 0, ""},
      {"withdrawn", "withdrawn-image", 0, std::string(kImageUnavailable)},
      {"unknown", "no-such-message", 0, std::string(kImageUnavailable)},
      {"an author that is not a text", "numbered-author", 0, std::string(kMessageAuthorInvalid)},
      {"an id that is not a text", 5, 0, std::string(kMessageIdInvalid)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json fields = Json{{"messageId", c.message}};
    // A null index means that the field is left out, which tests a request without an index.
    if (!c.index.is_null()) fields["index"] = c.index;
    Result<Json> image = call("room-history-media", fields);
    if (!c.error.empty()) {
      ASSERT_FALSE(image.has_value());
      EXPECT_EQ(image.error(), c.error);
      continue;
    }
    ASSERT_TRUE(image.has_value()) << image.error();
    EXPECT_EQ((*image)["data"], kPngBase64);
  }
  // The sticker's slot is the sticker record itself.
  Result<Json> sticker = call("room-history-media", Json{{"messageId", "with-images-001"}, {"index", -1}});
  ASSERT_TRUE(sticker.has_value());
  // The sticker names its type under "mime", while the attachment stored beside it uses "type", so
  // this tells the two slots apart.
  EXPECT_EQ((*sticker)["mime"], "image/png");
}

// ---- Destruction acknowledgements and drafts.

TEST_F(MessageChannelsTest, AckDestroyReadsTheTwoObjects) {
  // The answer is true for an id with a value in either object. A null entry in "expiredSent"
  // counts as absent, so "expired-null-01" gives false like an unknown id.
  edit_room([](Meta& meta) {
    meta.extra["destroyed"] = Json{{"destroyed-00001", 1}};
    meta.extra["expiredSent"] = Json{{"expired-sent-01", 1800000000000}, {"expired-null-01", nullptr}};
  });
  const std::string before = stored_room();
  const std::vector<std::pair<std::string, bool>> cases{{"destroyed-00001", true},
                                                        {"expired-sent-01", true},
                                                        {"expired-null-01", false},
                                                        {"in-neither-0001", false}};
  for (const auto& [id, expected] : cases) {
    Result<Json> answer = call("room-ack-destroy", Json{{"messageId", id}});
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(*answer, expected) << id;
  }
  EXPECT_EQ(call("room-ack-destroy", Json{{"messageId", 1}}).error(), kMessageIdInvalid);
  // Asking changes nothing: the stored room is the same text as before the calls.
  EXPECT_EQ(stored_room(), before);
  // A text, a null and a number get the same answer, so the draft's type is not checked either.
  for (const Json& text : {Json("敏感内容"), Json(), Json(5)}) {
    EXPECT_EQ(compact(call("room-check-draft", Json{{"text", text}}).value()),
              R"({"checked":false,"flagged":false})");
  }
}

// ---- Room edits.

TEST_F(MessageChannelsTest, RenameAndProfile) {
  EXPECT_EQ(call("room-rename", Json{{"name", 5}}).error(), kRoomNameNotText);
  // Spaces alone are a text but leave no name after trimming, so the error differs from the one
  // for a number. The valid name below loses its outer spaces in the same way.
  EXPECT_EQ(call("room-rename", Json{{"name", "  "}}).error(), kRoomNameInvalid);
  Result<Json> renamed = call("room-rename", Json{{"name", " 周末小组 "}});
  ASSERT_TRUE(renamed.has_value()) << renamed.error();
  EXPECT_EQ(*renamed, "周末小组");
  // The new name is queued once for each of the two members.
  EXPECT_EQ(queued("room-name").size(), 2u);
  EXPECT_EQ(call("room-update-profile", Json{{"alias", 5}}).error(), kNicknameNotText);
  Result<Json> profiles = call("room-update-profile", Json{{"alias", "小明"}, {"avatarImage", avatar_url()}});
  ASSERT_TRUE(profiles.has_value()) << profiles.error();
  // The device's own profile comes first in the list and is marked as self.
  EXPECT_EQ((*profiles)[0]["alias"], "小明");
  EXPECT_EQ((*profiles)[0]["avatarImage"], avatar_url());
  EXPECT_EQ((*profiles)[0]["self"], true);
}

class RoomAvatarTest : public MessageChannelsTest {
 protected:
  // Makes the session's room one owned by `owner_seed_`, with this device's key stored as `key` (none:
  // absent).
  void open_owned_room(std::optional<std::string> key) {
    // The room's id follows from its code, so a room with another owner needs an entry of its own
    // under a new id. The rest of the Meta, including both members, is copied from the room that
    // was open.
    const std::string code = owned_room_code(9, owner_seed_);
    const std::string id = room_id_of(code);
    {
      auto locked = records_->lock(kRecordsBusy);
      Meta meta = (*locked)->rooms.find(room_)->second.meta;
      meta.code = code;
      // Clearing the extra data matters when a test opens the room repeatedly: the code and id are
      // then the same, and an avatar counter, a key or a full outbox from an earlier case would
      // otherwise remain.
      meta.extra = Json::object();
      if (key) meta.extra["ownerPrivateKey"] = *key;
      ASSERT_TRUE(persist_room(**locked, id, std::move(meta)).has_value());
    }
    // The session is opened after room_ is switched, so the calls that follow act on the owned
    // room.
    room_ = id;
    open_session();
  }
  std::vector<Json> avatar_items() { return queued(kRoomAvatarKind); }

  // The owner's Ed25519 seed, 32 bytes long. The room code carries its public half, and tests
  // store the seed itself as the device's key when it should be the owner.
  Bytes owner_seed_ = Bytes(32, 0x42);
};

TEST_F(RoomAvatarTest, TheOwnerSignsCountersOneThenTwo) {
  open_owned_room(encode_base64url(owner_seed_));
  // The first change gets counter 1 and the second counter 2, which lets a receiver tell the newer
  // avatar from the older.
  for (std::uint64_t counter : {1u, 2u}) {
    SCOPED_TRACE(counter);
    Result<Json> status = call("room-avatar-set", Json{{"image", avatar_url()}});
    ASSERT_TRUE(status.has_value()) << status.error();
    EXPECT_EQ((*status)["roomAvatar"], avatar_url());
    EXPECT_EQ(meta().extra["roomAvatar"]["counter"], counter);
    // One item per member: the newer change replaces the one still waiting.
    const std::vector<Json> items = avatar_items();
    // Still two after the second round: without the replacement there would be four.
    ASSERT_EQ(items.size(), 2u);
    for (const Json& item : items) {
      EXPECT_EQ(item["payload"]["value"]["counter"], counter);
      // What waits for the members is the same signed record that the room keeps.
      EXPECT_TRUE(json_equal(item["payload"]["value"], meta().extra["roomAvatar"]));
    }
  }
}

TEST_F(RoomAvatarTest, RefusalsLeaveTheRoomUnchanged) {
  struct Case {
    std::string name;
    std::optional<std::string> key;
    std::function<void(Meta&)> prepare;
    std::string error;
  };
  Json full_queue = Json::object();
  // Fills the outbox up to its limit with unrelated messages for one member, so there is no place
  // left for an avatar item.
  for (int i = 0; i < static_cast<int>(kMaxWireItems); ++i) {
    full_queue["item-" + std::to_string(i)] =
        Json{{"to", kMemberA}, {"payload", Json{{"t", "message"}, {"messageId", "m-" + std::to_string(i)}}}};
  }
  // The keys fail in different ways: absent, one byte too short, not decodable, and well formed
  // but from another seed. The last two cases have the right key and fail later, at the counter
  // and at the queue.
  const std::vector<Case> cases{
      {"not the owner", std::nullopt, nullptr, std::string(kOnlyOwnerChangesAvatar)},
      {"a 31-byte key", encode_base64url(Bytes(31, 1)), nullptr, std::string(kOwnerPrivateKeyInvalid)},
      {"a key that is not base64", "***", nullptr, std::string(kOwnerPrivateKeyInvalid)},
      {"another owner's key", encode_base64url(Bytes(32, 7)), nullptr, std::string(kOwnerIdentityMismatch)},
      {"the last counter", encode_base64url(owner_seed_),
       [](Meta& meta) {
         // The counter already stands at the largest allowed value, so there is no next one to
         // sign.
         meta.extra["roomAvatar"] = Json{{"counter", kMaxSafeInteger}};
       },
       std::string(kAvatarCounterInvalid)},
      {"a full wire queue", encode_base64url(owner_seed_),
       [&](Meta& meta) { meta.extra["wireOutbox"] = full_queue; }, std::string(kWireQueueFull)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open_owned_room(c.key);
    if (c.prepare) edit_room(c.prepare);
    // Taken after the case's preparation, so the comparison covers just what the refused call did.
    // For the full queue this also shows that the new avatar was not stored without being queued.
    const std::string before = stored_room();
    Result<Json> refused = call("room-avatar-set", Json{{"image", avatar_url()}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), c.error);
    EXPECT_EQ(stored_room(), before);
  }
}

TEST_F(RoomAvatarTest, AnImageThatIsNotAnAvatarIsRefused) {
  // The device holds the owner's key, so the refusal can only be about the image.
  open_owned_room(encode_base64url(owner_seed_));
  Result<Json> refused = call("room-avatar-set", Json{{"image", 5}});
  ASSERT_FALSE(refused.has_value());
  // The expected text is taken from check_avatar itself, which ties the channel to that check's
  // wording for the same value.
  EXPECT_EQ(refused.error(), check_avatar(Json(5)).error());
}

}  // namespace
}  // namespace morvel
