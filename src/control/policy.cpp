/*
 * Turns signed control documents into flags, a time-limited permit and a status object, and
 * answers from them whether the program may be used and may use local transport. A document takes
 * effect through apply_control_document, which parses and verifies it, checks its revision,
 * updates the slots of PolicyState and stores the document last. The gates later read those slots
 * without looking at the document again, and policy_status combines the stored status with fresh
 * gate answers. The overloads without a state argument run the same code on the state that
 * policy_state() selects.
 */
#include "control/policy.h"

#include <array>
#include <iostream>
#include <limits>

#include "common/signals.h"
#include "control/control_document.h"
#include "morvel/deployment.h"

namespace morvel {
namespace {

// Numeric form of kCompatibilityVersion. Change the two together: the comparison uses this array,
// the status reports the text.
constexpr std::array<std::uint32_t, 3> kCompatibility = {0, 19, 21};

// The sum is tested by subtraction, which cannot wrap: the maximum minus 5, plus 10, gives the
// maximum instead of 4.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

// One part of a version: digits with an optional leading plus sign, an unsigned 32-bit value.
std::optional<std::uint32_t> version_part(std::string_view part) {
  if (part.starts_with('+')) part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so value is at most 4294967295 before the next multiplication and
    // the 64-bit arithmetic cannot overflow, however long the text is. Leading zeros pass: "007"
    // is 7.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

Json notice_for(const Json& payload, bool confirmed, bool enabled, bool ok) {
  // A non-empty notice in the payload takes precedence over the built-in texts; an empty one
  // counts as absent.
  if (std::optional<std::string_view> notice = get_string(payload, "notice"); notice && !notice->empty()) {
    return Json(*notice);
  }
  if (!confirmed && ok) return Json(kNoticeConfirming);
  if (!enabled) return Json(kNoticePaused);
  return Json(kNoticeUpdate);
}

// A missing key becomes null instead of being left out, so an applied status has revision and
// minVersion in either case.
Json copy_member(const Json& payload, std::string_view key) {
  const Json* value = get_member(payload, key);
  return value == nullptr ? Json(nullptr) : *value;
}

Json applied_status(const Json& payload, bool confirmed) {
  const bool enabled = get_bool(payload, "enabled").value_or(false);
  const bool ok = enabled_for_this_version(payload);
  std::string_view phase = "disabled";
  // Tells the two refusals apart: enabled false or absent gives "disabled", while enabled true
  // with a minVersion that is too high or malformed gives "update-required".
  std::string_view reason = enabled ? "update-required" : "disabled";
  if (ok) {
    phase = confirmed ? "active" : "checking";
    reason = confirmed ? "active" : "verification-required";
  }
  Json status = Json::object();
  status["phase"] = phase;
  status["reason"] = reason;
  status["notice"] = notice_for(payload, confirmed, enabled, ok);
  status["revision"] = copy_member(payload, "revision");
  status["minVersion"] = copy_member(payload, "minVersion");
  if (confirmed) status["currentVersion"] = kCurrentVersion;
  status["compatibilityVersion"] = kCompatibilityVersion;
  status["offlineUnlimited"] = false;
  return status;
}

void drop_permit(PolicyState& state) {
  if (auto permit = state.permit.lock(kPolicyBusy)) **permit = std::nullopt;
}

// Sets both flags and the current binding; drops the permit when the version is not allowed.
void refresh_policy_flags(PolicyState& state, const Json& payload) {
  const bool ok = enabled_for_this_version(payload);
  state.usable = ok;
  state.version_allowed = ok;
  // The local-transport gate compares the permit's binding with this one, so a permit issued under
  // a different binding stops working here even when it is not dropped.
  if (auto binding = state.binding.lock(kPolicyBusy)) **binding = control_document_binding(payload);
  if (!ok) drop_permit(state);
}

std::atomic<PolicyState*>& current_state() {
  static std::atomic<PolicyState*> current{nullptr};
  return current;
}

}  // namespace

// The clock is kept by reference, so the one passed in must outlive the state.
PolicyState::PolicyState(std::string key, const Clock& clock_in)
    : verification_key(std::move(key)),
      clock(clock_in),
      recheck_wake(std::make_shared<WakeSignal>()),
      report_line([](std::string_view line) { std::cerr << line << "\n"; }) {}

PolicyState::~PolicyState() = default;

PolicyState& policy_state() {
  if (PolicyState* state = current_state().load()) return *state;
  // Built on the first call that finds no installed state, and kept until the program ends.
  static PolicyState application(control_verification_key(), system_clock());
  return application;
}

PolicyState* install_policy_state(PolicyState* state) { return current_state().exchange(state); }

bool enabled_for_this_version(const Json& payload) {
  if (get_bool(payload, "enabled") != std::optional<bool>(true)) return false;
  std::optional<std::string_view> text = get_string(payload, "minVersion");
  if (!text) return false;
  std::array<std::uint32_t, 3> parts{};
  std::size_t count = 0;
  std::string_view rest = *text;
  while (true) {
    const std::size_t dot = rest.find('.');
    if (count == parts.size()) return false;
    // Without a further dot, substr takes the whole rest. A trailing dot, as in "0.19.", leaves an
    // empty part, which version_part refuses.
    std::optional<std::uint32_t> part = version_part(rest.substr(0, dot));
    if (!part) return false;
    parts[count++] = *part;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (count != parts.size()) return false;
  // Arrays compare from the left, so 0.18.99 and 0.19.21 pass while 0.19.22 and 0.20.0 do not.
  return kCompatibility >= parts;
}

Result<Json> apply_control_document(PolicyState& state, std::string_view text, bool confirmed) {
  std::optional<Json> document = parse_json(text);
  if (!document) return err_text(kPolicyRecordCorrupt);
  Result<Json> payload = verify_control_document(*document, state.clock.wall_ms(), state.verification_key);
  if (!payload) return payload;
  // Held until the return, so two calls cannot interleave between the revision check and the
  // replacement of the document.
  auto held = state.held_document.lock(kPolicyBusy);
  if (!held) return std::unexpected(held.error());
  const Json* held_payload = **held ? &(**held)->payload : nullptr;
  if (!revision_acceptable(held_payload, *payload)) return err_text(kPolicyRefusedOlder);

  // Restoring the payload already held must not touch flags, status or confirmation time.
  // Otherwise a checkpoint sync shortly after a confirmed fetch would clear last_confirmation and
  // close the usage gate.
  const bool unchanged_restore = !confirmed && held_payload != nullptr && json_equal(*held_payload, *payload);
  if (!unchanged_restore) {
    refresh_policy_flags(state, *payload);
    // A restored document with a different payload clears the confirmation time, so the usage gate
    // stays closed until a fetch confirms it, even though usable may now be true.
    if (auto last = state.last_confirmation.lock(kPolicyBusy)) {
      **last = confirmed ? std::optional<MonoInstant>(state.clock.monotonic()) : std::nullopt;
    }
    if (confirmed && enabled_for_this_version(*payload)) {
      const std::uint64_t now = state.clock.wall_ms();
      // Both limits start from the same moment: with now = 1000, expires_at is 86401000 and the
      // monotonic deadline lies 86400000 ms ahead.
      TransportPermit fresh{control_document_binding(*payload), now, saturating_add(now, kPermitLifetimeMs),
                            state.clock.monotonic() + std::chrono::milliseconds(kPermitLifetimeMs)};
      if (auto permit = state.permit.lock(kPolicyBusy)) **permit = std::move(fresh);
    }
    if (auto status = state.held_status.lock(kPolicyBusy)) **status = applied_status(*payload, confirmed);
  }
  **held = HeldControlDocument{std::string(text), *payload};
  return payload;
}

bool usage_confirmed_recently(PolicyState& state) {
  auto last = state.last_confirmation.lock(kPolicyBusy);
  if (!last || !**last) return false;
  // Measured on the monotonic clock, so setting the wall clock does not stretch it. At exactly 45
  // s the gate is already closed.
  const bool recent = state.clock.monotonic() - ***last < kConfirmationLifetime;
  return recent && state.usable.load();
}

bool local_transport_permitted(PolicyState& state) {
  if (!state.version_allowed.load()) return false;
  {
    // The block releases this lock before the next one is taken. An unavailable lock counts as an
    // error, which keeps the gate closed.
    auto error = state.persistence_error.lock(kPolicyBusy);
    if (!error || **error) return false;
  }
  std::optional<std::string> binding = current_policy_binding(state);
  if (!binding) return false;
  auto permit = state.permit.lock(kPolicyBusy);
  if (!permit || !**permit) return false;
  const TransportPermit& held = ***permit;
  // Both clocks must agree. A wall clock set back to just after confirmed_at would make an old
  // permit look fresh, but the monotonic deadline still ends it; a clock set back before
  // confirmed_at fails at once.
  const std::uint64_t now = state.clock.wall_ms();
  return held.binding == *binding && held.confirmed_at <= now && now < held.expires_at &&
         state.clock.monotonic() < held.deadline;
}

void begin_policy_recheck(PolicyState& state) {
  // Only the usage gate closes. The version flag, the permit and last_confirmation stay, so local
  // transport can go on during the recheck.
  state.usable = false;
  if (auto status = state.held_status.lock(kPolicyBusy)) {
    Json checking = Json::object();
    checking["phase"] = "checking";
    checking["allowed"] = false;
    checking["notice"] = kNoticeRechecking;
    **status = std::move(checking);
  }
}

void request_policy_recheck(PolicyState& state) {
  // While the gate holds, the recheck runs in the background without interrupting use or changing
  // the status.
  if (!usage_confirmed_recently(state)) begin_policy_recheck(state);
  state.recheck_wake->notify();
}

Json policy_status(PolicyState& state) {
  Json status;
  if (auto held = state.held_status.lock(kPolicyBusy); held && **held) status = ***held;
  if (!status.is_object()) {
    status = Json::object();
    status["phase"] = "checking";
    status["notice"] = kNoticeChecking;
  }
  // Computed now and written over whatever the stored status says, because a confirmation can
  // lapse after that status was stored.
  const bool allowed = usage_confirmed_recently(state);
  status["allowed"] = allowed;
  status["localAllowed"] = state.version_allowed.load();
  status["localTransportAllowed"] = local_transport_permitted(state);
  Json expires = nullptr;
  // Reported whenever a permit is held, even if the gate refuses it; localTransportAllowed carries
  // the verdict.
  if (auto permit = state.permit.lock(kPolicyBusy); permit && **permit) expires = (**permit)->expires_at;
  status["localTransportExpiresAt"] = expires;
  {
    auto error = state.persistence_error.lock(kPolicyBusy);
    status["localTransportPersistenceError"] = !error || (**error).has_value();
  }
  if (!allowed && (!status.contains("reason") || status["reason"].is_null())) {
    status["reason"] = "verification-required";
  }
  if (!status.contains("currentVersion") || status["currentVersion"].is_null()) {
    status["currentVersion"] = kCurrentVersion;
  }
  if (!allowed) {
    std::optional<std::string_view> phase = get_string(status, "phase");
    // A stored "active" outlives its confirmation: 50 s after the last one, allowed is false and
    // the phase shown becomes "retrying", or "unavailable" when showFailure is true. Only the
    // returned copy changes.
    if (phase == "active" || phase == "recovering") {
      status["phase"] =
          get_bool(status, "showFailure") == std::optional<bool>(true) ? "unavailable" : "retrying";
      status["reason"] = "verification-required";
    }
  }
  return status;
}

std::optional<HeldControlDocument> held_control_document(PolicyState& state) {
  // Returns a copy, so the caller can go on to apply another document without holding this lock.
  auto held = state.held_document.lock(kPolicyBusy);
  if (!held) return std::nullopt;
  return **held;
}

std::optional<std::string> current_policy_binding(PolicyState& state) {
  auto binding = state.binding.lock(kPolicyBusy);
  if (!binding) return std::nullopt;
  return **binding;
}

void set_held_status(PolicyState& state, Json status) {
  if (auto held = state.held_status.lock(kPolicyBusy)) **held = std::move(status);
}

bool usage_confirmed_recently() { return usage_confirmed_recently(policy_state()); }

Result<void> ensure_software_usable() {
  if (!usage_confirmed_recently()) return err_text(kSoftwareUnusable);
  return {};
}

Result<void> ensure_version_allowed() {
  if (!policy_state().version_allowed.load()) return err_text(kVersionRestricted);
  return {};
}

bool local_transport_permitted() { return local_transport_permitted(policy_state()); }

Result<void> ensure_local_transport_permitted() {
  if (!local_transport_permitted()) return err_text(kLocalTransportNeedsRenewal);
  return {};
}

void begin_policy_recheck() { begin_policy_recheck(policy_state()); }
void request_policy_recheck() { request_policy_recheck(policy_state()); }
Json policy_status() { return policy_status(policy_state()); }

}  // namespace morvel
