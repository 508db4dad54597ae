// Commands over the readers of the previous product's local data. The keychain password travels as standard
// base64 of its bytes (or null), the identity file as standard base64 of the file's bytes.
#include "command.h"
#include "morvel/encoding.h"
#include "morvel/legacy.h"

namespace morvel::tool {
namespace {

// Decodes a required text member. Anything but canonical base64 throws BadRequest, so the handlers
// get either bytes or no return at all.
Bytes standard_base64(const Json& request, std::string_view key) {
  std::optional<Bytes> decoded = decode_base64_canonical(text(request, key));
  if (!decoded) throw BadRequest("\"" + std::string(key) + "\" must be canonical standard base64");
  // The optional is local, so its bytes can be moved out; returning *decoded without the move
  // would copy them.
  return std::move(*decoded);
}

// Shared first step of the three commands: settings plus an optional password become the keys. An
// empty optional stands for a null password, which differs from a password of zero bytes.
Result<LegacyKeys> keys_of(const Json& request) {
  const Json& settings = member(request, "settings");
  std::optional<SecretBytes> password;
  if (has(request, "password")) {
    Bytes bytes = standard_base64(request, "password");
    password = secret_bytes(bytes);
  } else {
    // The result is dropped on purpose. has() is false both for a missing and for a null member,
    // and this call is what insists that the key is there.
    member(request, "password");  // present as null
  }
  return read_legacy_protection(settings, std::move(password));
}

// Settings that yield no protection key still give an ok answer with "key" null; only a failed
// read becomes an error.
Result<Json> run_protection(const Json& request) {
  Result<LegacyKeys> keys = keys_of(request);
  if (!keys) return std::unexpected(std::move(keys.error()));
  Json answer = Json::object();
  // Both branches are spelled as Json because the conditional operator needs one common type.
  answer["key"] = keys->protection_key ? Json(encode_base64url(view(*keys->protection_key))) : Json(nullptr);
  return answer;
}

// The reader's result is returned as it is, so its refusal text and the opened record reach the
// caller unchanged.
Result<Json> run_record_open(const Json& request) {
  Result<LegacyKeys> keys = keys_of(request);
  if (!keys) return std::unexpected(std::move(keys.error()));
  return open_legacy_record(*keys, text(request, "folder"), text(request, "file"), member(request, "record"));
}

// Works in two stages, and the keys come first: when settings or password are refused, "file" is
// not decoded, so a bad "file" shows up only once the keys can be read.
Result<Json> run_identity(const Json& request) {
  Result<LegacyKeys> keys = keys_of(request);
  if (!keys) return std::unexpected(std::move(keys.error()));
  Result<SecretBytes> seed = read_legacy_identity(*keys, standard_base64(request, "file"));
  if (!seed) return std::unexpected(std::move(seed.error()));
  Json answer = Json::object();
  answer["seed"] = encode_base64url(view(*seed));
  return answer;
}

}  // namespace

MORVEL_TOOL_COMMANDS(Command{"legacy-protection", R"({"settings", "password": standard base64 or null})",
                             R"({"key"})", run_protection},
                     Command{"legacy-record-open", R"({"settings", "password", "folder", "file", "record"})",
                             "the record's JSON", run_record_open},
                     Command{"legacy-identity", R"({"settings", "password", "file": standard base64})",
                             R"({"seed"})", run_identity});

}  // namespace morvel::tool
