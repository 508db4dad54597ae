/*
 * Checks which use a signed policy document permits, and for how long. A confirmed document opens
 * two gates: a short one for general use that needs frequent confirmation, and a day-long permit
 * for local transport. The status is worked out from the held document and both gates when it is
 * read. The tests apply documents to a fresh fixture, move the monotonic and wall clocks apart
 * where it matters, and compare gates, status and errors. The last test repeats this through the
 * process-wide functions.
 */
#include "control/policy.h"

#include <gtest/gtest.h>

#include "common/signals.h"
#include "control_fixtures.h"

namespace morvel {
namespace {

using fakes::control_payload;
using fakes::kTestNow;
using fakes::PolicyFixture;
using std::chrono::seconds;

TEST(Policy, StatusTable) {
  struct Case {
    const char* name;
    bool confirmed;
    Json payload;
    const char* phase;
    const char* reason;
    std::string_view notice;
  };
  // Confirmation makes a difference only to a document that is active and new enough. One that is
  // paused or asks for a higher version disables the software even when unconfirmed. An empty
  // notice is treated like a missing one and gets the default text.
  const Case cases[] = {
      {"confirmed active", true, control_payload(), "active", "active", kNoticeUpdate},
      {"confirmed too old", true, control_payload(7, true, "0.19.22"), "disabled", "update-required",
       kNoticeUpdate},
      {"confirmed paused", true, control_payload(7, false), "disabled", "disabled", kNoticePaused},
      {"unconfirmed active", false, control_payload(), "checking", "verification-required",
       kNoticeConfirming},
      {"unconfirmed too old", false, control_payload(7, true, "0.20.0"), "disabled", "update-required",
       kNoticeUpdate},
      {"unconfirmed paused", false, control_payload(7, false), "disabled", "disabled", kNoticePaused},
      {"own notice", true, with(control_payload(), "notice", "维护中"), "active", "active", "维护中"},
      {"empty notice", true, with(control_payload(), "notice", ""), "active", "active", kNoticeUpdate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PolicyFixture f;
    Result<Json> applied = apply_control_document(f.state, f.signer.text(c.payload), c.confirmed);
    ASSERT_TRUE(applied) << applied.error();
    const Json status = policy_status(f.state);
    EXPECT_EQ(status["phase"], c.phase);
    EXPECT_EQ(status["reason"], c.reason);
    EXPECT_EQ(status["notice"], c.notice);
    EXPECT_EQ(status["revision"], 7);
    EXPECT_EQ(status["currentVersion"], kCurrentVersion);
    EXPECT_EQ(status["compatibilityVersion"], kCompatibilityVersion);
    EXPECT_EQ(status["offlineUnlimited"], false);
    const bool active = std::string_view(c.phase) == "active";
    EXPECT_EQ(status["allowed"], active);
    EXPECT_EQ(status["localTransportAllowed"], active);
    // localAllowed is wider than allowed: the unconfirmed active document leaves it true although
    // the phase is still "checking".
    EXPECT_EQ(status["localAllowed"],
              std::string_view(c.reason) != "update-required" && std::string_view(c.reason) != "disabled");
  }
}

// The order of the keys is part of what is checked, so a new key has to be added here at its
// place.
TEST(Policy, StatusKeysInOrder) {
  PolicyFixture f;
  ASSERT_TRUE(apply_control_document(f.state, f.signer.text(control_payload()), true));
  EXPECT_EQ(json_object_keys(policy_status(f.state)),
            (std::vector<std::string>{"phase", "reason", "notice", "revision", "minVersion", "currentVersion",
                                      "compatibilityVersion", "offlineUnlimited", "allowed", "localAllowed",
                                      "localTransportAllowed", "localTransportExpiresAt",
                                      "localTransportPersistenceError"}));
}

TEST(Policy, MinVersionTable) {
  struct Case {
    Json min_version;
    bool allowed;
  };
  // Parts are compared as numbers, so 0.1.99 lies below 0.19.21, the highest value accepted here.
  // A plus sign before a part is tolerated. There must be exactly three parts, all numeric, and
  // the value must be a string. The two large values lie on either side of the 32-bit limit, and
  // both are refused.
  const Case cases[] = {
      {"0.19.21", true},    {"0.19.20", true}, {"0.1.99", true},       {"+0.+19.+21", true},
      {"0.19.22", false},   {"0.20.0", false}, {"1.0.0", false},       {"0.19", false},
      {"0.19.21.0", false}, {"0.19.x", false}, {"0..21", false},       {"0.19.4294967296", false},
      {"-0.19.21", false},  {Json(19), false}, {Json(nullptr), false}, {"0.19.4294967295", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.min_version.dump());
    EXPECT_EQ(enabled_for_this_version(with(control_payload(), "minVersion", c.min_version)), c.allowed);
  }
  // A paused document is refused even though its version requirement is met.
  EXPECT_FALSE(enabled_for_this_version(control_payload(7, false)));
}

TEST(Policy, UsageGateHoldsFor44SecondsNot45) {
  PolicyFixture f;
  ASSERT_TRUE(apply_control_document(f.state, f.signer.text(control_payload()), true));
  f.clock.advance(seconds(44));
  EXPECT_TRUE(usage_confirmed_recently(f.state));
  EXPECT_EQ(policy_status(f.state)["phase"], "active");
  // Reaches exactly 45 seconds, so the end of the window is already outside it. Nothing else runs
  // in between; reading the status is enough to turn "active" into "retrying".
  f.clock.advance(seconds(1));
  EXPECT_FALSE(usage_confirmed_recently(f.state));
  const Json status = policy_status(f.state);
  EXPECT_EQ(status["allowed"], false);
  EXPECT_EQ(status["phase"], "retrying");
  EXPECT_EQ(status["reason"], "verification-required");
  // The permit lasts a day, not 45 s.
  EXPECT_TRUE(local_transport_permitted(f.state));
}

TEST(Policy, PermitPastItsWallEndIsRefusedWithItsDeadlineOpen) {
  PolicyFixture f;
  ASSERT_TRUE(apply_control_document(f.state, f.signer.text(control_payload()), true));
  EXPECT_TRUE(local_transport_permitted(f.state));
  // Setting the wall clock leaves the monotonic deadline untouched, so wall time alone decides
  // here. The window includes its start and excludes its end: the last millisecond passes and the
  // next one does not.
  f.clock.set_wall_ms(kTestNow + kPermitLifetimeMs - 1);
  EXPECT_TRUE(local_transport_permitted(f.state));
  f.clock.set_wall_ms(kTestNow + kPermitLifetimeMs);
  EXPECT_FALSE(local_transport_permitted(f.state));
  f.clock.set_wall_ms(kTestNow - 1);  // before confirmedAt
  EXPECT_FALSE(local_transport_permitted(f.state));
}

TEST(Policy, PermitPastItsDeadlineIsRefusedWithTheClockSetBack) {
  PolicyFixture f;
  ASSERT_TRUE(apply_control_document(f.state, f.signer.text(control_payload()), true));
  // The reverse of the test before: wall time is put back inside the window, but the monotonic
  // deadline has passed. Either limit is enough to refuse, so setting the clock back does not
  // prolong a permit.
  f.clock.advance(std::chrono::milliseconds(kPermitLifetimeMs));
  f.clock.set_wall_ms(kTestNow + 1000);  // the wall clock set back inside the window
  EXPECT_FALSE(local_transport_permitted(f.state));
  // The status goes on reporting the permit's wall-clock end although the permit no longer holds.
  EXPECT_EQ(policy_status(f.state)["localTransportExpiresAt"], kTestNow + kPermitLifetimeMs);
}

TEST(Policy, PermitFollowsTheCurrentDocumentAndPersistenceErrors) {
  PolicyFixture f;
  ASSERT_TRUE(apply_control_document(f.state, f.signer.text(control_payload(7)), true));
  // An unconfirmed newer document becomes the held one without issuing a permit, and so leaves the
  // old permit bound to a document that is no longer current.
  ASSERT_TRUE(apply_control_document(f.state, f.signer.text(control_payload(8)), false));
  // The permit was issued by revision 7; the current binding is now revision 8's.
  EXPECT_FALSE(local_transport_permitted(f.state));
  // Applying the same revision again is accepted because the payload is identical, and the
  // confirmation issues a permit for it.
  ASSERT_TRUE(apply_control_document(f.state, f.signer.text(control_payload(8)), true));
  EXPECT_TRUE(local_transport_permitted(f.state));
  **f.state.persistence_error.lock(kPolicyBusy) = "x";
  // The permit is still valid in itself; a recorded persistence error is enough to keep the gate
  // shut.
  EXPECT_FALSE(local_transport_permitted(f.state));
  EXPECT_EQ(policy_status(f.state)["localTransportPersistenceError"], true);
}

TEST(Policy, PausedDocumentClosesBothGatesAndDropsThePermit) {
  PolicyFixture f;
  ASSERT_TRUE(apply_control_document(f.state, f.signer.text(control_payload(7)), true));
  ASSERT_TRUE(apply_control_document(f.state, f.signer.text(control_payload(8, false)), true));
  EXPECT_FALSE(usage_confirmed_recently(f.state));
  EXPECT_FALSE(local_transport_permitted(f.state));
  EXPECT_FALSE(f.state.version_allowed.load());
  // The permit itself is removed, not just blocked, so there is nothing left to reopen.
  EXPECT_FALSE(f.state.permit.lock(kPolicyBusy).value()->has_value());
}

TEST(Policy, RefusalsChangeNothing) {
  PolicyFixture f;
  const std::string held = f.signer.text(control_payload(7));
  ASSERT_TRUE(apply_control_document(f.state, held, true));
  // The fake clock stands still from here on, so any difference from this status would come from a
  // refused document.
  const Json before = policy_status(f.state);
  struct Case {
    const char* name;
    std::string text;
    std::string_view error;
  };
  // All cases are applied as confirmed, which does not get them past the checks. The second and
  // third cover the revision rule: a lower number is refused, and so is the held number with
  // another payload.
  const Case cases[] = {
      {"not JSON", "{", kPolicyRecordCorrupt},
      {"older revision", f.signer.text(control_payload(6)), kPolicyRefusedOlder},
      {"same revision, other payload", f.signer.text(with(control_payload(7), "reason", "x")),
       kPolicyRefusedOlder},
      {"other key", fakes::ControlSigner().text(control_payload(9)), "签名不匹配"},
  };
  // The cases run against the same state, so each one also relies on the earlier refusals having
  // left it intact.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Json> applied = apply_control_document(f.state, c.text, true);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error(), c.error);
    EXPECT_TRUE(json_equal(policy_status(f.state), before));
    EXPECT_EQ(held_control_document(f.state)->raw, held);
  }
}

TEST(Policy, UnconfirmedReapplyOfTheHeldPayloadOnlyReplacesTheRawText) {
  PolicyFixture f;
  const Json payload = control_payload();
  ASSERT_TRUE(apply_control_document(f.state, f.signer.text(payload), true));
  const Json before = policy_status(f.state);
  Json spaced = f.signer.document(payload);
  // The same signed document with indentation: the text differs, while payload and signature stay
  // the same.
  const std::string other_text = spaced.dump(2);
  ASSERT_TRUE(apply_control_document(f.state, other_text, false));
  // An unconfirmed reapply must not take away the confirmation already given, or reloading the
  // held document would close an open gate.
  EXPECT_TRUE(usage_confirmed_recently(f.state));
  EXPECT_TRUE(json_equal(policy_status(f.state), before));
  EXPECT_EQ(held_control_document(f.state)->raw, other_text);
}

TEST(Policy, StatusWithoutAnyDocument) {
  PolicyFixture f;
  const Json expected = Json::parse(R"({"phase":"checking","notice":"正在确认软件使用状态","allowed":false,
      "localAllowed":true,"localTransportAllowed":false,"localTransportExpiresAt":null,
      "localTransportPersistenceError":false,"reason":"verification-required","currentVersion":"0.3.69"})");
  // Comparing the compact text checks the key order as well as the values. Without a document
  // there is no revision or minVersion key, and localAllowed is true while the other two gates are
  // shut.
  EXPECT_EQ(compact(policy_status(f.state)), compact(expected));
}

TEST(Policy, RecheckClosesALapsedGateAndWakesTheTask) {
  PolicyFixture f;
  ASSERT_TRUE(apply_control_document(f.state, f.signer.text(control_payload()), true));
  request_policy_recheck(f.state);  // the gate still holds: only the wake
  EXPECT_EQ(policy_status(f.state)["phase"], "active");
  // take() returns the pending wake and clears it, so the wake found after the second request
  // cannot be left over from the first.
  EXPECT_TRUE(f.state.recheck_wake->take());
  f.clock.advance(seconds(45));
  // With the confirmation lapsed, the request also replaces the status, giving "checking" with its
  // own notice where a plain read would give "retrying".
  request_policy_recheck(f.state);
  const Json status = policy_status(f.state);
  EXPECT_EQ(status["phase"], "checking");
  EXPECT_EQ(status["notice"], kNoticeRechecking);
  EXPECT_TRUE(f.state.recheck_wake->take());
  // A second take() finds nothing, so one request leaves one wake.
  EXPECT_FALSE(f.state.recheck_wake->take());
}

TEST(Policy, BrokenLocksCloseTheGates) {
  PolicyFixture f;
  ASSERT_TRUE(apply_control_document(f.state, f.signer.text(control_payload()), true));
  // The locks are poisoned one at a time, each followed by the check that depends on it. A gate
  // whose lock cannot be taken reads as closed, although the confirmation and permit behind it
  // were good a moment earlier.
  f.state.last_confirmation.lock(kPolicyBusy)->poison();
  EXPECT_FALSE(usage_confirmed_recently(f.state));
  f.state.permit.lock(kPolicyBusy)->poison();
  EXPECT_FALSE(local_transport_permitted(f.state));
  f.state.held_document.lock(kPolicyBusy)->poison();
  Result<Json> applied = apply_control_document(f.state, f.signer.text(control_payload(8)), true);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), kPolicyBusy);
  // The reader has no error to return, so a broken lock looks the same as holding no document.
  EXPECT_FALSE(held_control_document(f.state).has_value());
}

