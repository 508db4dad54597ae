// The application configuration.
#include "shell/app_config.h"

#include <cstdio>
#include <cstdlib>

#include "asset_server.h"
#include "morvel/deployment.h"
#include "records/records_open.h"

namespace morvel {

// Copies every field and leaves the template intact, so it can produce further specs; only the
// filter is moved.
WindowSpec WindowTemplate::spec(NavigationFilter filter) const {
  WindowSpec out;
  out.label = label;
  out.page = page;
  out.title = title;
  out.size = size;
  out.min_size = min_size;
  out.background = background;
  out.resizable = resizable;
  out.center = center;
  out.position = position;
  out.visible = visible;
  out.navigation_filter = std::move(filter);
  return out;
}

// The version is parsed before anything else is built, so a failure returns only the error text,
// never a partly filled configuration.
Result<AppConfig> build_app_config(std::string_view version) {
  std::optional<SemanticVersion> parsed = parse_semantic_version(version);
  if (!parsed) return err_text(kConfigVersionInvalid);
  AppConfig config;
  config.identity = {std::string(kProductName), std::string(version), std::move(*parsed),
                     std::string(kBundleIdentifier), std::string(kExecutableName)};
  WindowTemplate main;
  main.label = kMainWindowLabel;
  main.page = "index.html";
  main.title = kProductName;
  main.size = {960, 640};
  main.min_size = {460, 480};
  main.background = {0xF7, 0xF7, 0xF7, 0xFF};
  main.resizable = true;
  main.center = false;
  config.windows.push_back(std::move(main));
  config.content_security_policy = kContentSecurityPolicy;
  // Uses the same label constant as the template above; the two must stay equal for the capability
  // to name the main window.
  config.capability = {
      "main-capability",
      {std::string(kMainWindowLabel)},
      {std::string(kEventListenCommand), std::string(kEventUnlistenCommand), std::string(kBeginDragCommand)}};
  // app_main takes only the first endpoint, as its manifest address.
  config.updates = {{update_endpoint()}, update_public_key(), true};
  return config;
}

// The static's initializer runs once even when several threads call first; the others wait for it.
// An error ends the process with status 1, so callers always get a complete configuration.
const AppConfig& app_config() {
  static const AppConfig config = [] {
    Result<AppConfig> built = build_app_config();
    if (!built) {
      std::fprintf(stderr, "morvel: %s\n", built.error().c_str());
      std::exit(1);
    }
    return std::move(*built);
  }();
  return config;
}

}  // namespace morvel
