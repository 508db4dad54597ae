// The remembering rule of shown desktop notifications: a pair is kept once, and at most 20 of one room.
#include <deque>

#include "command.h"
#include "shell/notifications.h"

namespace morvel::tool {
namespace {

// Writes the same two-element form that the request's "queue" is read from, so an answered queue
// can be given to the next call.
Json pair_json(const NotifiedPair& pair) { return Json::array({pair.room, pair.message}); }

// The given queue is loaded in order and as it stands; duplicates and excess length are not
// treated here but left to remember_notification.
Result<Json> run_notify_remember(const Json& request) {
  const Json& queue_json = member(request, "queue");
  if (!queue_json.is_array()) throw BadRequest("\"queue\" must be an array of [room, messageId]");
  std::deque<NotifiedPair> queue;
  for (const Json& entry : queue_json) {
    // The size is tested before the elements are touched: for ["a"], the test stops at size 1 and
    // entry[1] is not read.
    if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_string()) {
      throw BadRequest("\"queue\" must be an array of [room, messageId]");
    }
    queue.push_back({entry[0].get<std::string>(), entry[1].get<std::string>()});
  }
  // The queue is changed in place and the returned pairs are a separate list, so both have to be
  // answered.
  const std::vector<NotifiedPair> cleared =
      remember_notification(queue, text(request, "room"), text(request, "messageId"));
  Json out = Json::object();
  // Set to an array first, so that an empty list is written as [] and not as null.
  out["queue"] = Json::array();
  for (const NotifiedPair& pair : queue) out["queue"].push_back(pair_json(pair));
  out["cleared"] = Json::array();
  for (const NotifiedPair& pair : cleared) out["cleared"].push_back(pair_json(pair));
  return out;
}

}  // namespace

MORVEL_TOOL_COMMANDS(Command{"notify-remember", R"({"queue": [[room, messageId], ...], "room", "messageId"})",
                             R"({"queue", "cleared": [[room, messageId], ...]})", run_notify_remember});

}  // namespace morvel::tool
