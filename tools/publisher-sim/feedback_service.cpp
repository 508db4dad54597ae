// The console service's feedback letters: POST /v1/feedback/create, /message and /read, each with {id,
// secret} and the action's fields, answered by the letter's thread {id, status, updatedAt, messages [{id,
// author, content, createdAt}]}. A letter is kept with the SHA-256 of its secret only. Admin: POST
// /admin/<token>/feedback/reply {id, content} adds a team reply; GET /admin/<token>/feedback answers
// {letters, requests, maxInFlight}. Knobs ("feedback"): fail [{action, nth, status, body}] (the nth request
// of that action, each used once), notJson, delayMs {action: ms}, thread "wrongId" | "closed" | "messages81"
// | "duplicateIds" | "authorAdmin" | "content801" | "oversize" (the answer broken that way).
#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>

#include "morvel/clock.h"
#include "morvel/crypto.h"
#include "morvel/random.h"
#include "morvel/text.h"
#include "sim.h"

namespace morvel::sim {
namespace {

// Plays the feedback side of the console service, keeping letters in memory for the life of the
// process. A request to one of the three public actions goes through handle, which checks its
// form, logs and counts it, lets the knobs refuse it, and only then looks up or changes the
// letter. The answer is built fresh from the stored letter by thread_of, and broken_thread may
// spoil that copy. The admin routes work on the same FeedbackState, and its mutex is held wherever
// letters, log or counts are touched.
struct Letter {
  std::string id;
  std::string secret_digest;  // lower-case hex SHA-256 of the secret
  std::string type;
  std::string contact;
  std::string version;
  // Moves on creation, on a new message and on a team reply; a read or a repeated message leaves
  // it as it was.
  std::uint64_t updated_at = 0;
  Json messages = Json::array();
};

struct FeedbackState {
  std::mutex mutex;
  std::vector<Letter> letters;  // in the order they were created
  Json requests = Json::array();
  std::map<std::string, std::uint64_t, std::less<>> counts;  // requests per action
  std::set<std::string, std::less<>> used_failures;          // `fail` entries already used (compact text)
};

bool token_of(const Json& body, std::string_view key, std::size_t length) {
  std::optional<std::string_view> text = get_string(body, key);
  if (!text || text->size() != length) return false;
  return std::all_of(text->begin(), text->end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Lengths count UTF-16 code units, not bytes: "字" is one unit though it takes three bytes in
// UTF-8, and a character beyond U+FFFF is two. A missing or non-string member fails even when
// min_units is 0.
bool text_within(const Json& body, std::string_view key, std::size_t min_units, std::size_t max_units) {
  std::optional<std::string_view> text = get_string(body, key);
  if (!text) return false;
  const std::size_t units = utf16_units(*text).size();
  return units >= min_units && units <= max_units;
}

// The pointer leads into the vector, so it holds only under the lock and until the next push_back
// to letters.
Letter* find_letter(FeedbackState& state, std::string_view id) {
  for (Letter& letter : state.letters) {
    if (letter.id == id) return &letter;
  }
  return nullptr;
}

Json thread_of(const Letter& letter) {
  // Only the last message decides: a team reply gives "replied", and a later user message turns
  // the thread back to "open". The empty check must come first, as back() needs an element.
  const bool replied = !letter.messages.empty() && letter.messages.back()["author"] == "team";
  return Json::object({{"id", letter.id},
                       {"status", replied ? "replied" : "open"},
                       {"updatedAt", letter.updated_at},
                       {"messages", letter.messages}});
}

Json message_of(std::string id, std::string_view author, std::string_view content) {
  return Json::object(
      {{"id", std::move(id)}, {"author", author}, {"content", content}, {"createdAt", now_ms()}});
}

// The answer broken the way the knob asks.
std::string broken_thread(Json thread, std::string_view how) {
  // The thread came in by value, so the stored letter stays whole and the next answer is right
  // again once the knob is gone. An unknown knob value changes nothing.
  Json& messages = thread["messages"];
  if (how == "wrongId") {
    thread["id"] = random_token(16);
  } else if (how == "closed") {
    thread["status"] = "closed";
  } else if (how == "messages81") {
    while (messages.size() < 81) messages.push_back(message_of(random_token(16), "user", "more"));
  } else if (how == "duplicateIds") {
    messages.push_back(messages.empty() ? message_of("same", "user", "a") : messages.front());
    // Needed only when the thread began empty: the line above then added a single message, and a
    // duplicate takes two. With one message at the start there are already two here.
    if (messages.size() == 1) messages.push_back(messages.front());
  } else if (how == "authorAdmin") {
    messages.push_back(message_of(random_token(16), "admin", "from an admin"));
  } else if (how == "content801") {
    std::string content;
    // 801 units is one more than the 800 that handle accepts for content, and 2403 bytes in UTF-8.
    for (int i = 0; i < 801; ++i) content += "字";
    messages.push_back(message_of(random_token(16), "team", content));
  } else if (how == "oversize") {
    thread["padding"] = std::string(300'000, 'x');
  }
  return compact(thread);
}

SimResponse json_answer(std::string body) {
  SimResponse answer;
  answer.body = std::move(body);
  return answer;
}

// How long the knobs hold back every answer of `action`.
std::chrono::milliseconds held_for(const Json& knobs, std::string_view action) {
  const Json* delays = get_member(knobs, "delayMs");
  const Json* ms = delays != nullptr && delays->is_object() ? get_member(*delays, action) : nullptr;
  return std::chrono::milliseconds(ms == nullptr ? 0 : safe_unsigned(*ms).value_or(0));
}

SimResponse handle(FeedbackState& state, SimContext& context, std::string_view action,
                   const SimRequest& request) {
  std::optional<Json> body = parse_json(request.body);
  // Requests refused for their form return before the log and the counter, so they do not shift
  // the nth that a `fail` entry waits for.
  if (!body || !body->is_object() || !token_of(*body, "id", 22) || !token_of(*body, "secret", 43)) {
    return text_response(400, "Bad feedback request");
  }
  if (action == "create" && (!get_string(*body, "type") ||
                             (get_string(*body, "type") != "bug" && get_string(*body, "type") != "idea" &&
                              get_string(*body, "type") != "other") ||
                             !text_within(*body, "content", 1, 800) ||
                             !text_within(*body, "contact", 0, 200) || !get_string(*body, "version"))) {
    return text_response(400, "Bad feedback request");
  }
  if (action == "message" && (!token_of(*body, "messageId", 22) || !text_within(*body, "content", 1, 800))) {
    return text_response(400, "Bad feedback request");
  }
  const std::string id(*get_string(*body, "id"));
  const std::string digest = sha256_hex(as_bytes(*get_string(*body, "secret")));
  const Json knobs = context.knobs->of("feedback");

  // Held to the end of the function, since the letter pointer and the count must not change under
  // it.
  std::lock_guard<std::mutex> lock(state.mutex);
  Json logged = Json::object({{"action", action}, {"id", id}});
  if (action == "message") logged["messageId"] = *get_string(*body, "messageId");
  state.requests.push_back(logged);
  // The first request of an action is number 1, so a `fail` entry without nth, read as 0, never
  // matches.
  const std::uint64_t nth = ++state.counts[std::string(action)];

  if (const Json* fails = get_member(knobs, "fail"); fails != nullptr && fails->is_array()) {
    for (const Json& fail : *fails) {
      // The insert stands last so that an entry is marked as used only when action and nth both
      // match. With {"action": "message", "nth": 2} the first message passes and the second gets
      // 500 "refused".
      if (!fail.is_object() || get_string(fail, "action") != action ||
          safe_unsigned(fail.value("nth", Json(0))) != nth ||
          !state.used_failures.insert(compact(fail)).second) {
        continue;
      }
      const auto status = static_cast<unsigned>(safe_unsigned(fail.value("status", Json(500))).value_or(500));
      std::string text(get_string(fail, "body").value_or("refused"));
      // A 429 that names the service's overload code would back off the program's other services too.
      if (status == 429 && text.find("1027") != std::string::npos) text = "busy";
      SimResponse answer = text_response(status, std::move(text));
      return answer;
    }
  }
  // Like a `fail` answer, this returns before any letter is touched: the request is logged, but a
  // create stores nothing.
  if (knobs.value("notJson", false)) return json_answer("<html>not json</html>");

  Letter* letter = find_letter(state, id);
  // Create can be repeated: the same id with the same secret answers the existing thread and
  // ignores the new content, while another secret gets 403.
  if (action == "create") {
    if (letter == nullptr) {
      Letter made;
      made.id = id;
      made.secret_digest = digest;
      made.type = std::string(*get_string(*body, "type"));
      made.contact = std::string(*get_string(*body, "contact"));
      made.version = std::string(*get_string(*body, "version"));
      // The opening message takes the letter's own id as its message id.
      made.messages.push_back(message_of(id, "user", *get_string(*body, "content")));
      made.updated_at = now_ms();
      state.letters.push_back(std::move(made));
      // Taken after the push_back, which may move the whole vector.
      letter = &state.letters.back();
    } else if (letter->secret_digest != digest) {
      return text_response(403, "Wrong secret");
    }
  } else {
    if (letter == nullptr) return text_response(404, "Unknown letter");
    if (letter->secret_digest != digest) return text_response(403, "Wrong secret");
    if (action == "message") {
      const std::string message_id(*get_string(*body, "messageId"));
      // A message sent again under a known messageId adds nothing and gets the current thread, so
      // a client may retry after a lost answer.
      const bool known = std::any_of(letter->messages.begin(), letter->messages.end(),
                                     [&](const Json& m) { return m["id"] == message_id; });
      if (!known) {
        letter->messages.push_back(message_of(message_id, "user", *get_string(*body, "content")));
        letter->updated_at = now_ms();
      }
    }
  }
  const std::string how(get_string(knobs, "thread").value_or(""));
  return json_answer(how.empty() ? compact(thread_of(*letter)) : broken_thread(thread_of(*letter), how));
}

void add_feedback_routes(ContentHost& host, SimContext& context) {
  // Static, so the handlers below use it without capturing it, and it outlives them; a second host
  // in the same process would share its letters and counts.
  static FeedbackState state;
  for (std::string_view action : {"create", "message", "read"}) {
    host.add("feedback", "POST", "/v1/feedback/" + std::string(action),
             [&context, action](const SimRequest& request) {
               SimResponse answer = handle(state, context, action, request);
               // Set after handle has released the lock, and on refusals too.
               answer.delay = held_for(context.knobs->of("feedback"), action);
               return answer;
             });
  }
  const std::string admin = "/admin/" + context.admin_token + "/feedback";
  // Logged under a name of its own, so admin calls do not count towards the in-flight figures of
  // "feedback".
  host.add("feedback-admin", "POST", admin + "/reply", [](const SimRequest& request) {
    std::optional<Json> body = parse_json(request.body);
    if (!body || !body->is_object() || !get_string(*body, "id") || !get_string(*body, "content")) {
      return text_response(400, "Reply must be {id, content}");
    }
    std::lock_guard<std::mutex> lock(state.mutex);
    Letter* letter = find_letter(state, *get_string(*body, "id"));
    if (letter == nullptr) return text_response(404, "Unknown letter");
    letter->messages.push_back(message_of(random_token(16), "team", *get_string(*body, "content")));
    letter->updated_at = now_ms();
    SimResponse answer;
    answer.body = compact(thread_of(*letter));
    return answer;
  });
  host.add("feedback-admin", "GET", admin, [](const SimRequest&) {
    std::lock_guard<std::mutex> lock(state.mutex);
    Json letters = Json::array();
    for (const Letter& letter : state.letters) letters.push_back(thread_of(letter));
    SimResponse answer;
    answer.body = compact(Json::object({{"letters", letters}, {"requests", state.requests}}));
    return answer;
  });
}

// Constructing this global is what puts the service on the list; its last member writes the port's
// origin into the services document.
const ContentServiceRegistration feedback_service{
    {"feedback", add_feedback_routes,
     [](Json& services, const std::string& origin) { services["consoleServiceBase"] = origin; }}};

}  // namespace
}  // namespace morvel::sim
