/*
 * Drives the saved-room, room-code, invitation and pending-slot channels through the program's
 * real channel table and checks their answers and what they store. A request goes from call
 * through the dispatcher's gates to the operation, which works on the fixture's records, policy
 * and native services. Tests then look into the vault, the room store, the event sink and the
 * shell calls. The records lock is taken in short blocks, because a request that needs the records
 * waits while a test holds it. Time comes from the fixture's clock and the TZ variable, on which
 * the expiry of burning codes depends.
 */
#include "bridge/saved_rooms.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "bridge/room_channels.h"
#include "morvel/crypto.h"
#include "morvel/deployment.h"
#include "morvel/encoding.h"
#include "morvel/invite.h"
#include "router_fixture.h"

namespace morvel {
namespace {

using fakes::burn_room_code;
using fakes::kTestNow;
using fakes::lasting_room_code;
using fakes::room_id_of;

// Returns the keys in the order the object holds them. The tests rely on that being insertion
// order, for instance to tell the oldest stored owner from the newest.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// The JSON object a version-5 code carries.
Json object_of_code(const std::string& code) {
  // The prefix is four characters long, which is what substr(4) removes before decoding.
  EXPECT_TRUE(code.starts_with("HM5-")) << code;
  Bytes text = decode_base64url_strict(code.substr(4)).value();
  return parse_json(std::string(text.begin(), text.end())).value();
}

// Sets TZ for one scope and puts the previous value back.
class ZoneScope {
 public:
  // TZ belongs to the whole process, so a test that changes it has to undo that even when an
  // assertion leaves early. The destructor takes care of it.
  explicit ZoneScope(const char* zone) {
    // The returned pointer refers to the environment itself and may be invalid after setenv, so
    // the text is copied first.
    const char* previous = std::getenv("TZ");
    if (previous != nullptr) previous_ = previous;
    ::setenv("TZ", zone, 1);
    // The C library keeps the zone it last read. tzset makes it read the new value.
    tzset();
  }
  ~ZoneScope() {
    // A variable that was not set is removed again, since an empty TZ is not the same as none.
    if (previous_) {
      ::setenv("TZ", previous_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    // Needed after restoring too, or later time conversions could go on using this scope's zone.
    tzset();
  }

 private:
  // Empty when TZ was not set before.
  std::optional<std::string> previous_;
};

// Helpers for one-argument requests and for looking into the vault. The vault helpers take the
// records lock themselves, so they must not be called while a test already holds it.
class SavedRoomsTest : public fakes::RouterFixture {
 protected:
  // Wraps the argument in the array the dispatcher expects. Passing Json() therefore sends [null],
  // one argument that is null, and not an empty array.
  Result<Json> call(std::string channel, Json argument) {
    return dispatch(legacy_channels(), std::move(channel), Json::array({std::move(argument)}));
  }
  // An absent item gives an empty optional. A store error throws from value() and fails the test.
  std::optional<Json> vault_item(std::string_view name) {
    auto locked = records_->lock(kRecordsBusy);
    return vault_get((*locked)->store, name).value();
  }
  void put_vault_item(std::string_view name, const Json& value) {
    auto locked = records_->lock(kRecordsBusy);
    ASSERT_TRUE(vault_put((*locked)->store, name, value).has_value());
  }
  // Null when nothing was ever stored, which differs from the empty object a discard writes.
  Json owners() { return vault_item(kCreatedOwnersItem).value_or(Json()); }
  // Removes the permit for the rest of the test; there is no helper that puts it back.
  void drop_local_permit() { **policy_.state.permit.lock("busy") = std::nullopt; }
  // Computed in the zone in force at the moment of the call, as the operation does for a burning
  // code.
  static std::int64_t next_midnight() { return next_local_midnight(kTestNow).value(); }
};

// Each code is checked three ways: as the raw JSON it carries, as the decoder reads it, and
// against the owner entry stored on this device.
TEST_F(SavedRoomsTest, GenerateBuildsTheCodeTheArgumentAsksFor) {
  struct Case {
    std::string name;
    Json argument;
    std::string retention;
    bool burns;
    std::string relay;
  };
  const std::string relay = "wss://relay.example.net";
  // A missing, null or non-text retention all mean "burn". The default relay is filled in for the
  // internet mode when none or an empty one is given, while lan drops even a relay that was
  // passed.
  const std::vector<Case> cases{
      {"lan, nothing else", Json{{"mode", "lan"}}, "burn", true, ""},
      {"lan ignores a relay", Json{{"mode", "lan"}, {"relayUrl", relay}}, "burn", true, ""},
      {"offline kept", Json{{"mode", "offline"}, {"retention", "room"}}, "room", false, ""},
      {"internet kept, no relay", Json{{"mode", "internet"}, {"retention", "room"}}, "room", false,
       default_relay_url()},
      {"internet kept, empty relay", Json{{"mode", "internet"}, {"retention", "room"}, {"relayUrl", ""}},
       "room", false, default_relay_url()},
      {"auto with its relay", Json{{"mode", "auto"}, {"relayUrl", relay}}, "burn", true, relay},
      {"retention null burns", Json{{"mode", "lan"}, {"retention", nullptr}}, "burn", true, ""},
      {"retention not a text burns", Json{{"mode", "lan"}, {"retention", 3}}, "burn", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Json> answer = call("room-generate-code", c.argument);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    const std::string code = answer->get<std::string>();
    const Json object = object_of_code(code);
    // The key order is part of the code's format here, so reordering the fields fails even if the
    // values are right.
    EXPECT_EQ(keys_of(object), (std::vector<std::string>{"v", "mode", "retention", "expiresAt", "relayUrl",
                                                         "secret", "ownerPublicKey"}));
    EXPECT_EQ(object["v"], 5);
    EXPECT_EQ(object["mode"], c.argument["mode"]);
    EXPECT_EQ(object["retention"], c.retention);
    // A burning room ends at the next local midnight; a kept one carries 0 for no end.
    EXPECT_EQ(object["expiresAt"].get<std::int64_t>(), c.burns ? next_midnight() : 0);
    EXPECT_EQ(object["relayUrl"], c.relay);
    EXPECT_EQ(decode_base64url_strict(object["secret"].get<std::string>()).value().size(), 32u);

    // The decoded code agrees with the object, and this device keeps the owner seed of its key.
    RoomInvite invite = decode_room_code(code, kTestNow).value();
    EXPECT_EQ(invite.version, 5);
    EXPECT_EQ(invite.mode, object["mode"]);
    EXPECT_EQ(invite.retention, c.retention);
    EXPECT_EQ(invite.expires_at, object["expiresAt"].get<std::uint64_t>());
    EXPECT_EQ(invite.relay_url, c.relay);
    EXPECT_EQ(invite.owner_public_key, object["ownerPublicKey"]);
    // The discovery tag is the key under which the owner entry is stored. It is copied out before
    // the invite is wiped.
    const std::string room = invite.discovery_tag;
    wipe_room_invite(invite);
    // The rows share one vault, so entries pile up and each row looks up its own room.
    const Json entry = owners()[room];
    EXPECT_EQ(keys_of(entry), (std::vector<std::string>{"seed", "code", "createdAt"}));
    EXPECT_EQ(entry["code"], code);
    EXPECT_EQ(entry["createdAt"], kTestNow);
    const Bytes seed = decode_base64url_strict(entry["seed"].get<std::string>()).value();
    // The public key is derived again from the stored seed and must match the one in the code.
    // Otherwise this device could not prove it owns the room.
    EXPECT_EQ(encode_base64url(ed25519_public_from_seed(seed).value()), object["ownerPublicKey"]);
  }
}

// A refusal must leave no owner entry behind. The rows share one vault, so an entry written by one
// of them would also fail the rows after it.
TEST_F(SavedRoomsTest, GenerateRefusals) {
  struct Case {
    std::string name;
    Json argument;
    bool local_permit;
    std::string error;
  };
  // The order of checks shows in the combined rows. Without a mode and without a local permit the
  // permit's text wins, so the permit is checked first. The internet row uses a bad retention to
  // show it got past the permit check.
  const std::vector<Case> cases{
      {"retention x", Json{{"mode", "lan"}, {"retention", "x"}}, true, std::string(kClearingRuleInvalid)},
      {"mode LAN", Json{{"mode", "LAN"}}, true, std::string(kRoomModeInvalid)},
      {"mode 7", Json{{"mode", 7}}, true, std::string(kRoomModeInvalid)},
      {"no mode", Json::object(), true, std::string(kRoomModeInvalid)},
      {"no mode, no local permit", Json::object(), false, std::string(kLocalTransportNeedsRenewal)},
      {"lan, no local permit", Json{{"mode", "lan"}}, false, std::string(kLocalTransportNeedsRenewal)},
      {"internet needs no local permit", Json{{"mode", "internet"}, {"retention", "lots"}}, false,
       std::string(kClearingRuleInvalid)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Dropping the permit lasts for the remaining rows, so those that need it have to come first
    // in the list.
    if (!c.local_permit) drop_local_permit();
    Result<Json> answer = call("room-generate-code", c.argument);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), c.error);
    EXPECT_FALSE(vault_item(kCreatedOwnersItem).has_value());
  }
}

// The dispatcher lets this channel through under a paused service and the operation itself decides
// by mode, so a lan code can still be made.
TEST_F(SavedRoomsTest, GenerateUnderAPausedServiceRefusesOnlyTheInternet) {
  policy_.state.usable = false;
  Result<Json> internet = call("room-generate-code", Json{{"mode", "internet"}});
  ASSERT_FALSE(internet.has_value());
  EXPECT_EQ(internet.error(), kSoftwareUnusable);
  EXPECT_TRUE(call("room-generate-code", Json{{"mode", "lan"}}).has_value());
}

// With 32 entries stored, the new one would be number 33, so the first stored, room-0, is dropped.
// That leaves room-1 in front and the new room at the end.
TEST_F(SavedRoomsTest, GenerateKeepsTheNewestThirtyTwoOwners) {
  Json stored = Json::object();
  // Stored in counting order, which makes room-0 the oldest. The entries need no real seed, since
  // they are only counted and moved.
  for (int i = 0; i < 32; ++i) stored["room-" + std::to_string(i)] = Json{{"seed", "s"}};
  put_vault_item(kCreatedOwnersItem, stored);
  Result<Json> answer = call("room-generate-code", Json{{"mode", "lan"}});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  const Json kept = owners();
  ASSERT_EQ(kept.size(), 32u);
  EXPECT_FALSE(kept.contains("room-0"));
  const std::vector<std::string> keys = keys_of(kept);
  EXPECT_EQ(keys.front(), "room-1");
  EXPECT_EQ(keys.back(), room_id_of(answer->get<std::string>()));
}

// A damaged item is not overwritten. Generating refuses, because writing a fresh object would lose
// whatever is there, while discarding has nothing to remove and answers normally.
TEST_F(SavedRoomsTest, OwnersThatAreNotAnObject) {
  put_vault_item(kCreatedOwnersItem, Json("not an object"));
  Result<Json> generated = call("room-generate-code", Json{{"mode", "lan"}});
  ASSERT_FALSE(generated.has_value());
  EXPECT_EQ(generated.error(), kCreatedOwnersInvalid);
  // Discarding leaves the item as it is.
  Result<Json> discarded = call("room-discard-code", Json(lasting_room_code(3)));
  ASSERT_TRUE(discarded.has_value()) << discarded.error();
  EXPECT_EQ(owners(), Json("not an object"));
}

// Discarding gives the same answer whether or not the room was known, and the remaining owners
// must keep their order, because that order decides which is dropped first when the list is full.
TEST_F(SavedRoomsTest, DiscardRemovesOnlyItsRoom) {
  // Nothing stored yet: an empty object is written.
  ASSERT_TRUE(call("room-discard-code", Json(lasting_room_code(3))).value().get<bool>());
  // An empty object, not the null that owners() gives for an absent item.
  EXPECT_EQ(owners(), Json::object());

  std::vector<std::string> codes;
  for (int i = 0; i < 3; ++i) {
    Result<Json> code = call("room-generate-code", Json{{"mode", "lan"}});
    ASSERT_TRUE(code.has_value()) << code.error();
    codes.push_back(code->get<std::string>());
  }
  // Taken from the vault and not from the codes, since the entries are keyed by room id.
  const std::vector<std::string> before = keys_of(owners());
  // A code never generated here: true, the others in their order.
  EXPECT_EQ(call("room-discard-code", Json(lasting_room_code(9))).value(), Json(true));
  EXPECT_EQ(keys_of(owners()), before);
  // The middle one, given as its link.
  EXPECT_EQ(call("room-discard-code", Json("morvel://join/#" + codes[1])).value(), Json(true));
  // Indexes 0 and 2 of the earlier list stay, in that order. Removal must not move the last entry
  // into the gap.
  EXPECT_EQ(keys_of(owners()), (std::vector<std::string>{before[0], before[2]}));

  // An argument that is not a text gets the general code error; a text that fails to decode gets
  // the decoder's own error.
  Result<Json> number = call("room-discard-code", Json(5));
  ASSERT_FALSE(number.has_value());
  EXPECT_EQ(number.error(), kRoomCodeInvalid);
  // The end lies one millisecond before the test's now, so the code is well formed and refused for
  // its time alone.
  Result<Json> expired = call("room-discard-code", Json(burn_room_code(4, kTestNow - 1)));
  ASSERT_FALSE(expired.has_value());
  EXPECT_EQ(expired.error(), decode_room_code(burn_room_code(4, kTestNow - 1), kTestNow).error());
}

// Local days are not all 24 hours long, so adding a fixed day or rounding in UTC gives wrong
// results near a clock change.
TEST(NextLocalMidnightTest, FollowsTheZone) {
  struct Case {
    const char* zone;
    std::int64_t now;
    std::optional<std::int64_t> midnight;  // none: "本机日期无效"
  };
  // From noon in Shanghai to midnight is 43,200,000 ms, and 1685592000000 plus that gives the
  // expected value. The last row guards negative times: -1 belongs to the day before the epoch, so
  // its midnight is 0, where rounding toward zero would give 86,400,000.
  const std::vector<Case> cases{
      // Noon of 2023-03-11 in Havana: the clock jumps from 23:59:59 to 01:00 on the 12th.
      {"America/Havana", 1678554000000, std::nullopt},
      // Noon of 2023-11-04 in Havana: midnight of the 5th comes twice; the first is 04:00 UTC.
      {"America/Havana", 1699113600000, 1699156800000},
      // Noon of 2023-06-01 in Shanghai: midnight is 16:00 UTC.
      {"Asia/Shanghai", 1685592000000, 1685635200000},
      // A moment just before midnight still belongs to its day; midnight itself begins the next.
      {"Asia/Shanghai", 1685635199999, 1685635200000},
      {"Asia/Shanghai", 1685635200000, 1685635200000 + 86'400'000},
      {"UTC", 0, 86'400'000},
      {"UTC", -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.now));
    // Lives for one row, so the zone is restored before the next row sets its own.
    ZoneScope zone(c.zone);
    Result<std::int64_t> midnight = next_local_midnight(c.now);
    if (c.midnight) {
      ASSERT_TRUE(midnight.has_value()) << midnight.error();
      EXPECT_EQ(*midnight, *c.midnight);
    } else {
      ASSERT_FALSE(midnight.has_value());
      EXPECT_EQ(midnight.error(), kLocalDateInvalid);
    }
  }
}

// Uses the Havana day whose following midnight is skipped. No retention means a burning code,
// which needs that midnight and so cannot be made.
TEST_F(SavedRoomsTest, GenerateOnADayWithoutMidnight) {
  ZoneScope zone("America/Havana");
  // The local permit's window does not reach back to that day; the internet needs none.
  policy_.clock.set_wall_ms(1678554000000);
  Result<Json> burn = call("room-generate-code", Json{{"mode", "internet"}});
  ASSERT_FALSE(burn.has_value());
  EXPECT_EQ(burn.error(), kLocalDateInvalid);
  // A kept room needs no midnight.
  Result<Json> kept = call("room-generate-code", Json{{"mode", "internet"}, {"retention", "room"}});
  EXPECT_TRUE(kept.has_value()) << kept.error();
}

// Reading a slot empties it, so the second request answers null. Asking again is therefore
// harmless, but a front end that drops the first answer cannot get it back.
TEST_F(SavedRoomsTest, PendingSlotsAnswerOnce) {
  store_pending_invitation("HM3-code");
  EXPECT_EQ(call("invitation-pending", Json()).value(), Json("HM3-code"));
  EXPECT_EQ(call("invitation-pending", Json()).value(), Json());
  const Json activation{{"id", "r"}, {"messageId", "m"}, {"activationId", "a"}};
  ASSERT_TRUE(store_pending_activation(activation).has_value());
  EXPECT_EQ(call("notification-pending", Json()).value(), activation);
  EXPECT_EQ(call("notification-pending", Json()).value(), Json());
  // Neither needs an allowed version or an unlocked chat.
  policy_.state.version_allowed = false;
  set_privacy_lock(true);
  EXPECT_EQ(call("invitation-pending", Json()).value(), Json());
  EXPECT_EQ(call("notification-pending", Json()).value(), Json());
}

// Shows that a broken slot lock comes out as an error text and not as an empty slot, which would
// look like nothing pending.
TEST_F(SavedRoomsTest, BrokenPendingSlots) {
  // Local slots take the place of the process-wide ones, because poisoning those would break every
  // later test that uses them.
  Guarded<std::optional<std::string>> invitation;
  Guarded<std::optional<Json>> activation;
  (*invitation.lock("busy")).poison();
  (*activation.lock("busy")).poison();
  // A copy of the program's table, so replacing two operations does not affect other tests.
  ChannelTable table(legacy_channels());
  table.set_lock_free("invitation-pending",
                      take_invitation_operation([&]() -> Result<std::optional<std::string>> {
                        auto locked = invitation.lock(kInvitationBusy);
                        if (!locked) return std::unexpected(locked.error());
                        // Takes the value and empties the slot under the same lock, so two readers
                        // cannot both get it.
                        return std::exchange(**locked, std::nullopt);
                      }));
  table.set_lock_free("notification-pending", take_activation_operation([&]() -> Result<std::optional<Json>> {
                        auto locked = activation.lock(kActivationBusy);
                        if (!locked) return std::unexpected(locked.error());
                        return std::exchange(**locked, std::nullopt);
                      }));
  Result<Json> invitation_answer = dispatch(table, "invitation-pending", Json::array());
  ASSERT_FALSE(invitation_answer.has_value());
  EXPECT_EQ(invitation_answer.error(), "邀请状态忙");
  Result<Json> activation_answer = dispatch(table, "notification-pending", Json::array());
  ASSERT_FALSE(activation_answer.has_value());
  EXPECT_EQ(activation_answer.error(), "通知状态忙");
}

// Covers the accepted ways to hand over a code: a link, with or without the slash and with percent
// escapes, a text with blanks around it, or the clipboard. Each comes back as the plain code.
TEST_F(SavedRoomsTest, InvitationDecode) {
  const std::string code = lasting_room_code(7);
  std::string escaped = code;
  // Escapes the first dash, the one after the prefix, so the decoder sees a valid code only if the
  // escape is resolved first.
  escaped.replace(escaped.find('-'), 1, "%2D");
  EXPECT_EQ(call("invitation-decode", Json("morvel://join#" + escaped)).value(), Json(code));
  EXPECT_EQ(call("invitation-decode", Json("  " + code + "\n")).value(), Json(code));
  // A text argument is used as it is, so the helper must not have been asked for the clipboard.
  EXPECT_TRUE(services_.requests().empty());

  // Anything but a text reads the clipboard.
  services_.answer(Json("morvel://join/#" + code));
  EXPECT_EQ(call("invitation-decode", Json()).value(), Json(code));
  // Exactly one request, with no payload.
  ASSERT_EQ(services_.requests().size(), 1u);
  EXPECT_EQ(services_.requests()[0].command, "clipboard-text");
  EXPECT_TRUE(services_.requests()[0].payload.is_null());
  // A clipboard answer that is not a text counts as the empty text.
  services_.answer(Json(5));
  // An object is not a text either, so this goes to the clipboard too and gets the prepared
  // number.
  Result<Json> not_text = call("invitation-decode", Json::object());
  ASSERT_FALSE(not_text.has_value());
  EXPECT_EQ(not_text.error(), decode_room_code("", kTestNow).error());
  // An error of the helper is passed on as it is, so the caller can tell it from a bad code.
  services_.fail(kNativeServiceClosed);
  Result<Json> closed = call("invitation-decode", Json());
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error(), kNativeServiceClosed);

