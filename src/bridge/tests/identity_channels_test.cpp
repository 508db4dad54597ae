/*
 * Tests the identity channels: confirming a member's fingerprint, reading the identity view, and
 * the local verification that waits until the online members have answered. Confirmations run
 * through dispatch and are checked against the verified device list in the vault. A verification
 * runs as a coroutine on the pool, while the test thread plays the transport: it polls the room
 * record for the check's nonce and then writes the acknowledgements or an error into that record.
 * The two sides meet only in the room's stored extra data, so a test waits for the nonce before it
 * answers.
 */
#include "bridge/identity_channels.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "bridge/room_views.h"
#include "router_fixture.h"

namespace morvel {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kBob = "bob-bob-bob-bob-bob-bo";
constexpr std::string_view kCid = "cid-cid-cid-cid-cid-ci";

class IdentityChannelsTest : public fakes::RouterFixture {
 protected:
  // Both members are online, Bob by "lan" and Cid with the route "offline". That route does not
  // count as a public path: the successful verification below runs with exactly this setup.
  IdentityChannelsTest() {
    update_room([](Meta& meta) {
      meta.members.emplace(std::string(kBob),
                           Json{{"alias", "B"}, {"identity", {{"fingerprint", "FP-bob"}}}});
      meta.members.emplace(std::string(kCid),
                           Json{{"alias", "C"}, {"identity", {{"fingerprint", "FP-cid"}}}});
      meta.extra["onlinePeers"] = Json::array({std::string(kBob), std::string(kCid)});
      meta.extra["routes"] = Json{{std::string(kBob), "lan"}, {std::string(kCid), "offline"}};
    });
  }

  template <class Change>
  void update_room(Change change) {
    // The change is made on a copy and handed to persist_room under the same lock, so another
    // holder of the lock sees the old room or the new one, not a mixture.
    auto locked = records_->lock(kRecordsBusy);
    Meta meta = (*locked)->rooms.find(room_)->second.meta;
    change(meta);
    ASSERT_TRUE(persist_room(**locked, room_, std::move(meta)).has_value());
  }
  Json extra() { return (*records_->lock(kRecordsBusy))->rooms.find(room_)->second.meta.extra; }

  Result<Json> call(std::string channel, Json argument) {
    return dispatch(legacy_channels(), std::move(channel), Json::array({std::move(argument)}));
  }
  // A null argument means that the field is left out of the request, which is how the cases test a
  // missing fingerprint.
  Result<Json> confirm(Json peer, Json fingerprint) {
    Json argument = with_session();
    if (!peer.is_null()) argument["peerId"] = std::move(peer);
    if (!fingerprint.is_null()) argument["fingerprint"] = std::move(fingerprint);
    return call("room-identity-confirm", std::move(argument));
  }
  // Gives nullopt when the vault has no such item, which differs from an empty list.
  std::optional<Json> verified_devices() {
    auto locked = records_->lock(kRecordsBusy);
    return vault_get((*locked)->store, kVerifiedDevicesItem).value();
  }
  void put_verified_devices(Json value) {
    auto locked = records_->lock(kRecordsBusy);
    ASSERT_TRUE(vault_put((*locked)->store, kVerifiedDevicesItem, value).has_value());
  }

  // One local verification on the pool, with short polls.
  std::future<Result<Json>> start_verify(LocalCheckTiming timing = {5ms, 20s}) {
    return boost::asio::co_spawn(pool_, room_verify_local(app(), with_session(), timing),
                                 boost::asio::use_future);
  }
  // The wait of 60 s is longer than the default verification limit of 20 s, so a working
  // verification ends by its own timeout first. A stuck one becomes a test failure and does not
  // block the run.
  static Result<Json> answer_of(std::future<Result<Json>>& answer) {
    if (answer.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "the verification did not end in time";
      return err_text("timeout");
    }
    return answer.get();
  }
  // The nonce of the room's check once it differs from `other` (bounded wait); empty when none came.
  std::string wait_for_check(const std::string& other = "") {
    // At most 4000 rounds of 5 ms, about 20 s. A missing check reads as null, and since extra()
    // returns a copy, looking it up does not create the key in the room.
    for (int i = 0; i < 4000; ++i) {
      const Json nonce = extra()["localCheck"]["nonce"];
      if (nonce.is_string() && nonce.get<std::string>() != other) return nonce.get<std::string>();
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "no local check was stored";
    return "";
  }
  // What the transport does when the members answer.
  void answer_check(Json acked, std::optional<std::string> error = std::nullopt) {
    // The acknowledged list is replaced as a whole, so a second answer must name the earlier
    // members again.
    update_room([&](Meta& meta) {
      meta.extra["localCheck"]["acked"] = std::move(acked);
      if (error) meta.extra["localCheck"]["error"] = *error;
    });
  }
};

TEST_F(IdentityChannelsTest, ConfirmChecksTheMemberAndTheFingerprint) {
  struct Case {
    std::string name;
    Json peer;
    Json fingerprint;
    std::string error;
  };
  // The fingerprint is compared exactly: one trailing space is enough for a refusal, and so is a
  // fingerprint that belongs to a different member of the room.
  const std::vector<Case> cases{
      {"peer not a text", 5, "FP-bob", std::string(kMemberIdInvalid)},
      {"no fingerprint", std::string(kBob), Json(), std::string(kFingerprintInvalid)},
      {"unknown member", "nobody-nobody-nobody-n", "FP-bob", std::string(kMemberNotSecured)},
      {"another fingerprint", std::string(kBob), "FP-bob ", std::string(kDeviceIdentityChanged)},
      {"another member's fingerprint", std::string(kBob), "FP-cid", std::string(kDeviceIdentityChanged)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Json> answer = confirm(c.peer, c.fingerprint);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), c.error);
  }
  // With Bob gone from the online list, even his correct fingerprint is refused, with the same
  // error as a changed identity.
  update_room([](Meta& meta) { meta.extra["onlinePeers"] = Json::array({std::string(kCid)}); });
  Result<Json> offline = confirm(std::string(kBob), "FP-bob");
  ASSERT_FALSE(offline.has_value());
  EXPECT_EQ(offline.error(), kDeviceIdentityChanged);
  // None of the refusals above may have created the vault item.
  EXPECT_EQ(verified_devices(), std::nullopt);

