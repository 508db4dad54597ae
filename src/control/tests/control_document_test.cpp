/*
 * Exercises the verification, signed text, binding and revision rule of control documents. Most
 * tests start from one valid payload, change a member or the member order, and compare the outcome
 * with the exact error text or flag. Signing uses a key made inside the test, while signed text
 * and binding are also compared with the answers of a separate script, so that both sides must
 * agree byte for byte.
 */
#include "control/control_document.h"

#include <gtest/gtest.h>

#include "control_fixtures.h"

namespace morvel {
namespace {

using fakes::control_payload;
using fakes::ControlSigner;
using fakes::kTestNow;

struct Case {
  const char* name;
  Json document;
  std::string_view error;  // empty: verifies
};

// Cases about a payload value are signed after the change, so their signature is good and only the
// value can cause the refusal. The signature cases keep the valid payload and alter the signature
// instead.
std::vector<Case> verification_cases(const ControlSigner& signer) {
  const Json payload = control_payload();
  const std::string signature = signer.signature(payload);
  auto signed_doc = [&](const Json& p) { return signer.document(p); };
  auto with_signature = [&](std::string text) {
    Json doc = Json::object();
    doc["payload"] = payload;
    doc["signature"] = std::move(text);
    return doc;
  };
  std::string standard = signature;
  // Turns the URL-safe base64 alphabet into the standard one; such text is refused for its form,
  // with a different error from a signature that does not match.
  for (char& c : standard) c = c == '-' ? '+' : (c == '_' ? '/' : c);
  // A random signature holds neither '-' nor '_' about one time in fifteen: give it a standard-only character.
  if (standard == signature) standard[0] = '+';
  // The signature is made over revision 8 and then put beside the payload with revision 7: well
  // formed and from the right key, but for another text.
  Json other = signed_doc(with(payload, "revision", 8));
  other["payload"] = payload;
  // The clock tolerance includes its limit: 300000 ms ahead passes and 300001 does not. A 64-byte
  // signature takes 86 characters without padding, so cutting it to 84 leaves 63 bytes. An unknown
  // member is refused inside the payload but accepted beside it.
  return {
      {"valid", signed_doc(payload), {}},
      {"valid with notice", signed_doc(with(payload, "notice", "维护/升级\t稍后")), {}},
      {"extra top-level member", with(signed_doc(payload), "comment", "x"), {}},
      {"issuedAt 300000 ahead", signed_doc(with(payload, "issuedAt", kTestNow + 300'000)), {}},
      {"issuedAt 300001 ahead", signed_doc(with(payload, "issuedAt", kTestNow + 300'001)), kPolicyInvalid},
      {"extra key", signed_doc(with(payload, "expiresAt", kTestNow)), kPolicyInvalid},
      {"no reason", signed_doc(without(payload, "reason")), kPolicyInvalid},
      {"v 1.0", signed_doc(with(payload, "v", 1.0)), kPolicyInvalid},
      {"revision 0", signed_doc(with(payload, "revision", 0)), kPolicyInvalid},
      {"revision negative", signed_doc(with(payload, "revision", -1)), kPolicyInvalid},
      {"app other", signed_doc(with(payload, "app", "other")), kPolicyInvalid},
      {"enabled a number", signed_doc(with(payload, "enabled", 1)), kPolicyInvalid},
      {"payload missing", without(signed_doc(payload), "payload"), kPolicyInvalid},
      {"not an object", Json::array(), kPolicyInvalid},
      {"padded signature", with_signature(signature + "=="), kControlSignatureInvalid},
      {"standard alphabet", with_signature(standard), kControlSignatureInvalid},
      {"short signature", with_signature(signature.substr(0, 84)), kControlSignatureInvalid},
      {"signature not a text", with(signed_doc(payload), "signature", 5), kControlSignatureInvalid},
      {"one changed value", other, kControlSignatureMismatch},
  };
}

TEST(ControlDocument, VerificationTable) {
  const ControlSigner signer;
  for (const Case& c : verification_cases(signer)) {
    SCOPED_TRACE(c.name);
    Result<Json> payload = verify_control_document(c.document, kTestNow, signer.key);
    if (c.error.empty()) {
      ASSERT_TRUE(payload) << payload.error();
      // The verified result must be the payload that was passed in, with nothing added or dropped.
      EXPECT_TRUE(json_equal(*payload, c.document["payload"]));
    } else {
      ASSERT_FALSE(payload);
      EXPECT_EQ(payload.error(), c.error);
    }
  }
}

TEST(ControlDocument, KeyRefusals) {
  const ControlSigner signer;
  const Json document = signer.document(control_payload());
  // The right prefix followed by 32 bytes that read, little-endian, as 2^255 - 1. That is above
  // the field prime 2^255 - 19, so it is no canonical point although the length is right.
  Bytes bad_point(kEd25519PublicDerPrefix.begin(), kEd25519PublicDerPrefix.end());
  bad_point.insert(bad_point.end(), 31, 0xff);
  bad_point.push_back(0x7f);
  // Three ways to fail with one error: 43 bytes, one fewer than a 12-byte prefix and a 32-byte
  // key; text that is not base64url; and the bad point.
  for (const std::string& key :
       {encode_base64url(Bytes(43)), std::string("***"), encode_base64url(bad_point)}) {
    SCOPED_TRACE(key);
    Result<Json> payload = verify_control_document(document, kTestNow, key);
    ASSERT_FALSE(payload);
    EXPECT_EQ(payload.error(), kControlKeyInvalid);
  }
  // The value checks come before the key is looked at.
  Result<Json> invalid =
      verify_control_document(signer.document(with(control_payload(), "v", 2)), kTestNow, "***");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), kPolicyInvalid);
}

TEST(ControlDocument, SignedTextAndBindingMatchTheOracle) {
  const Json payloads[] = {
      control_payload(),
      with(control_payload(), "notice", "维护/升级\t稍后 \x01 \x7f \"q\" \\"),
  };
  for (const Json& payload : payloads) {
    SCOPED_TRACE(compact(payload));
    Json request = Json::object();
    request["payload"] = payload;
    const Json text = run_oracle_script("control.py", "signed-text", request);
    // The signed text contains a zero byte, so the two sides are compared in hex.
    EXPECT_EQ(text.value("ok", ""), hex_lower(as_bytes(control_signed_text(payload))));
    const Json binding = run_oracle_script("control.py", "binding", request);
    EXPECT_EQ(binding.value("ok", ""), control_document_binding(payload));
  }
  // Seven values without a notice; with one, eight, the notice fifth.
  const std::string plain = control_signed_text(control_payload());
  // A fixed label, a zero byte, then the values alone in the order of their member names: app,
  // enabled, issuedAt, minVersion, reason, revision, v. The time is kTestNow less 60000. The zero
  // byte is added as a character because a C string would end there.
  EXPECT_EQ(plain, std::string("Morvel-global-control-v1") + '\0' +
                       R"(["morvel",true,1799999940000,"0.19.21","scheduled",7,1])");
  // The slash stays as it is, while the tab is written as an escape.
  const std::string noticed = control_signed_text(with(control_payload(), "notice", "a/b\t"));
  EXPECT_EQ(noticed, std::string("Morvel-global-control-v1") + '\0' +
                         R"(["morvel",true,1799999940000,"0.19.21","a/b\t","scheduled",7,1])");
}

TEST(ControlDocument, ReorderedMembersVerifyButChangeTheBinding) {
  const ControlSigner signer;
  const Json payload = control_payload();
  Json reordered = Json::object();
  // The reverse of the order in which the payload was built. The signature still fits because the
  // signed text does not depend on member order, whereas the binding does.
  for (const char* key : {"v", "revision", "reason", "minVersion", "issuedAt", "enabled", "app"}) {
    reordered[key] = payload[key];
  }
  Json document = signer.document(payload);
  document["payload"] = reordered;
  Result<Json> verified = verify_control_document(document, kTestNow, signer.key);
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(control_signed_text(reordered), control_signed_text(payload));
  EXPECT_NE(control_document_binding(reordered), control_document_binding(payload));
  // Verification hands the members back in the order received; otherwise the binding taken from
  // its result would differ from that of the document.
  EXPECT_EQ(control_document_binding(*verified), control_document_binding(reordered));
}

// Copies the members last to first, giving an equal payload in another order.
Json reversed(const Json& object) {
  Json out = Json::object();
  const std::vector<std::string> keys = json_object_keys(object);
  for (auto key = keys.rbegin(); key != keys.rend(); ++key) out[*key] = object[*key];
  return out;
}

TEST(ControlDocument, RevisionAcceptable) {
  const Json held = control_payload(7);
  struct RevisionCase {
    const char* name;
    const Json* held;
    Json candidate;
    bool acceptable;
  };
  // With revision 7 held, 8 is accepted and 6 is not. Another 7 passes only if its values are
  // equal, in whatever order, and a candidate whose revision is a text is refused.
  const RevisionCase cases[] = {
      {"nothing held", nullptr, control_payload(1), true},
      {"higher revision", &held, control_payload(8), true},
      {"same revision, same payload", &held, control_payload(7), true},
      {"same payload, other order", &held, reversed(control_payload(7)), true},
      {"same revision, other value", &held, with(control_payload(7), "reason", "other"), false},
      {"lower revision", &held, control_payload(6), false},
      {"revision not unsigned", &held, with(control_payload(7), "revision", "8"), false},
  };
  for (const RevisionCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(revision_acceptable(c.held, c.candidate), c.acceptable);
  }
  // A held payload without a numeric revision does not block a new one: even revision 1 is
  // accepted.
  const Json odd_held = with(control_payload(), "revision", "x");
  EXPECT_TRUE(revision_acceptable(&odd_held, control_payload(1)));
  // Only the revision numbers are compared here, so a different reason makes no difference.
  EXPECT_TRUE(same_revision(control_payload(7), with(control_payload(7), "reason", "x")));
  EXPECT_FALSE(same_revision(control_payload(7), control_payload(8)));
}

}  // namespace
}  // namespace morvel