  const std::string expired = burn_room_code(4, kTestNow - 1);
  Result<Json> late = call("invitation-decode", Json(expired));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), decode_room_code(expired, kTestNow).error());
  // Unlike invitation-pending, this channel is subject to the version gate, even for a valid code.
  policy_.state.version_allowed = false;
  Result<Json> refused = call("invitation-decode", Json(code));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), kVersionRestricted);
}

// The link in the answer is built from the decoded code and not copied from the input, so all
// accepted spellings lead to one form, with the slash before the hash sign.
TEST_F(SavedRoomsTest, InvitationLinksAreRebuiltFromTheCode) {
  const std::string code = lasting_room_code(7);
  const std::string link = "morvel://join/#" + code;
  EXPECT_EQ(call("invitation-create", Json(code)).value(), (Json{{"link", link}}));
  EXPECT_EQ(call("invitation-create", Json(link)).value(), (Json{{"link", link}}));
  Result<Json> number = call("invitation-create", Json(5));
  ASSERT_FALSE(number.has_value());
  EXPECT_EQ(number.error(), kRoomCodeInvalid);

  // The helper's answer is prepared before the call that will use it.
  services_.answer(Json("data:image/png;base64,QR"));
  Result<Json> qr = call("invitation-qr", Json("morvel://join#" + code));
  ASSERT_TRUE(qr.has_value()) << qr.error();
  EXPECT_EQ(keys_of(*qr), (std::vector<std::string>{"link", "dataURL"}));
  EXPECT_EQ((*qr)["link"], link);
  EXPECT_EQ((*qr)["dataURL"], "data:image/png;base64,QR");
  ASSERT_EQ(services_.requests().size(), 1u);
  EXPECT_EQ(services_.requests()[0].command, "qr-generate");
  // The helper receives the rebuilt link with the slash, although the request used the form
  // without it. The QR image and the returned link therefore say the same.
  EXPECT_EQ(services_.requests()[0].payload, (Json{{"value", link}}));
  // A refused code never reaches the helper.
  Result<Json> bad = call("invitation-qr", Json("HM5-nonsense"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), decode_room_code("HM5-nonsense", kTestNow).error());
  // Still the single request from the successful call.
  EXPECT_EQ(services_.requests().size(), 1u);
}

