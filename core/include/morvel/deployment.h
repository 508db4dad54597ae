// Build configuration: the service hosts, relay endpoints and verification keys of a deployment, compiled in
// from a JSON file (config/deployment.json unless the build names another with MORVEL_DEPLOYMENT_CONFIG).
// Modules read it through the typed accessors here. Any thread may call them.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvel/json.h"

namespace morvel {

// The configuration file's text exactly as it was compiled in.
std::string_view compiled_deployment_text();

// The environment variable that names a services override file (development builds only).
inline constexpr std::string_view kServicesConfigVariable = "MORVEL_SERVICES_CONFIG";

// The configuration, parsed once at the first call. A compiled-in text that does not parse as a JSON object
// is a build fault: the program stops with a message on standard error.
// In a development build (MORVEL_DEV_SERVICES) a services override file named by MORVEL_SERVICES_CONFIG is
// read at that first call and merged over the compiled-in object: each of its members replaces the member of
// the same name. It may hold only "relayEndpoints", "emojiServiceBase", "consoleServiceBase",
// "controlVerificationKey", "updateEndpoint", "updatePublicKey", "roomCardAssetBase" and "testCaFile" (the
// path of one extra trusted CA certificate, PEM); anything else, or a file that cannot be read (at most
// 64 KiB) or parsed, stops the program with a message naming the file, so a test never runs against the
// real services by mistake. A release build never reads the variable.
const Json& deployment_config();

// "relayEndpoints": the four built-in relay endpoints in their fixed order (console entry host, first and
// second connect entry hosts, relay host), each "wss://" + host name. Stops the program when the
// configuration does not hold exactly four texts there.
const std::vector<std::string>& relay_endpoints();

// The built-in relay address that room codes and the connection modes name: the relay host, the fourth of
// relay_endpoints().
const std::string& default_relay_url();

// The four built-in entry hosts of the service as HTTPS origins ("https://" + the authority of each relay
// endpoint, port kept), in the order the control task tries them: the relay host, the console host, then
// the two connect hosts.
const std::vector<std::string>& control_entry_hosts();

// "controlVerificationKey": the key that verifies control documents, as configured (59 characters of URL-safe
// base64 in practice; its checks belong to the verification). Stops the program when it is not a text.
const std::string& control_verification_key();

// "updateEndpoint": the HTTPS address of the release manifest. Stops the program when it is not a text.
const std::string& update_endpoint();

// "updatePublicKey": the update-signing key as configured (standard base64 of the minisign public key text),
// or nullopt when the configuration holds none (preparation then refuses, verification fails).
std::optional<std::string> update_public_key();

// The extra trusted CA certificate file of a development override ("testCaFile"), or empty: always empty in
// a release build. HTTPS clients trust it beside the system's store; nothing else is ever trusted extra.
const std::string& extra_trusted_ca_file();

// "emojiServiceBase": the HTTPS origin of the emoji service ("https://" + host, no path, no trailing slash);
// every meme address is built from it. Stops the program when the configuration holds no such text.
const std::string& emoji_service_base();

// "roomCardAssetBase": the HTTPS address of the room-card asset host, its path ending in "/room-cards" (no
// trailing slash); the catalogue and every style's art are addressed below it. Stops the program when the
// configuration holds no such text.
const std::string& room_card_asset_base();

// "consoleServiceBase": the HTTPS origin of the publisher's console service, where feedback letters go
// ("https://" + host, no path, no trailing slash). Stops the program when the configuration holds no such
// text.
const std::string& console_service_base();

}  // namespace morvel
