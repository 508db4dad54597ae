// Commands over offline identities and envelopes. Stored keys travel in their stored form, capabilities and
// envelopes as their JSON objects.
#include "command.h"
#include "morvel/offline.h"
#include "morvel/secret.h"

namespace morvel::tool {
namespace {

// Reads a required integer member and throws BadRequest when safe_integer yields nothing, so
// callers always get a usable number.
std::int64_t integer(const Json& request, std::string_view key) {
  auto value = safe_integer(member(request, key));
  if (!value) throw BadRequest("\"" + std::string(key) + "\" must be an integer");
  return *value;
}

// Makes both forms from one key set: "stored" is what the other commands accept as "keys", and
// "capability" is what a partner's seal or open request needs. The request is ignored.
Result<Json> run_keys_new(const Json&) {
  OfflineKeys keys = generate_offline_keys();
  Json answer = Json::object();
  answer["stored"] = export_offline_keys(keys);
  answer["capability"] = offline_capability(keys);
  return answer;
}

// Derives the capability again from stored keys, so it can be compared with the one given when the
// keys were made.
Result<Json> run_capability(const Json& request) {
  auto keys = import_offline_keys(member(request, "keys"));
  if (!keys) return std::unexpected(std::move(keys.error()));
  return offline_capability(*keys);
}

// The keys belong to the sender and "recipient" is the other side's capability. Both times come
// from the request, so expiry cases can be tried without waiting.
Result<Json> run_seal(const Json& request) {
  auto keys = import_offline_keys(member(request, "keys"));
  if (!keys) return std::unexpected(std::move(keys.error()));
  return seal_offline_envelope(*keys, member(request, "recipient"), text(request, "room"),
                               text(request, "from"), text(request, "to"), member(request, "payload"),
                               integer(request, "roomExpiresAt"), integer(request, "now"));
}

// The counterpart of run_seal: now the keys are the receiver's and "sender" is the other side's
// capability. "from" and "to" keep the meaning they had when sealing and are not swapped for the
// receiver.
Result<Json> run_open(const Json& request) {
  auto keys = import_offline_keys(member(request, "keys"));
  if (!keys) return std::unexpected(std::move(keys.error()));
  return open_offline_envelope(*keys, member(request, "envelope"), text(request, "room"),
                               text(request, "from"), text(request, "to"), member(request, "sender"),
                               integer(request, "now"));
}

// The text is signed as given, and the signature is answered as a plain JSON string.
Result<Json> run_sign_text(const Json& request) {
  auto keys = import_offline_keys(member(request, "keys"));
  if (!keys) return std::unexpected(std::move(keys.error()));
  return Json(sign_text(*keys, text(request, "text")));
}

}  // namespace

// The input and output texts of each entry are what the tool's help prints, so they have to be
// kept in step with the handlers.
MORVEL_TOOL_COMMANDS(
    Command{"offline-keys-new", "{}", R"({"stored", "capability"})", run_keys_new},
    Command{"offline-capability", R"({"keys": stored})", "the capability", run_capability},
    Command{"offline-seal",
            R"({"keys", "recipient": capability, "room", "from", "to", "payload", "roomExpiresAt", "now"})",
            "the envelope", run_seal},
    Command{"offline-open", R"({"keys", "envelope", "room", "from", "to", "sender": capability, "now"})",
            "the payload", run_open},
    Command{"sign-text", R"({"keys": stored, "text"})", "base64url signature", run_sign_text});

}  // namespace morvel::tool