// Leaves traces of the room in the current-room field, the unopened list and the pending messages,
// then checks that deleting clears them all along with the stored row and the session.
TEST_F(SavedRoomsTest, DeleteTheOpenRoom) {
  {
    auto locked = records_->lock(kRecordsBusy);
    (*locked)->current_room = room_;
    (*locked)->unopened_rooms.push_back(UnopenedRoom{room_, "x"});
    (*locked)->pending_messages[room_]["m1"] = true;
  }
  EXPECT_EQ(call("saved-room-delete", Json(room_)).value(), Json(true));
  {
    auto locked = records_->lock(kRecordsBusy);
    EXPECT_FALSE((*locked)->rooms.contains(room_));
    EXPECT_TRUE((*locked)->unopened_rooms.empty());
    EXPECT_FALSE((*locked)->pending_messages.contains(room_));
    EXPECT_TRUE((*locked)->current_room.empty());
    // The row must be gone from the store as well, or the room would come back at the next start.
    EXPECT_FALSE(open_stored_room((*locked)->store, room_).value().has_value());
  }
  const std::vector<std::string> calls = shell_.calls();
  // The room's tasks stop before its messages are cleared, so a running task cannot add one
  // afterwards. The trailing space is an empty message id, meaning no particular message.
  const std::vector<std::string> expected{"stop_room_tasks " + room_, "clear_message " + room_ + " "};
  EXPECT_EQ(calls, expected);
  EXPECT_EQ(sink_.channels(), std::vector<std::string>{std::string(kSavedRoomsChangedChannel)});
  // The event has no content of its own; a listener has to fetch the list again.
  EXPECT_TRUE(sink_.events()[0].payload["envelope"].is_null());
  EXPECT_TRUE((**bridge_.lock("busy")).session_id.empty());
  // The front end's session is gone with the room.
  Result<Json> state = call("room-state", with_session());
  ASSERT_FALSE(state.has_value());
  EXPECT_EQ(state.error(), kSessionEndedReenter);
}

