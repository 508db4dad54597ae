// Control documents for tests: a signing key made in the test, payloads with one member changed at a time,
// and a policy state on a fake clock. Test code only.
#pragma once
#include <string>

#include "control/control_document.h"
#include "control/policy.h"
#include "morvel/clock.h"
#include "morvel/crypto.h"
#include "morvel/der.h"
#include "morvel/encoding.h"
#include "morvel/random.h"
#include "test_support.h"

namespace morvel::fakes {

inline constexpr std::uint64_t kTestNow = 1'800'000'000'000;

struct ControlSigner {
  SecretBytes seed = random_secret(32);
  std::string key = encode_der_key(kEd25519PublicDerPrefix, *ed25519_public_from_seed(seed));

  std::string signature(const Json& payload) const {
    return encode_base64url(*ed25519_sign(seed, as_bytes(control_signed_text(payload))));
  }
  Json document(const Json& payload) const {
    Json doc = Json::object();
    doc["payload"] = payload;
    doc["signature"] = signature(payload);
    return doc;
  }
  std::string text(const Json& payload) const { return compact(document(payload)); }
};

inline Json control_payload(std::uint64_t revision = 7, bool enabled = true,
                            std::string_view min_version = "0.19.21",
                            std::uint64_t issued_at = kTestNow - 60'000) {
  Json payload = Json::object();
  payload["app"] = "morvel";
  payload["enabled"] = enabled;
  payload["issuedAt"] = issued_at;
  payload["minVersion"] = min_version;
  payload["reason"] = "scheduled";
  payload["revision"] = revision;
  payload["v"] = 1;
  return payload;
}

// A policy state on its own fake clock and key.
struct PolicyFixture {
  FakeClock clock{kTestNow};
  ControlSigner signer;
  PolicyState state{signer.key, clock};
};

}  // namespace morvel::fakes
