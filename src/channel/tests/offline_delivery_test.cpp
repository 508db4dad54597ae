/*
 * Checks the rules for wire items that wait in a room's outbox: when an item expires, how long it
 * waits before it may go to the mailbox, which items one pass picks, which peers count as online,
 * and which listed envelopes are acknowledged. The tests build the outbox as plain JSON and pass
 * the current time in as a number, so no result depends on the real clock. Several tests are
 * tables whose rows pair one input with its expected answer. The listing walk is driven by a
 * callback that scripts the fate of each envelope handed to it.
 */
#include "channel/offline_delivery.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "morvel/record_store.h"

namespace morvel {
namespace {

// In milliseconds, like the lifetime the rows subtract from it, and large enough that taking off a
// week stays above zero in unsigned arithmetic.
constexpr std::uint64_t kNow = 1'800'000'000'000;

// An absent optional leaves its field out instead of writing null. `expires` is a Json value so
// that a row can also give a negative number or a float; it is ignored when `with_envelope` is
// false.
Json item(std::string to, std::optional<std::uint64_t> created, std::optional<Json> expires,
          bool with_envelope = true) {
  Json entry = Json::object();
  entry["to"] = std::move(to);
  entry["payload"] = Json{{"t", "message"}, {"messageId", "message-id-0001"}};
  entry["uploaded"] = false;
  if (created) entry["createdAt"] = *created;
  if (with_envelope) {
    Json envelope = Json{{"id", "envelope-id"}, {"toBox", "box"}};
    if (expires) envelope["expiresAt"] = *expires;
    entry["envelope"] = std::move(envelope);
  }
  return entry;
}

// Keeps the order of the items, so comparing the result checks the order as well as the selection.
std::vector<std::string> keys_of(const std::vector<std::pair<std::string, Json>>& items) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : items) keys.push_back(key);
  return keys;
}