// The session is ended only when its own room is deleted, so after removing another one room-state
// must still answer.
TEST_F(SavedRoomsTest, DeleteAnotherRoomKeepsTheSession) {
  const std::string other = add_room(2);
  EXPECT_EQ(call("saved-room-delete", Json(other)).value(), Json(true));
  EXPECT_EQ((**bridge_.lock("busy")).room_id, room_);
  EXPECT_TRUE(call("room-state", with_session()).has_value());
  Result<Json> number = call("saved-room-delete", Json(3));
  ASSERT_FALSE(number.has_value());
  EXPECT_EQ(number.error(), kRoomIdInvalid);
}

// The store is asked before anything else is changed. If it refuses, the room stays in memory and
// on disk, its tasks keep running, no event goes out and the session stays.
TEST_F(SavedRoomsTest, DeleteRefusedByTheStoreChangesNothing) {
  {
    auto locked = records_->lock(kRecordsBusy);
    // An import in progress makes the store refuse the deletion, which gives the test a real
    // failure without damaging anything.
    ASSERT_TRUE(begin_import((*locked)->store).has_value());
  }
  Result<Json> answer = call("saved-room-delete", Json(room_));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), kRecordsBusy);
  {
    auto locked = records_->lock(kRecordsBusy);
    // The import is ended without being applied, so the checks below see the original rows.
    ASSERT_TRUE(finish_import((*locked)->store, false).has_value());
    EXPECT_TRUE((*locked)->rooms.contains(room_));
    EXPECT_TRUE(open_stored_room((*locked)->store, room_).value().has_value());
  }
  EXPECT_TRUE(shell_.calls().empty());
  EXPECT_TRUE(sink_.events().empty());
  EXPECT_EQ((**bridge_.lock("busy")).session_id, kSession);
}