  // An object where an array belongs counts as damage and is reported, not replaced by a new list.
  put_verified_devices(Json{{"FP-cid", true}});
  Result<Json> damaged = confirm(std::string(kCid), "FP-cid");
  ASSERT_FALSE(damaged.has_value());
  EXPECT_EQ(damaged.error(), kVerifiedDevicesInvalid);
}

TEST_F(IdentityChannelsTest, ConfirmStoresAFingerprintOnce) {
  Result<Json> first = confirm(std::string(kBob), "FP-bob");
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ((*first)["peers"][0]["peerId"], kBob);
  EXPECT_EQ((*first)["peers"][0]["verified"], true);
  EXPECT_EQ((*first)["peers"][1]["verified"], false);
  // Confirming again succeeds but adds no second entry, so the list still holds one fingerprint.
  ASSERT_TRUE(confirm(std::string(kBob), "FP-bob").has_value());
  EXPECT_EQ(verified_devices(), Json::array({"FP-bob"}));
  Result<Json> view = call("room-identity", with_session());
  ASSERT_TRUE(view.has_value()) << view.error();
  EXPECT_EQ(*view, *first);
}

TEST_F(IdentityChannelsTest, ConfirmRefusesThe513thDevice) {
  Json full = Json::array();
  // The fillers stop one short of the limit and FP-bob takes the last place, so the list is
  // exactly full.
  for (std::size_t i = 0; i < kMaxVerifiedDevices - 1; ++i) full.push_back("FP-" + std::to_string(i));
  full.push_back("FP-bob");
  put_verified_devices(full);
  // Already there: nothing to write, even when full.
  EXPECT_TRUE(confirm(std::string(kBob), "FP-bob").has_value());
  Result<Json> refused = confirm(std::string(kCid), "FP-cid");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), kVerifiedDevicesFull);
  // Dropping the first filler frees one place. Cid's fingerprint then goes to the end and the list
  // is back at the limit.
  full.erase(0);
  put_verified_devices(full);
  ASSERT_TRUE(confirm(std::string(kCid), "FP-cid").has_value());
  EXPECT_EQ(verified_devices()->size(), kMaxVerifiedDevices);
  EXPECT_EQ(verified_devices()->back(), "FP-cid");
}

TEST_F(IdentityChannelsTest, VerifyLocalRefusals) {
  struct Case {
    std::string name;
    Json online;
    Json routes;
    std::string error;
  };
  // One member on the internet, or one without a route, refuses the whole check. In the last case
  // Bob alone would pass, so the refusal comes from the 7 beside him.
  const std::vector<Case> cases{
      {"alone", Json::array(), Json::object(), std::string(kLocalCheckAlone)},
      {"no list", Json(), Json::object(), std::string(kLocalCheckAlone)},
      {"one on the internet", Json::array({std::string(kBob), std::string(kCid)}),
       Json{{std::string(kBob), "lan"}, {std::string(kCid), "internet"}}, std::string(kLocalCheckPublicPath)},
      {"a route missing", Json::array({std::string(kBob)}), Json::object(),
       std::string(kLocalCheckPublicPath)},
      {"a member that is not a text", Json::array({std::string(kBob), 7}), Json{{std::string(kBob), "lan"}},
       std::string(kMemberIdInvalid)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    update_room([&](Meta& meta) {
      meta.extra["onlinePeers"] = c.online;
      meta.extra["routes"] = c.routes;
    });
    std::future<Result<Json>> answer = start_verify();
    Result<Json> refused = answer_of(answer);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), c.error);
  }
}

