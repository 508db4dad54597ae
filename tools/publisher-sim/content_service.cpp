// The content port's host: routes of the content services, the request log tests read through the admin
// request, and the registration point each content service's source file uses.
#include <chrono>

#include "sim.h"

namespace morvel::sim {
namespace {

// Runs the content port's routes and keeps a log of what they answered. Each service's
// registration object adds its entry to one list before the host exists; register_content_services
// then walks that list so the services can add routes. A route added through ContentHost::add runs
// its handler, logs the answer and hangs an OpenRequest on it, whose destructor marks the request
// as ended. The host, its route closures and the open requests all work on one shared Log, which
// the admin requests read and clear.
std::int64_t elapsed_ms() {
  static const auto started = std::chrono::steady_clock::now();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
      .count();
}

// The list is a function-local static so that it is built on first use: registrations are globals
// in several source files, whose initialization order is not fixed.
std::vector<ContentService>& registered_services() {
  static std::vector<ContentService> services;
  return services;
}

}  // namespace

struct ContentHost::Log {
  struct Entry {
    std::string service;
    std::string path;
    unsigned status = 0;
    std::int64_t started_ms = 0;
    std::optional<std::int64_t> ended_ms;
  };
  std::vector<Entry> entries;
  // Bumped by clear_log, so a request that outlives a clearing does not write into the new log.
  std::uint64_t generation = 0;
  std::map<std::string, std::size_t, std::less<>> in_flight;
  std::map<std::string, std::size_t, std::less<>> max_in_flight;
};

namespace {

// Held by an answer until the server has written or dropped it.
struct OpenRequest {
  OpenRequest(std::weak_ptr<ContentHost::Log> log, std::uint64_t generation, std::size_t index,
              std::string service)
      : log(std::move(log)), generation(generation), index(index), service(std::move(service)) {}
  // A copy would run the destructor twice and count one request as closed two times.
  OpenRequest(const OpenRequest&) = delete;
  OpenRequest& operator=(const OpenRequest&) = delete;
  // Weak, so an answer that outlives the log finds it gone and does nothing.
  std::weak_ptr<ContentHost::Log> log;
  std::uint64_t generation;
  std::size_t index;
  std::string service;
  ~OpenRequest() {
    const std::shared_ptr<ContentHost::Log> alive = log.lock();
    if (!alive) return;
    std::size_t& open = alive->in_flight[service];
    if (open > 0) --open;
    if (alive->generation == generation && index < alive->entries.size())
      alive->entries[index].ended_ms = elapsed_ms();
  }
};

}  // namespace

// The first call fixes the zero point, so logged times count from no later than the host's
// construction.
ContentHost::ContentHost() : log_(std::make_shared<Log>()) { elapsed_ms(); }

void ContentHost::add(std::string service, std::string method, std::string prefix, Handler handler) {
  routes_.add_prefix(
      std::move(method), std::move(prefix),
      [log = log_, service = std::move(service), handler = std::move(handler)](const SimRequest& request) {
        SimResponse answer = handler(request);
        // Counting starts once the handler has returned, so startedMs marks that moment, and a
        // handler that throws leaves neither an entry nor a raised count.
        const std::size_t open = ++log->in_flight[service];
        std::size_t& most = log->max_in_flight[service];
        most = std::max(most, open);
        log->entries.push_back({service, request.target, answer.status, elapsed_ms(), {}});
        // Index and generation together name the entry. A request logged as entry 0 in generation
        // 0 that ends after a clearing sees generation 1, and so leaves the new entry 0 alone.
        answer.finished =
            std::make_shared<OpenRequest>(log, log->generation, log->entries.size() - 1, service);
        return answer;
      });
}

SimResponse ContentHost::route(const SimRequest& request) const { return routes_.route_here(request); }

Json ContentHost::log() const {
  Json requests = Json::array();
  for (const Log::Entry& entry : log_->entries) {
    requests.push_back(Json::object({{"path", entry.path},
                                     {"status", entry.status},
                                     {"startedMs", entry.started_ms},
                                     {"endedMs", entry.ended_ms ? Json(*entry.ended_ms) : Json(nullptr)},
                                     {"service", entry.service}}));
  }
  Json most = Json::object();
  for (const auto& [service, count] : log_->max_in_flight) most[service] = count;
  return Json::object({{"requests", std::move(requests)}, {"maxInFlight", std::move(most)}});
}

void ContentHost::clear_log() {
  log_->entries.clear();
  ++log_->generation;
  log_->max_in_flight.clear();
  // Open requests survive a clearing, so the new maximum starts from them: with two still open it
  // starts at 2, not 0. in_flight itself must stay, because their destructors still lower it.
  for (const auto& [service, open] : log_->in_flight) log_->max_in_flight[service] = open;
}

ContentServiceRegistration::ContentServiceRegistration(ContentService service) {
  registered_services().push_back(std::move(service));
}

const std::vector<ContentService>& content_services() { return registered_services(); }

void register_content_services(Router& router, ContentHost& host, SimContext& context) {
  for (const ContentService& service : content_services()) service.add_routes(host, context);
  router.attach_content(&host);
  // These two routes go on the router and not through host.add, so reading or clearing the log
  // adds no entry to it.
  const std::string admin = "/admin/" + context.admin_token + "/content/";
  router.add("GET", admin + "requests", [&host](const SimRequest&) {
    SimResponse answer;
    answer.body = compact(host.log());
    return answer;
  });
  router.add("POST", admin + "clear", [&host](const SimRequest&) {
    host.clear_log();
    SimResponse answer;
    answer.body = "{}";
    return answer;
  });
}

// A probe of the content port for tests of the host itself: GET /probe answers {} after the knob
// "probe": {"delayMs": n}.
const ContentServiceRegistration probe_service{
    {"probe",
     [](ContentHost& host, SimContext& context) {
       host.add("probe", "GET", "/probe", [&context](const SimRequest&) {
         SimResponse answer;
         answer.body = "{}";
         // Read on each request, so a changed knob acts at once; the local copy keeps the pointer
         // from get_member valid.
         const Json knobs = context.knobs->of("probe");
         if (const Json* delay = get_member(knobs, "delayMs");
             delay != nullptr && delay->is_number_unsigned())
           answer.delay = std::chrono::milliseconds(delay->get<std::uint64_t>());
         return answer;
       });
     },
     {}}};

}  // namespace morvel::sim