TEST(WireItemExpiryTest, Deadlines) {
  constexpr std::uint64_t kWeek = kWireItemLifetimeMs;
  struct Case {
    const char* name;
    Json item;
    bool expired;
  };
  // Deadlines are inclusive: an item has expired once its deadline equals now. A usable envelope
  // expiry wins over the age, so the second row is still live although it was created a week and 5
  // ms ago. An unusable one falls back to createdAt: -5 taken as a deadline would have expired the
  // item. In the last row a wrapping sum of createdAt and a week would come to 604,799,989, far
  // below now, and look expired.
  const Case cases[] = {
      {"envelope expiry reached", item("a", kNow, Json(kNow)), true},
      {"envelope expiry 1 ms ahead", item("a", kNow - kWeek - 5, Json(kNow + 1)), false},
      {"no envelope expiry, created 7 d + 1 ms ago", item("a", kNow - kWeek - 1, std::nullopt), true},
      {"no envelope expiry, created exactly 7 d ago", item("a", kNow - kWeek, std::nullopt), true},
      {"no envelope expiry, created 7 d - 1 ms ago", item("a", kNow - kWeek + 1, std::nullopt), false},
      {"no envelope, created 7 d + 1 ms ago", item("a", kNow - kWeek - 1, std::nullopt, false), true},
      {"negative envelope expiry falls back to createdAt", item("a", kNow, Json(-5)), false},
      {"float envelope expiry falls back to createdAt", item("a", kNow - kWeek - 1, Json(1.5)), true},
      {"neither field", item("a", std::nullopt, std::nullopt), false},
      {"createdAt near the top never overflows into the past",
       item("a", std::numeric_limits<std::uint64_t>::max() - 10, std::nullopt), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json outbox = Json::object();
    outbox["k"] = c.item;
    const auto expired = expired_wire_items(outbox, kNow);
    EXPECT_EQ(expired.size(), c.expired ? 1u : 0u);
    if (c.expired) {
      // The item comes back whole and unchanged, not only its key.
      EXPECT_TRUE(json_equal(expired.front().second, c.item));
    }
  }
}

TEST(WireItemExpiryTest, KeepsOutboxOrderAndIgnoresNonObjects) {
  Json outbox = Json::object();
  // Neither the keys (z before a) nor the deadlines (10 before 5) are in ascending order, so the
  // expected result can only come from insertion order.
  outbox["z"] = item("a", 1, Json(10));
  outbox["keep"] = item("a", kNow, Json(kNow + 10));
  outbox["a"] = item("a", 1, Json(5));
  EXPECT_EQ(keys_of(expired_wire_items(outbox, kNow)), (std::vector<std::string>{"z", "a"}));
  EXPECT_TRUE(expired_wire_items(Json::array(), kNow).empty());
  EXPECT_TRUE(expired_wire_items(Json(), kNow).empty());
}

TEST(MailboxUploadViewTest, Waits) {
  const Json online = Json::array({"online-member"});
  const std::uint64_t later = kNow + 60'000;
  struct Case {
    const char* name;
    Json item;
    std::optional<std::uint64_t> wait;
  };
  Json paused = item("offline-member", kNow, Json(later));
  paused["paused"] = true;
  Json uploaded = item("offline-member", kNow, Json(later));
  uploaded["uploaded"] = true;
  Json no_created = item("online-member", std::nullopt, Json(later));
  // No value means the item has no upload to wait for, 0 means it is due now, and any other number
  // is what remains of a 2 s grace for online members. An item 1,500 ms old waits 2,000 - 1,500 =
  // 500 ms. A creation time 9 s ahead counts as age zero, so the wait stays at 2,000 instead of
  // growing to 11,000.
  const Case cases[] = {
      {"offline member: due at once", item("offline-member", kNow, Json(later)), 0},
      {"online member, just queued: 2 s", item("online-member", kNow, Json(later)), 2'000},
      {"online member, 1.5 s old", item("online-member", kNow - 1'500, Json(later)), 500},
      {"online member, 2 s old", item("online-member", kNow - 2'000, Json(later)), 0},
      {"online member, created in the future", item("online-member", kNow + 9'000, Json(later)), 2'000},
      {"online member, no createdAt: age is now", no_created, 0},
      {"paused", paused, std::nullopt},
      {"uploaded", uploaded, std::nullopt},
      {"no envelope", item("offline-member", kNow, std::nullopt, false), std::nullopt},
      {"envelope expired", item("offline-member", kNow, Json(kNow)), std::nullopt},
      {"envelope without expiry", item("offline-member", kNow, std::nullopt), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mailbox_upload_view(c.item, online, kNow), c.wait);
  }
  // Inside an array the same name would give a wait of 2,000; as a bare text it matches nobody and
  // the item is due at once.
  EXPECT_EQ(mailbox_upload_view(item("online-member", kNow, Json(later)), Json("online-member"), kNow), 0u)
      << "online members that are not an array count as none";
}

TEST(MailboxUploadCandidatesTest, FortyDueItemsTakeTwoPasses) {
  Json outbox = Json::object();
  for (int i = 0; i < 40; ++i) {
    Json entry = item("offline-member", kNow, Json(kNow + 60'000));
    // key-0 gets 40 and key-39 gets 1, so key-39 must lead the first pass although it was inserted
    // last.
    entry["queueOrder"] = 40 - i;  // wire order is the reverse of insertion order
    outbox["key-" + std::to_string(i)] = entry;
  }
  Meta meta;
  const auto first = mailbox_upload_candidates(outbox, meta, Json::array(), kNow);
  ASSERT_EQ(first.size(), kMaxUploadsPerPass);
  EXPECT_EQ(first.front().first, "key-39");
  // The caller takes the picked items out between passes. 40 less the pass limit leaves the 8
  // expected below, which puts the limit at 32.
  for (const auto& [key, entry] : first) outbox.erase(key);
  const auto second = mailbox_upload_candidates(outbox, meta, Json::array(), kNow);
  EXPECT_EQ(second.size(), 8u);
}

TEST(MailboxUploadCandidatesTest, WhichItemsAreCandidates) {
  const std::uint64_t later = kNow + 60'000;
  Json outbox = Json::object();
  outbox["due"] = item("offline-member", kNow, Json(later));
  outbox["online-grace"] = item("online-member", kNow, Json(later));
  Json paused = item("offline-member", kNow, Json(later));
  paused["paused"] = true;
  outbox["paused"] = paused;
  Json uploaded = item("offline-member", kNow, Json(later));
  uploaded["uploaded"] = true;
  outbox["uploaded"] = uploaded;
  // A pause holds back a live item, as "paused" above shows, but not one whose envelope has
  // expired: this one is expected among the candidates.
  Json paused_expired = item("offline-member", kNow, Json(kNow - 1));
  paused_expired["paused"] = true;
  outbox["paused-expired"] = paused_expired;
  outbox["no-expiry"] = item("offline-member", kNow, std::nullopt);
  outbox["no-envelope"] = item("offline-member", kNow, std::nullopt, false);
  Json not_object = item("offline-member", kNow, std::nullopt);
  not_object["envelope"] = "text";
  outbox["envelope-not-object"] = not_object;
  Meta meta;
  // The selection is wider than the items with an upload wait: "no-expiry" is picked here, while
  // mailbox_upload_view gives no wait for an envelope without an expiry. "online-grace" was queued
  // at this very moment, so its 2 s have not passed.
  EXPECT_EQ(keys_of(mailbox_upload_candidates(outbox, meta, Json::array({"online-member"}), kNow)),
            (std::vector<std::string>{"due", "paused-expired", "no-expiry"}));
}

TEST(OnlinePeerListTest, SortedTextsWithoutDuplicates) {
  Json extra = Json::object();
  // The number and the null are skipped without failing the list, and the second "b" is folded
  // into the first.
  extra["onlinePeers"] = Json::array({"b", "a", 3, "b", nullptr});
  EXPECT_EQ(online_peer_list(extra), (std::vector<std::string>{"a", "b"}));
  extra["onlinePeers"] = "a";
  EXPECT_TRUE(online_peer_list(extra).empty());
  EXPECT_TRUE(online_peer_list(Json()).empty());
}

TEST(MailboxListingWalkTest, AcknowledgesOnlyWhatTheListingHeldAndTheRoomTookOrRefused) {
  struct Case {
    const char* name;
    std::optional<Json> answer;
    std::vector<ListedEnvelope> fates;  // one per envelope handed over, in order
    // Null and an empty array differ: the empty array is a successful walk with nothing to
    // acknowledge.
    Json ack_ids;                       // null: the walk fails with kMailboxListingInvalid
  };
  const Json three = Json::parse(R"({"messages":[{"id":"a"},{"id":"b"},{"id":"c"}]})");
  // A taken or refused envelope is acknowledged and a kept one is not. Ids are passed back as they
  // came, so the number 7 stays a number, while elements without an id are still handed over and
  // counted.
  const std::vector<Case> cases = {
      {"no answer", std::nullopt, {}, nullptr},
      {"no messages", Json::parse(R"({"ok":true})"), {}, nullptr},
      {"messages not an array", Json::parse(R"({"messages":{}})"), {}, nullptr},
      {"33 envelopes", Json{{"messages", Json(std::vector<Json>(33, Json{{"id", "x"}}))}}, {}, nullptr},
      {"empty listing", Json::parse(R"({"messages":[]})"), {}, Json::array()},
      {"all taken",
       three,
       {ListedEnvelope::taken, ListedEnvelope::taken, ListedEnvelope::taken},
       Json::parse(R"(["a","b","c"])")},
      {"a refused one is acknowledged, a kept one is not",
       three,
       {ListedEnvelope::refused, ListedEnvelope::kept, ListedEnvelope::taken},
       Json::parse(R"(["a","c"])")},
      {"an envelope without an id is taken but never acknowledged",
       Json::parse(R"({"messages":[{"envelope":{}},"text",{"id":7}]})"),
       {ListedEnvelope::taken, ListedEnvelope::taken, ListedEnvelope::taken},
       Json::parse("[7]")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t handed = 0;
    // `at` throws if the walk hands over more envelopes than the row has fates, so a surplus call
    // cannot go unnoticed.
    Result<MailboxListingWalk> walk =
        walk_mailbox_listing(c.answer, [&](const Json&) { return c.fates.at(handed++); });
    if (c.ack_ids.is_null()) {
      EXPECT_EQ(walk.error(), std::string(kMailboxListingInvalid));
      // A bad listing is rejected before its first envelope is handed over; the 33 envelopes are
      // refused as a whole, not cut short.
      EXPECT_EQ(handed, 0u);
      continue;
    }
    ASSERT_TRUE(walk.has_value()) << walk.error();
    EXPECT_EQ(walk->ack_ids, c.ack_ids);
    EXPECT_EQ(walk->listed, c.fates.size());
    // Each non-empty row holds at least one taken envelope, so a change is expected exactly where
    // something was listed.
    EXPECT_EQ(walk->changed, !c.fates.empty());
  }
}

TEST(MailboxListingWalkTest, ALocalFaultEndsTheWalkAtThatEnvelope) {
  const Json answer = Json::parse(R"({"messages":[{"id":"a"},{"id":"b"},{"id":"c"}]})");
  std::vector<std::string> handed;
  Result<MailboxListingWalk> walk =
      walk_mailbox_listing(answer, [&](const Json& element) -> Result<ListedEnvelope> {
        handed.push_back(element["id"].get<std::string>());
        // Failing on the second envelope shows both effects: "c" is never handed over, and the
        // callback's own error comes out instead of kMailboxListingInvalid.
        if (handed.size() == 2) return std::unexpected(std::string(kRecordsBusy));
        return ListedEnvelope::taken;
      });
  EXPECT_EQ(walk.error(), std::string(kRecordsBusy));
  EXPECT_EQ(handed, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace morvel