TEST_F(IdentityChannelsTest, VerifyLocalAnswersOnceEveryMemberAnswered) {
  std::future<Result<Json>> answer = start_verify();
  const std::string nonce = wait_for_check();
  const Json check = extra()["localCheck"];
  EXPECT_EQ(nonce.size(), 32u);
  EXPECT_EQ(check["expected"], Json::array({std::string(kBob), std::string(kCid)}));
  // Queued for both members.
  const std::string queued = extra().dump();
  EXPECT_NE(queued.find("local-check"), std::string::npos);
  // One of two expected answers must not end the verification.
  answer_check(Json::array({std::string(kCid)}));
  // A record channel runs while the verification waits.
  EXPECT_TRUE(call("room-state", with_session()).has_value());
  // 30 ms covers about six polls of 5 ms, enough for the verification to see the partial answer
  // and go on waiting.
  EXPECT_EQ(answer.wait_for(30ms), std::future_status::timeout);
  // The answers are listed as Cid, Bob while the check expects Bob, Cid: the order does not
  // matter.
  answer_check(Json::array({std::string(kCid), std::string(kBob)}));
  Result<Json> verified = answer_of(answer);
  ASSERT_TRUE(verified.has_value()) << verified.error();
  std::vector<std::string> keys;
  for (auto it = verified->begin(); it != verified->end(); ++it) keys.push_back(it.key());
  // The order of the keys is part of the expected answer, not just their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"verified", "peerCount", "roundTripMs",
                                            "internetUnavailableVerified", "at"}));
  EXPECT_EQ((*verified)["verified"], true);
  EXPECT_EQ((*verified)["peerCount"], 2);
  EXPECT_EQ((*verified)["internetUnavailableVerified"], false);
  EXPECT_EQ((*verified)["at"], policy_.clock.wall_ms());
  // The finished check stays in place.
  EXPECT_EQ(extra()["localCheck"]["nonce"], nonce);
}

TEST_F(IdentityChannelsTest, VerifyLocalEndsOnTheTransportsError) {
  std::future<Result<Json>> answer = start_verify();
  wait_for_check();
  // No member has acknowledged, so the error alone ends the wait, and its text reaches the caller
  // unchanged.
  answer_check(Json::array(), "answer came over a public path");
  Result<Json> refused = answer_of(answer);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "answer came over a public path");
}

TEST_F(IdentityChannelsTest, VerifyLocalTimesOut) {
  // Nobody answers here, so the 100 ms limit ends the check.
  std::future<Result<Json>> answer = start_verify({5ms, 100ms});
  Result<Json> refused = answer_of(answer);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), kLocalCheckTimedOut);
}

TEST_F(IdentityChannelsTest, VerifyLocalEndsWithTheSession) {
  std::future<Result<Json>> answer = start_verify();
  // Waiting for the nonce makes sure that the session ends while the verification is already
  // waiting, not before it has begun.
  wait_for_check();
  ASSERT_TRUE(call("room-stop", with_session()).has_value());
  Result<Json> ended = answer_of(answer);
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error(), kSessionEnded);
}

TEST_F(IdentityChannelsTest, ASecondVerificationReplacesTheFirst) {
  std::future<Result<Json>> first = start_verify();
  // The first nonce must be known before the second verification starts. Waiting for a different
  // nonce then proves that the stored check was replaced, which the first one notices and reports.
  const std::string nonce = wait_for_check();
  std::future<Result<Json>> second = start_verify();
  wait_for_check(nonce);
  Result<Json> replaced = answer_of(first);
  ASSERT_FALSE(replaced.has_value());
  EXPECT_EQ(replaced.error(), kLocalCheckChanged);
  // The stored check now belongs to the second verification, so these acknowledgements complete
  // that one.
  answer_check(Json::array({std::string(kBob), std::string(kCid)}));
  EXPECT_TRUE(answer_of(second).has_value());
}

TEST_F(IdentityChannelsTest, TransparencyAndDiagnostics) {
  Result<Json> log = call("room-transparency", with_session());
  ASSERT_TRUE(log.has_value()) << log.error();
  EXPECT_TRUE(log->contains("events"));
  EXPECT_TRUE(log->contains("serverBytes"));
  // This call carries a null argument and no session, and still succeeds.
  Result<Json> copied = call("room-diagnostics-copy", Json());
  ASSERT_TRUE(copied.has_value()) << copied.error();
  EXPECT_EQ(shell_.count("copy_diagnostics"), 1u);
}

}  // namespace
}  // namespace morvel