TEST_F(SavedRoomsTest, RoomCodeAndTheListsUnderThePrivacyLock) {
  // The code and alias are those the fixture gave its first room.
  const Json expected{{"roomCode", lasting_room_code(1)}, {"alias", "me"}};
  EXPECT_EQ(call("saved-room-code", Json(room_)).value(), expected);
  // A text that names no room and an argument that is not a text have different errors.
  Result<Json> unknown = call("saved-room-code", Json("nope"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), kLocalRoomMissing);
  Result<Json> number = call("saved-room-code", Json(1));
  ASSERT_FALSE(number.has_value());
  EXPECT_EQ(number.error(), kRoomIdInvalid);

  set_privacy_lock(true);
  // The room id is no valid argument for some of these channels. They still answer with the lock's
  // text, so the gate comes before any look at the argument.
  for (const char* channel : {"saved-room-code", "saved-room-delete", "saved-room-unlock-retry",
                              "room-generate-code", "room-discard-code"}) {
    SCOPED_TRACE(channel);
    Result<Json> refused = call(channel, Json(room_));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), kPrivacyLockedUnlock);
  }
  // The list and the unread numbers stay available under the lock, unlike the room codes.
  Result<Json> list = call("saved-rooms", Json());
  ASSERT_TRUE(list.has_value()) << list.error();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]["id"], room_);
  Result<Json> unread = call("unread-state", Json());
  ASSERT_TRUE(unread.has_value()) << unread.error();
  EXPECT_TRUE(unread->contains("revision"));
}

