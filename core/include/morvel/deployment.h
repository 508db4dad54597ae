// Build configuration: the service hosts, relay endpoints and verification keys of a deployment, compiled in
// from a JSON file (config/deployment.json unless the build names another with MORVEL_DEPLOYMENT_CONFIG).
// Modules read it through the typed accessors here. Any thread may call them.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "morvel/json.h"

namespace morvel {

// The configuration file's text exactly as it was compiled in.
std::string_view compiled_deployment_text();

// The compiled-in configuration, parsed once. A text that does not parse as a JSON object is a build fault:
// the program stops with a message on standard error at the first call. (A development build,
// MORVEL_DEV_SERVICES, is the only kind that may ever read an override file named by MORVEL_SERVICES_CONFIG;
// it would be merged here, so every accessor sees it.)
const Json& deployment_config();

// "relayEndpoints": the four built-in relay endpoints in their fixed order (console entry host, first and
// second connect entry hosts, relay host), each "wss://" + host name. Stops the program when the
// configuration does not hold exactly four texts there.
const std::vector<std::string>& relay_endpoints();

}  // namespace morvel
