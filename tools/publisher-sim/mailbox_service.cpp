// The mailbox service: POST /v1/mailboxes/{relayRoomId}/{address} with a JSON command body. "put" stores a
// member's sealed envelope under the recipient's address (answer {ok, stored, id}); "list" answers up to 32
// waiting envelopes, oldest first ({ok, messages}); "ack" removes the listed ids ({ok, removed}). "list" and
// "ack" must be signed by the mailbox's owner: the signature over the command's signed text verifies under
// `publicKey`, and the address is the digest of that key. Envelopes stay until acknowledged or expired. After
// a put the relay's watchers of that mailbox are told (SimContext::mailbox_deposited). GET
// /admin/<token>/mailbox answers what arrived ({"requests": [{"host", "action", "address"}...]}, oldest
// first, as they arrived, before any knob acted) and how many envelopes each mailbox holds ({"boxes":
// {"<room>/<address>": n}}).
//
// Knobs (member "mailbox"): "hostStatus" {"<entry host index>": status} answers that status with an error
// body on that host; "delayMs" holds every answer back (a number) or those of some hosts ({"<index>": ms});
// "notJson" answers 200 with a body that is not JSON; "wrongReceiptId" answers a put with another id;
// "listingOf33" pads a listing to 33 envelopes; "poisoned" puts an envelope whose signature does not verify
// first in every non-empty listing.
#include <algorithm>
#include <deque>
#include <map>
#include <set>

#include "morvel/crypto.h"
#include "morvel/der.h"
#include "morvel/encoding.h"
#include "morvel/random.h"
#include "sim.h"

namespace morvel::sim {
namespace {

constexpr std::string_view kPrefix = "/v1/mailboxes/";
constexpr std::string_view kSignedLabel = "Morvel-mailbox-command-v1";
constexpr std::size_t kListingLimit = 32;
constexpr std::size_t kMailboxLimit = 1024;  // envelopes kept per mailbox
constexpr std::size_t kNonceMemory = 65'536;

SimResponse json_answer(const Json& body) {
  SimResponse answer;
  answer.body = compact(body);
  return answer;
}

SimResponse refusal(unsigned status, std::string_view why) {
  Json body = Json::object();
  body["ok"] = false;
  body["error"] = why;
  SimResponse answer = json_answer(body);
  answer.status = status;
  return answer;
}

std::uint64_t wall_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// The envelopes of every mailbox, keyed by (relay room id, address); a single-threaded server needs no lock.
struct Mailboxes {
  Json requests = Json::array();
  std::map<std::pair<std::string, std::string>, std::deque<Json>> boxes;
  // Each entry host remembers the nonces it answered: a client sends one body to every host it tries, so a
  // host that answered too late must not make the next one refuse it.
  std::map<std::size_t, std::set<std::string>> nonces;
  std::map<std::size_t, std::deque<std::string>> nonce_order;

  bool fresh_nonce(std::size_t host, const std::string& nonce) {
    if (!nonces[host].insert(nonce).second) return false;
    nonce_order[host].push_back(nonce);
    if (nonce_order[host].size() > kNonceMemory) {
      nonces[host].erase(nonce_order[host].front());
      nonce_order[host].pop_front();
    }
    return true;
  }