TEST(Policy, ProcessWideGatesFollowTheInstalledState) {
  PolicyFixture f;
  // The call returns the state it replaces, which the last line of the test puts back, since this
  // fixture ends with the test.
  PolicyState* previous = install_policy_state(&f.state);
  ASSERT_TRUE(apply_control_document(f.state, f.signer.text(control_payload()), true));
  EXPECT_TRUE(usage_confirmed_recently());
  EXPECT_TRUE(ensure_software_usable());
  EXPECT_TRUE(local_transport_permitted());
  // A whole permit lifetime is also far beyond 45 seconds, so this one step closes both gates,
  // each with its own error.
  f.clock.advance(std::chrono::milliseconds(kPermitLifetimeMs));
  Result<void> usable = ensure_software_usable();
  ASSERT_FALSE(usable);
  EXPECT_EQ(usable.error(), kSoftwareUnusable);
  Result<void> local = ensure_local_transport_permitted();
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error(), kLocalTransportNeedsRenewal);
  // The version check does not depend on time: it still passes after both gates have closed and
  // fails only once the flag is cleared.
  EXPECT_TRUE(ensure_version_allowed());
  f.state.version_allowed = false;
  Result<void> version = ensure_version_allowed();
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error(), kVersionRestricted);
  install_policy_state(previous);
}

}  // namespace
}  // namespace morvel
