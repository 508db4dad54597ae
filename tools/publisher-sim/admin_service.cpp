// The admin request: tests change the knobs while the double runs. POST /admin/<token>/knobs with a JSON
// object replaces those top-level members; GET answers the knobs in force. The token is printed in the ready
// line. GET /admin/<token>/http/abandoned answers {"abandoned": n}, the HTTP requests whose client went away
// before their (held back) answer. POST /admin/<token>/echo answers the request's content type and body as
// received ({"contentType", "body"}).
#include "sim.h"

namespace morvel::sim {

void register_admin_service(Router& router, SimContext& context) {
  const std::string path = "/admin/" + context.admin_token + "/knobs";
  router.add("POST", path, [&context](const SimRequest& request) {
    std::optional<Json> patch = parse_json(request.body);
    if (!patch || !patch->is_object()) return text_response(400, "Knobs must be a JSON object");
    context.knobs->patch(*patch);
    SimResponse answer;
    answer.body = compact(context.knobs->all());
    return answer;
  });
  router.add("GET", path, [&context](const SimRequest&) {
    SimResponse answer;
    answer.body = compact(context.knobs->all());
    return answer;
  });
  router.add("POST", "/admin/" + context.admin_token + "/echo", [](const SimRequest& request) {
    SimResponse answer;
    answer.body =
        compact(Json::object({{"contentType", request.header("content-type")}, {"body", request.body}}));
    return answer;
  });
  router.add("GET", "/admin/" + context.admin_token + "/http/abandoned", [](const SimRequest&) {
    SimResponse answer;
    answer.body = compact(Json::object({{"abandoned", abandoned_http_requests()}}));
    return answer;
  });
}

}  // namespace morvel::sim