  void drop_expired(std::deque<Json>& box) {
    const std::uint64_t now = wall_ms();
    std::erase_if(box, [&](const Json& envelope) {
      const Json* expires = get_member(envelope, "expiresAt");
      return expires == nullptr || !is_unsigned_integer(*expires) || expires->get<std::uint64_t>() <= now;
    });
  }
};

// Whether the signed command verifies and its address is the digest of its key.
bool owner_signed(const Json& body, const std::string& action, const std::string& room,
                  const std::string& address) {
  const std::optional<std::string_view> key_text = get_string(body, "publicKey");
  const std::optional<std::string_view> signature_text = get_string(body, "signature");
  const std::optional<std::string_view> nonce = get_string(body, "nonce");
  const Json* at = get_member(body, "at");
  if (!key_text || !signature_text || !nonce || at == nullptr || !is_unsigned_integer(*at)) return false;
  Result<PublicKey> key = decode_public_key_der(*key_text, kEd25519PublicDerPrefix);
  Result<Bytes> der = decode_base64url_strict(*key_text);
  Result<Bytes> signature = decode_base64url_strict(*signature_text);
  if (!key || !der || !signature) return false;
  if (encode_base64url(sha256_digest(*der)) != address) return false;
  Json values = Json::array();
  values.push_back(action);
  values.push_back(room);
  values.push_back(address);
  values.push_back(*at);
  values.push_back(*nonce);
  const Json* ids = get_member(body, "ids");
  values.push_back(ids != nullptr ? *ids : Json::array());
  std::string text(kSignedLabel);
  text.push_back('\0');
  text += compact(values);
  return ed25519_verify(*key, as_bytes(text), *signature);
}

SimResponse handle(Mailboxes& mailboxes, SimContext& context, const SimRequest& request) {
  const std::string_view path = std::string_view(request.target).substr(0, request.target.find('?'));
  const std::string_view rest = path.substr(kPrefix.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return refusal(404, "no mailbox");
  const std::string room(rest.substr(0, slash));
  const std::string address(rest.substr(slash + 1));
  if (room.empty() || address.empty() || has_invalid_id_char(room) || has_invalid_id_char(address)) {
    return refusal(404, "no mailbox");
  }
  std::optional<Json> parsed = parse_json(request.body);
  if (!parsed || !parsed->is_object()) return refusal(400, "body is not a JSON object");
  const Json& body = *parsed;
  const std::optional<std::string_view> action = get_string(body, "action");
  const Json* v = get_member(body, "v");
  if (v == nullptr || !json_equal(*v, Json(1)) || !action || get_string(body, "roomId") != room ||
      get_string(body, "address") != address || !get_string(body, "token") || !get_string(body, "nonce")) {
    return refusal(400, "malformed command");
  }
  if (!mailboxes.fresh_nonce(request.listener, std::string(*get_string(body, "nonce")))) {
    return refusal(409, "nonce reused");
  }
  const Json knobs = context.knobs->of("mailbox");
  std::deque<Json>& box = mailboxes.boxes[{room, address}];
  mailboxes.drop_expired(box);

  if (*action == "put") {
    const Json* envelope = get_member(body, "envelope");
    if (envelope == nullptr || !envelope->is_object() || !get_string(*envelope, "id") ||
        get_string(*envelope, "toBox") != address) {
      return refusal(400, "malformed envelope");
    }
    const bool known =
        std::ranges::any_of(box, [&](const Json& held) { return json_equal(held["id"], (*envelope)["id"]); });
    if (!known) {
      if (box.size() >= kMailboxLimit) return refusal(507, "mailbox full");
      box.push_back(*envelope);
    }
    Json answer = Json::object();
    answer["ok"] = true;
    answer["stored"] = true;
    answer["id"] = get_bool(knobs, "wrongReceiptId") == std::optional<bool>(true) ? Json("another-id")
                                                                                  : (*envelope)["id"];
    if (context.mailbox_deposited) context.mailbox_deposited(room, address);
    return json_answer(answer);
  }
  if (*action != "list" && *action != "ack") return refusal(400, "unknown action");
  if (!owner_signed(body, std::string(*action), room, address)) return refusal(403, "signature refused");

  if (*action == "list") {
    Json messages = Json::array();
    if (get_bool(knobs, "poisoned") == std::optional<bool>(true) && !box.empty()) {
      Json poisoned = box.front();
      poisoned["id"] = "poisoned-" + random_token(9);
      poisoned["signature"] = encode_base64url(random_bytes(64));
      messages.push_back(std::move(poisoned));
    }
    for (const Json& envelope : box) {
      if (messages.size() >= kListingLimit) break;
      messages.push_back(envelope);
    }
    if (get_bool(knobs, "listingOf33") == std::optional<bool>(true) && !messages.empty()) {
      while (messages.size() < kListingLimit + 1) messages.push_back(messages.front());
    }
    Json answer = Json::object();
    answer["ok"] = true;
    answer["messages"] = std::move(messages);
    return json_answer(answer);
  }
  const Json* ids = get_member(body, "ids");
  if (ids == nullptr || !ids->is_array()) return refusal(400, "ids must be an array");
  const std::size_t before = box.size();
  std::erase_if(box, [&](const Json& envelope) {
    return std::ranges::any_of(*ids, [&](const Json& id) { return json_equal(id, envelope["id"]); });
  });
  Json answer = Json::object();
  answer["ok"] = true;
  answer["removed"] = before - box.size();
  return json_answer(answer);
}

}  // namespace

void register_mailbox_service(Router& router, SimContext& context) {
  auto mailboxes = std::make_shared<Mailboxes>();
  router.add("GET", "/admin/" + context.admin_token + "/mailbox", [mailboxes](const SimRequest&) {
    Json boxes = Json::object();
    for (auto& [key, box] : mailboxes->boxes) {
      mailboxes->drop_expired(box);
      boxes[key.first + "/" + key.second] = box.size();
    }
    Json answer = Json::object();
    answer["requests"] = mailboxes->requests;
    answer["boxes"] = std::move(boxes);
    return json_answer(answer);
  });
  router.add_prefix("POST", std::string(kPrefix), [mailboxes, &context](const SimRequest& request) {
    const Json knobs = context.knobs->of("mailbox");
    {
      Json seen = Json::object();
      seen["host"] = request.listener;
      std::optional<Json> body = parse_json(request.body);
      const std::optional<std::string_view> action = body ? get_string(*body, "action") : std::nullopt;
      const std::optional<std::string_view> address = body ? get_string(*body, "address") : std::nullopt;
      seen["action"] = action ? Json(std::string(*action)) : Json();
      seen["address"] = address ? Json(std::string(*address)) : Json();
      mailboxes->requests.push_back(std::move(seen));
    }
    SimResponse answer;
    const Json* statuses = get_member(knobs, "hostStatus");
    const Json* status =
        statuses != nullptr ? get_member(*statuses, std::to_string(request.listener)) : nullptr;
    if (status != nullptr && is_unsigned_integer(*status)) {
      answer = refusal(status->get<unsigned>(), "status set by a knob");
    } else if (get_bool(knobs, "notJson") == std::optional<bool>(true)) {
      answer = text_response(200, "this is not JSON");
    } else {
      answer = handle(*mailboxes, context, request);
    }
    const Json* delay = get_member(knobs, "delayMs");
    if (delay != nullptr && delay->is_object()) delay = get_member(*delay, std::to_string(request.listener));
    if (delay != nullptr && is_unsigned_integer(*delay)) {
      answer.delay = std::chrono::milliseconds(delay->get<std::uint64_t>());
    }
    return answer;
  });
}

}  // namespace morvel::sim
