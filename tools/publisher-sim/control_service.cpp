// GET /v1/control: the control document, signed with the double's own control key. Knobs ("control"):
//   phase "active" (default) | "paused" | "update-required"; or enabled / minVersion directly;
//   revision (1), reason ("ok"), notice (absent unless given), issuedAt (the first answer's time, the same
//   for every answer) or issuedAtOffsetMs (from now);
//   signature "valid" (default) | "tampered" | "missing"; extra: members added beside payload and signature;
//   status and body: answer this instead (e.g. 429 "1027", 503 "Control unavailable"); delayMs: hold the
//   answer back; headers (an object) and chunked (true: no Content-Length) shape that status answer;
//   hosts: the entry-host indexes (0..3) that status and delay apply to (default all).
// The signed text is built here from the written rules, apart from the application's code.
#include <algorithm>
#include <chrono>

#include "morvel/clock.h"
#include "morvel/crypto.h"
#include "morvel/encoding.h"
#include "sim.h"

namespace morvel::sim {
namespace {

bool applies_to(const Json& knobs, std::size_t listener) {
  const Json* hosts = get_member(knobs, "hosts");
  if (hosts == nullptr || !hosts->is_array()) return true;
  return std::any_of(hosts->begin(), hosts->end(), [&](const Json& host) {
    return safe_unsigned(host) == std::optional<std::uint64_t>(listener);
  });
}

Json member_or(const Json& knobs, std::string_view key, Json fallback) {
  const Json* value = get_member(knobs, key);
  return value == nullptr ? fallback : *value;
}

Json control_payload(const Json& knobs) {
  const std::string phase(get_string(knobs, "phase").value_or("active"));
  // One revision is one document: a publisher issues it once, so every fetch of it answers the same
  // payload, and a program holding it accepts the same revision again only when nothing differs.
  static const std::uint64_t first_issued = now_ms();
  std::uint64_t issued = first_issued;
  if (const Json* offset = get_member(knobs, "issuedAtOffsetMs"); offset != nullptr) {
    issued =
        static_cast<std::uint64_t>(static_cast<std::int64_t>(now_ms()) + safe_integer(*offset).value_or(0));
  }
  Json payload = Json::object();
  payload["app"] = member_or(knobs, "app", "morvel");
  payload["enabled"] = member_or(knobs, "enabled", phase != "paused");
  payload["issuedAt"] = member_or(knobs, "issuedAt", issued);
  payload["minVersion"] = member_or(knobs, "minVersion", phase == "update-required" ? "99.0.0" : "0.1.0");
  if (const Json* notice = get_member(knobs, "notice"); notice != nullptr) payload["notice"] = *notice;
  payload["reason"] = member_or(knobs, "reason", "ok");
  payload["revision"] = member_or(knobs, "revision", 1);
  payload["v"] = member_or(knobs, "v", 1);
  return payload;
}

std::string signed_text(const Json& payload) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : payload.items()) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  Json values = Json::array();
  for (const std::string& key : keys) values.push_back(payload[key]);
  std::string text = "Morvel-global-control-v1";
  text.push_back('\0');
  return text + compact(values);
}

}  // namespace

void register_control_service(Router& router, SimContext& context) {
  router.add("GET", "/v1/control", [&context](const SimRequest& request) {
    const Json knobs = context.knobs->of("control");
    SimResponse answer;
    if (applies_to(knobs, request.listener)) {
      answer.delay = std::chrono::milliseconds(safe_unsigned(member_or(knobs, "delayMs", 0)).value_or(0));
      if (std::optional<std::uint64_t> status = safe_unsigned(member_or(knobs, "status", nullptr));
          status && *status >= 100 && *status <= 599) {
        answer.status = static_cast<unsigned>(*status);
        answer.content_type = "text/plain; charset=utf-8";
        answer.body = std::string(get_string(knobs, "body").value_or(""));
        answer.chunked = get_bool(knobs, "chunked").value_or(false);
        if (const Json* headers = get_member(knobs, "headers"); headers != nullptr && headers->is_object()) {
          for (const auto& [name, value] : headers->items()) {
            if (value.is_string()) answer.headers.emplace_back(name, value.get<std::string>());
          }
        }
        return answer;
      }
    }
    const Json payload = control_payload(knobs);
    Json document = Json::object();
    document["payload"] = payload;
    const std::string mode(get_string(knobs, "signature").value_or("valid"));
    if (mode != "missing") {
      std::optional<Signature> signature = ed25519_sign(context.control_seed, as_bytes(signed_text(payload)));
      if (!signature) return text_response(500, "Signing failed");
      if (mode == "tampered") (*signature)[0] ^= 1;
      document["signature"] = encode_base64url(*signature);
    }
    if (const Json* extra = get_member(knobs, "extra"); extra != nullptr && extra->is_object()) {
      for (const auto& [key, value] : extra->items()) document[key] = value;
    }
    answer.body = compact(document);
    return answer;
  });
}

}  // namespace morvel::sim
