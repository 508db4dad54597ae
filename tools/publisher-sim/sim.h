// The local publisher double `morvel-publisher-sim`: the shared types of its services. Each service lives in
// its own source file and registers its paths with the router at start; the HTTPS server (server.cpp) hands
// every request to the router. Test and development tool only, never part of the application.
#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvel/json.h"
#include "morvel/secret.h"

namespace morvel::sim {

// One request as the services see it.
struct SimRequest {
  std::string method;
  std::string target;  // path and query as received
  std::string body;
  std::size_t listener = 0;  // which port it arrived on: an entry host's (0..3) or the content port (4)
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in the order received
  // The first header of that (lower-case) name, or empty.
  std::string header(std::string_view name) const;
};

// One answer. `delay` holds it back before it is written; `close` ends the connection after it.
struct SimResponse {
  unsigned status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};
  bool close = false;
  bool chunked = false;  // sent in chunks, without Content-Length
  // Misbehaving transfers: write the head (with the full Content-Length) and only the first `cut_after` body
  // bytes, hold the connection `stall` long, then drop it without a TLS close.
  std::optional<std::size_t> cut_after;
  std::chrono::milliseconds stall{0};
  // Dropped by the server once the answer was written or abandoned: the content host's request log marks the
  // request ended then.
  std::shared_ptr<void> finished;
};

SimResponse text_response(unsigned status, std::string body);

// Knobs that change the double's behaviour while it runs: a JSON object read from the knob file (re-read when
// the file changes) and patched by the admin request. Each service reads its own member ("control", ...).
class Knobs {
 public:
  explicit Knobs(std::filesystem::path file);
  // The current knobs of `service` (an object; empty when none).
  Json of(std::string_view service);
  // Replaces each top-level member of `patch` (an object) in the knobs set by the admin request; those win
  // over the file's.
  void patch(const Json& patch);
  Json all();

 private:
  void reload();
  std::filesystem::path file_;
  std::filesystem::file_time_type seen_{};
  Json from_file_ = Json::object();
  Json from_admin_ = Json::object();
};

// What every service may use.
struct SimContext {
  std::filesystem::path directory;
  std::vector<std::uint16_t> entry_ports;  // the four entry hosts' ports on 127.0.0.1
  std::uint16_t content_port = 0;          // the content services' port on 127.0.0.1
  std::string admin_token;
  SecretBytes control_seed;      // Ed25519 seed of the control verification key
  std::string control_key_text;  // its public key as configured (SubjectPublicKeyInfo, base64url)
  Knobs* knobs = nullptr;
  // The update host's signing key (minisign), generated at start, and its public key text as configured.
  SecretBytes update_seed;
  std::array<std::uint8_t, 8> update_key_id{};
  std::string update_key_text;
  // Called by the mailbox service after a deposit into a mailbox (relay room id, mailbox address): the relay
  // tells the connections that watch that mailbox. Empty until the relay service registers.
  std::function<void(std::string_view relay_room_id, std::string_view address)> mailbox_deposited;
};

using Handler = std::function<SimResponse(const SimRequest&)>;

// A WebSocket upgrade request with the TLS stream it came on (websocket_upgrade.h); the service that takes it
// owns the connection from then on.
struct SimUpgrade;
using UpgradeHandler = std::function<void(std::shared_ptr<SimUpgrade>)>;

class ContentHost;

// Routes by exact path (the query is ignored) and method, then by the longest registered path prefix. An
// unknown path answers 404, a known path with another method 405. A handler's exception answers 500; nothing
// a client sends ends the program.
class Router {
 public:
  void add(std::string method, std::string path, Handler handler);
  // Every path that begins with `prefix` and has no exact handler.
  void add_prefix(std::string method, std::string prefix, Handler handler);
  SimResponse route(const SimRequest& request) const;
  // By this router's own paths, whatever port the request came on.
  SimResponse route_here(const SimRequest& request) const;
  // WebSocket services: an upgrade request whose path begins with `prefix` goes to `handler`.
  void add_upgrade(std::string prefix, UpgradeHandler handler);
  const UpgradeHandler* upgrade_for(std::string_view path) const;
  // Requests on the content port go to `host` only; the paths above answer on the entry ports only.
  void attach_content(const ContentHost* host) { content_ = host; }

 private:
  const ContentHost* content_ = nullptr;
  std::map<std::string, std::map<std::string, Handler>, std::less<>> paths_;
  std::vector<std::pair<std::string, UpgradeHandler>> upgrades_;
  std::map<std::string, std::map<std::string, Handler>, std::less<>> prefixes_;
};

// The listener that serves the content services (emoji, card art, feedback): the fifth port, after the four
// entry hosts. Content answers never reach the entry hosts, so they never count toward their back-off.
constexpr std::size_t kEntryListeners = 4;
constexpr std::size_t kContentListener = 4;

// The content port's routes and its request log. Each content service adds its paths under a service name
// (the key of `maxInFlight` in the log); a request is in flight from its routing until its answer was written
// or its client went away, so held answers (`delay`) show how many a client kept open at once.
// Single-threaded, like the server.
class ContentHost {
 public:
  ContentHost();
  // `handler` answers `method` on every path beginning with `prefix` (the longest prefix wins), counted
  // under `service`.
  void add(std::string service, std::string method, std::string prefix, Handler handler);
  SimResponse route(const SimRequest& request) const;
  // {"requests": [{path (with its query), status, startedMs, endedMs (null while open), service}...],
  //  "maxInFlight": {service: n, ...}}; milliseconds since the double started.
  Json log() const;
  // Forgets the log; the in-flight maxima start again from the requests still open.
  void clear_log();
  struct Log;  // the request log (content_service.cpp)

 private:
  Router routes_;
  std::shared_ptr<Log> log_;
};

// A content service: its routes and the members it adds to services.json, given the content origin
// "https://127.0.0.1:<contentPort>". Each service's source file registers one with a namespace-scope
// `ContentServiceRegistration`, so adding a service touches no shared file.
struct ContentService {
  std::string name;
  std::function<void(ContentHost& host, SimContext& context)> add_routes;
  std::function<void(Json& services, const std::string& origin)> configure;
};
struct ContentServiceRegistration {
  explicit ContentServiceRegistration(ContentService service);
};
// Every registered content service, in registration order.
const std::vector<ContentService>& content_services();
// Adds every content service's routes to `host`, attaches it to `router`, and the admin request
// GET /admin/<token>/content/requests (the log) and POST /admin/<token>/content/clear.
void register_content_services(Router& router, ContentHost& host, SimContext& context);

// The services; each registers its paths.
void register_control_service(Router& router, SimContext& context);
void register_admin_service(Router& router, SimContext& context);
void register_update_service(Router& router, SimContext& context);
void register_relay_service(Router& router, SimContext& context);
void register_mailbox_service(Router& router, SimContext& context);

// HTTP requests whose client went away before their answer was written (while the answer was held back).
std::uint64_t abandoned_http_requests();

// The test CA and the server certificate (127.0.0.1, ::1 and localhost), generated at start: PEM texts.
struct TlsMaterial {
  std::string ca_certificate;
  std::string server_certificate;
  std::string server_key;
};
TlsMaterial generate_tls_material();

// Serves HTTPS on 127.0.0.1 with one listener per port of `ports` (0: the system chooses) until `stop` is
// called from a signal; answers the ports actually bound through `ready`, then runs. Returns when stopped.
int serve(const TlsMaterial& tls, std::size_t listeners, const Router& router,
          const std::function<void(const std::vector<std::uint16_t>&)>& ready);

}  // namespace morvel::sim
