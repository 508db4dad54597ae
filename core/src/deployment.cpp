#include "morvel/deployment.h"

#include <cstdlib>
#include <iostream>

namespace morvel {
namespace {

[[noreturn]] void build_fault(std::string_view what) {
  std::cerr << "morvel: the compiled-in deployment configuration is broken: " << what << "\n";
  std::abort();
}

}  // namespace

const Json& deployment_config() {
  static const Json config = [] {
    std::optional<Json> parsed = parse_json(compiled_deployment_text());
    if (!parsed || !parsed->is_object()) build_fault("not a JSON object");
    return std::move(*parsed);
  }();
  return config;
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

}  // namespace morvel
