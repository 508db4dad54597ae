/*
 * Turns the JSON text compiled into the program into typed settings such as relay addresses,
 * service bases and keys. The text is parsed once, on first use, and in builds with
 * MORVEL_DEV_SERVICES a file named by the environment may replace some members. The accessors read
 * from that shared object and check their own member when first called, so a bad value stops the
 * program at that call rather than at startup. Most keep their result in a function-local static,
 * and the references they return stay valid until static destruction at exit.
 */
#include "morvel/deployment.h"

#include <array>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string_view>

namespace morvel {
namespace {

// Being [[noreturn]], it lets callers dereference an optional or pointer right after the check
// that calls it.
[[noreturn]] void build_fault(std::string_view what) {
  std::cerr << "morvel: the compiled-in deployment configuration is broken: " << what << "\n";
  std::abort();
}

#if MORVEL_DEV_SERVICES
constexpr std::size_t kMaxOverrideBytes = 64 * 1024;
constexpr std::array<std::string_view, 8> kOverridableKeys = {
    "relayEndpoints", "emojiServiceBase", "controlVerificationKey", "testCaFile",
    "updateEndpoint", "updatePublicKey",  "roomCardAssetBase", "consoleServiceBase"};

[[noreturn]] void override_fault(std::string_view path, std::string_view what) {
  std::cerr << "morvel: the services override file " << path << " (" << kServicesConfigVariable
            << ") cannot be used: " << what << "\n";
  std::abort();
}

// Merges the override file named by the environment, when there is one, over `config`.
void merge_services_override(Json& config) {
  // The name is a string_view, which need not end in a null byte, so it is copied into a string
  // for getenv.
  const char* named = std::getenv(std::string(kServicesConfigVariable).c_str());
  if (named == nullptr || *named == '\0') return;
  const std::string path(named);
  std::ifstream in(path, std::ios::binary);
  if (!in) override_fault(path, "it cannot be opened");
  std::string text;
  // One byte beyond the limit is requested so that an oversized file shows itself: 65536 bytes
  // pass, while a longer file yields 65537 and is refused.
  text.resize(kMaxOverrideBytes + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxOverrideBytes) override_fault(path, "it is larger than 64 KiB");
  std::optional<Json> parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) override_fault(path, "it is not a JSON object");
  for (const auto& [key, value] : parsed->items()) {
    // Names must match exactly. A misspelled member stops the program instead of being ignored and
    // leaving the compiled-in value in force.
    bool known = false;
    for (std::string_view allowed : kOverridableKeys) known = known || key == allowed;
    if (!known) override_fault(path, "it names the unknown member \"" + key + "\"");
    // The whole value is replaced, not merged: an override of "relayEndpoints" must list all four
    // entries. Types are not checked here but by the accessors.
    config[key] = value;
  }
}
#endif

}  // namespace

// The initializer must not call any accessor below, since they call back into this function while
// its static is still being built.
const Json& deployment_config() {
  static const Json config = [] {
    std::optional<Json> parsed = parse_json(compiled_deployment_text());
    if (!parsed || !parsed->is_object()) build_fault("not a JSON object");
    // The extra CA exists only through a development override, never in the compiled-in configuration.
    if (parsed->contains("testCaFile")) build_fault("\"testCaFile\" belongs only in an override file");
#if MORVEL_DEV_SERVICES
    // Must follow the "testCaFile" check, because the override may legitimately add that member.
    merge_services_override(*parsed);
#endif
    // Without the move, returning the optional's content would copy the whole JSON object.
    return std::move(*parsed);
  }();
  return config;
}