// A retry opens a room whose row is stored but which is not among the open ones, then answers as
// saved-room-code would.
TEST_F(SavedRoomsTest, UnlockRetry) {
  // A room stored but not open yet, as after a start without the record key's authorisation.
  const std::string pending = add_room(2);
  {
    auto locked = records_->lock(kRecordsBusy);
    (*locked)->rooms.erase(pending);
    (*locked)->unopened_rooms.push_back(UnopenedRoom{pending, std::string(kRoomRecordUnreadable)});
  }
  // Asking for the code does not open a pending room by itself; it counts as missing until a retry
  // succeeds.
  Result<Json> before = call("saved-room-code", Json(pending));
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error(), kLocalRoomMissing);

  struct Case {
    std::string name;
    std::string room;
    std::optional<std::string> code;  // none: "本机房间不存在"
  };
  // The order matters: the first request for the pending room opens it, and the second finds it
  // open and must give the same answer.
  const std::vector<Case> cases{
      {"an open room", room_, lasting_room_code(1)},
      {"a pending room", pending, lasting_room_code(2)},
      {"the pending room, now open", pending, lasting_room_code(2)},
      {"an unknown room", "unknown-room", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Json> answer = call("saved-room-unlock-retry", Json(c.room));
    if (c.code) {
      ASSERT_TRUE(answer.has_value()) << answer.error();
      EXPECT_EQ(*answer, (Json{{"roomCode", *c.code}, {"alias", "me"}}));
    } else {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error(), kLocalRoomMissing);
    }
  }
  auto locked = records_->lock(kRecordsBusy);
  // The opened room has left the list, so a later start of the same work would not find it twice.
  EXPECT_TRUE((*locked)->unopened_rooms.empty());
}

