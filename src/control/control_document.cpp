/*
 * Decides whether a signed control payload is genuine and whether it may take the place of the one
 * held. Verification runs from cheap to costly: the key set and the values first, then the public
 * key, then the signature over text rebuilt from the payload. That order matters, because the
 * value checks index members directly and the signed text carries no key names. The functions
 * share no state; callers pass in the clock time, the key and the held payload.
 */
#include "control/control_document.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "morvel/clock.h"
#include "morvel/crypto.h"
#include "morvel/deployment.h"
#include "morvel/encoding.h"

namespace morvel {
namespace {

// The 44 bytes less the 12-byte prefix leave the 32 raw bytes of an Ed25519 public key.
constexpr std::size_t kKeyDerSize = 44;
constexpr std::size_t kKeyPrefixSize = 12;
constexpr std::size_t kSignatureSize = 64;

// Sorting makes the signed text independent of the order in which the members arrived.
std::vector<std::string> sorted_keys(const Json& payload) {
  std::vector<std::string> keys = json_object_keys(payload);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// The match is exact: seven keys, or eight with "notice", and an unknown key fails. It must pass
// before values_acceptable, which reads members without looking for them first.
bool expected_key_set(const Json& payload) {
  std::vector<std::string> expected = {"app", "enabled", "issuedAt", "minVersion", "reason", "revision", "v"};
  if (payload.contains("notice")) expected.push_back("notice");
  std::sort(expected.begin(), expected.end());
  return same_text_list(sorted_keys(payload), expected);
}

bool values_acceptable(const Json& payload, std::uint64_t now_ms) {
  const Json& v = payload["v"];
  if (!v.is_number_integer() || safe_unsigned(v) != std::optional<std::uint64_t>(1)) return false;
  if (get_string(payload, "app") != std::optional<std::string_view>(kControlApp)) return false;
  if (!payload["enabled"].is_boolean()) return false;
  const Json& revision = payload["revision"];
  if (!is_unsigned_integer(revision) || revision.get<std::uint64_t>() == 0) return false;
  const Json& issued = payload["issuedAt"];
  if (!is_unsigned_integer(issued) || issued.get<std::uint64_t>() == 0) return false;
  // The sum is capped at the largest value instead of wrapping to a tiny limit. With now_ms at
  // 1'000'000 the limit is 1'300'000: that issuedAt passes and 1'300'001 fails.
  const std::uint64_t limit = now_ms > std::numeric_limits<std::uint64_t>::max() - kMaxIssuedAheadMs
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : now_ms + kMaxIssuedAheadMs;
  return issued.get<std::uint64_t>() <= limit;
}

}  // namespace

Json collect_payload_values(const Json& payload, std::span<const std::string> keys) {
  Json values = Json::array();
  for (const std::string& key : keys) {
    const Json* value = get_member(payload, key);
    values.push_back(value == nullptr ? Json(nullptr) : *value);
  }
  return values;
}

std::string control_signed_text(const Json& payload) {
  std::string text(kControlSignatureLabel);
  // Appended as a character, since appending the literal "\0" would add nothing.
  text.push_back('\0');
  text += compact(collect_payload_values(payload, sorted_keys(payload)));
  return text;
}

std::string control_document_binding(const Json& payload) { return sha256_hex(as_bytes(compact(payload))); }

Result<Json> verify_control_document(const Json& document, std::uint64_t now_ms,
                                     std::string_view verification_key) {
  const Json* payload = document.is_object() ? get_member(document, "payload") : nullptr;
  if (payload == nullptr || !payload->is_object()) return err_text(kPolicyInvalid);
  if (!expected_key_set(*payload) || !values_acceptable(*payload, now_ms)) return err_text(kPolicyInvalid);
  const std::string signed_text = control_signed_text(*payload);

  Result<Bytes> key = decode_base64url_strict(verification_key);
  // The size is checked before subspan, which has no defined result when the offset lies past the
  // end.
  if (!key || key->size() != kKeyDerSize) return err_text(kControlKeyInvalid);
  const ByteView public_key = ByteView(*key).subspan(kKeyPrefixSize);
  if (!is_valid_ed25519_point(public_key)) return err_text(kControlKeyInvalid);

  std::optional<std::string_view> signature_text = get_string(document, "signature");
  if (!signature_text) return err_text(kControlSignatureInvalid);
  Result<Bytes> signature = decode_base64url_strict(*signature_text);
  if (!signature || signature->size() != kSignatureSize) return err_text(kControlSignatureInvalid);

  if (!ed25519_verify(public_key, as_bytes(signed_text), *signature))
    return err_text(kControlSignatureMismatch);
  return *payload;
}

Result<Json> verify_control_document(const Json& document) {
  return verify_control_document(document, now_ms(), control_verification_key());
}

// With revision 7 held, 8 is accepted and 6 refused. Another 7 passes only if the whole payload is
// equal, so fetching the same document again still counts as good.
bool revision_acceptable(const Json* held, const Json& candidate) {
  if (held == nullptr) return true;
  const Json* new_revision = get_member(candidate, "revision");
  const Json* held_revision = get_member(*held, "revision");
  if (new_revision != nullptr && is_unsigned_integer(*new_revision)) {
    if (held_revision == nullptr || !is_unsigned_integer(*held_revision) ||
        held_revision->get<std::uint64_t>() < new_revision->get<std::uint64_t>()) {
      return true;
    }
  }
  return json_equal(*held, candidate);
}

bool same_revision(const Json& a, const Json& b) {
  const Json* left = get_member(a, "revision");
  const Json* right = get_member(b, "revision");
  // Here at least one pointer is null, so they compare equal only when both are.
  if (left == nullptr || right == nullptr) return left == right;
  return json_equal(*left, *right);
}

}  // namespace morvel