const std::vector<std::string>& control_entry_hosts() {
  static const std::vector<std::string> hosts = [] {
    const std::vector<std::string>& relays = relay_endpoints();
    std::vector<std::string> out;
    // Entry 3, also the default relay, comes first, then 0, 1 and 2. The fixed indexes rely on
    // relay_endpoints() accepting exactly four entries.
    for (std::size_t index : {std::size_t{3}, std::size_t{0}, std::size_t{1}, std::size_t{2}}) {
      const std::string& endpoint = relays[index];
      if (!endpoint.starts_with("wss://") || endpoint.size() <= 6) {
        build_fault("\"relayEndpoints\" must hold wss:// origins");
      }
      std::string authority = endpoint.substr(6);
      if (const std::size_t slash = authority.find('/'); slash != std::string::npos) authority.resize(slash);
      out.push_back("https://" + authority);
    }
    return out;
  }();
  return hosts;
}

const std::string& control_verification_key() {
  static const std::string key = [] {
    std::optional<std::string_view> text = get_string(deployment_config(), "controlVerificationKey");
    if (!text) build_fault("\"controlVerificationKey\" must be a text");
    return std::string(*text);
  }();
  return key;
}

const std::string& update_endpoint() {
  static const std::string url = [] {
    std::optional<std::string_view> text = get_string(deployment_config(), "updateEndpoint");
    if (!text) build_fault("\"updateEndpoint\" must be a text");
    return std::string(*text);
  }();
  return url;
}

// Unlike the other keys, this one is optional: a missing or non-text value gives nullopt instead
// of stopping the program, so an override can switch it off with null. The text is copied on each
// call.
std::optional<std::string> update_public_key() {
  const Json* value = get_member(deployment_config(), "updatePublicKey");
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

const std::string& extra_trusted_ca_file() {
  static const std::string path = [] {
#if MORVEL_DEV_SERVICES
    std::optional<std::string_view> text = get_string(deployment_config(), "testCaFile");
    // get_string gives no value both for a missing member and for one of the wrong type. The extra
    // lookup tells them apart: missing is fine, wrong type is fatal.
    if (get_member(deployment_config(), "testCaFile") != nullptr && !text) {
      build_fault("\"testCaFile\" must be a text");
    }
    return std::string(text.value_or(""));
#else
    return std::string();
#endif
  }();
  return path;
}

const std::vector<std::string>& relay_endpoints() {
  static const std::vector<std::string> endpoints = [] {
    const Json* list = get_member(deployment_config(), "relayEndpoints");
    if (list == nullptr || !list->is_array() || list->size() != 4) {
      build_fault("\"relayEndpoints\" must hold four texts");
    }
    std::vector<std::string> out;
    for (const Json& entry : *list) {
      if (!entry.is_string()) build_fault("\"relayEndpoints\" must hold four texts");
      out.push_back(entry.get<std::string>());
    }
    return out;
  }();
  return endpoints;
}

const std::string& default_relay_url() { return relay_endpoints()[3]; }

namespace {

// The configured text of `key` when it is an https origin without a path; stops the program otherwise.
std::string https_origin(std::string_view key) {
  std::optional<std::string_view> text = get_string(deployment_config(), key);
  if (!text || !text->starts_with("https://") || text->size() <= 8 || text->ends_with("/") ||
      text->substr(8).find('/') != std::string_view::npos) {
    build_fault("\"" + std::string(key) + "\" must be an https origin without a path");
  }
  return std::string(*text);
}

}  // namespace

const std::string& emoji_service_base() {
  static const std::string base = https_origin("emojiServiceBase");
  return base;
}

const std::string& console_service_base() {
  static const std::string base = https_origin("consoleServiceBase");
  return base;
}

const std::string& room_card_asset_base() {
  static const std::string base = [] {
    constexpr std::string_view kFolder = "/room-cards";
    std::optional<std::string_view> text = get_string(deployment_config(), "roomCardAssetBase");
    if (!text || !text->starts_with("https://") || !text->ends_with(kFolder) ||
        text->size() <= 8 + kFolder.size() || text->substr(8).starts_with("/")) {
      build_fault("\"roomCardAssetBase\" must be an https address whose path ends in \"/room-cards\"");
    }
    return std::string(*text);
  }();
  return base;
}

}  // namespace morvel