TEST_F(SavedRoomsTest, UnlockRetryAnswersTheReopeningsRefusal) {
  // A row that no longer opens with the record key stays on the list with the reopening's text.
  const std::string pending = room_id_of(lasting_room_code(5));
  {
    auto locked = records_->lock(kRecordsBusy);
    // Stored as a plain text in place of a sealed record, so the row exists but cannot be opened.
    ASSERT_TRUE(save_room((*locked)->store, pending, Json("sealed with another key")).has_value());
    (*locked)->unopened_rooms.push_back(UnopenedRoom{pending, std::string(kRoomRecordUnreadable)});
  }
  Result<Json> answer = call("saved-room-unlock-retry", Json(pending));
  ASSERT_FALSE(answer.has_value());
  // The room is known, so the answer must not claim it is missing. The exact text is left to the
  // reopening code.
  EXPECT_NE(answer.error(), kLocalRoomMissing);
  auto locked = records_->lock(kRecordsBusy);
  // A failed retry keeps the entry, so the user can try again later.
  ASSERT_EQ((*locked)->unopened_rooms.size(), 1u);
}

// With nothing stored the answer is null and not an error, so a first start needs no special
// handling.
TEST_F(SavedRoomsTest, LastRoom) {
  EXPECT_EQ(call("saved-room-last", Json()).value(), Json());
  put_vault_item(kLastRoomItem, Json(room_));
  EXPECT_EQ(call("saved-room-last", Json()).value(), Json(room_));
}

}  // namespace
}  // namespace morvel
