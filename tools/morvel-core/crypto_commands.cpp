// Commands over the cryptographic helpers.
#include "command.h"
#include "morvel/crypto.h"
#include "morvel/encoding.h"

namespace morvel::tool {
namespace {

// Decodes base64url inputs, runs one hash, MAC or key derivation over them and encodes the output
// as base64url again. Malformed input throws BadRequest before the helper is called.
Result<Json> run_sha256(const Json& request) {
  Bytes data = bytes(request, "data");
  return Json(encode_base64url(sha256_digest(data)));
}

Result<Json> run_hmac(const Json& request) {
  Bytes key = bytes(request, "key");
  Bytes data = bytes(request, "data");
  return Json(encode_base64url(hmac_sha256(key, data)));
}

Result<Json> run_hkdf(const Json& request) {
  Bytes ikm = bytes(request, "ikm");
  Bytes salt = bytes(request, "salt");
  Bytes info = bytes(request, "info");
  std::uint64_t length = unsigned_number(request, "length");
  // HKDF with SHA-256 yields at most 255 blocks of 32 bytes, and 255 * 32 = 8160: a length of 8160
  // passes, 8161 is refused before the derivation.
  if (length > 8160) throw BadRequest("\"length\" must be at most 8160");
  if (info.size() > kMaxHkdfInfo) throw BadRequest("\"info\" must be at most 32768 bytes");
  return Json(encode_base64url(view(hkdf_sha256(ikm, salt, info, length))));
}

}  // namespace

MORVEL_TOOL_COMMANDS(Command{"sha256", R"({"data"})", "base64url digest", run_sha256},
                     Command{"hmac", R"({"key", "data"})", "base64url HMAC-SHA-256", run_hmac},
                     Command{"hkdf", R"({"ikm", "salt", "info", "length"})", "base64url output key material",
                             run_hkdf});

}  // namespace morvel::tool
