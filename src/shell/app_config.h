// The application configuration compiled into the program: identity, the main-window template, the pages'
// policy with its style-nonce placeholder, the one capability and the update settings. Built once at start
// and never changed; the shell, the program's set-up and the update path read it. Any thread may read it.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/update_release.h"
#include "morvel/result.h"
#include "shell.h"

namespace morvel {

inline constexpr std::string_view kProductName = "Ro Kalmet";
inline constexpr std::string_view kExecutableName = "morvel-desktop";
inline constexpr std::string_view kMainWindowLabel = "main";
// The version text of the configuration does not parse as a semantic version (the start ends).
inline constexpr std::string_view kConfigVersionInvalid = "应用版本号无效";

// The policy of every page the shell serves. connect-src is 'none': pages reach the program only through
// the script-message handler, so there is no IPC origin to allow and a page can open no connection at all.
// The nonce placeholder is replaced by a fresh nonce in every answer; with a nonce present, engines ignore
// 'unsafe-inline', so pages style through CSSOM and never through style attributes.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline' 'nonce-__MORVEL_STYLE_NONCE__'; "
    "img-src 'self' data: blob:; media-src 'self' blob: data:; connect-src 'none'";

struct AppIdentity {
  std::string product_name;
  std::string version;
  SemanticVersion semantic_version;
  std::string identifier;
  std::string executable;
};

// The template of a window (a WindowSpec without its navigation filter, which the program supplies).
struct WindowTemplate {
  std::string label;
  std::string page;
  std::string title;
  LogicalSize size;
  LogicalSize min_size;
  Rgba background;
  bool resizable = true;
  bool center = false;
  std::optional<LogicalPosition> position;
  bool visible = true;
  // The spec the shell creates the window from, with `filter` as its navigation filter and `size` as the size
  // it restores.
  WindowSpec spec(NavigationFilter filter) const;
};

// The page-side commands of the shell a window's pages may call: exactly listen, unlisten and window drag.
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<std::string> commands;
};

struct UpdateSettings {
  std::vector<std::string> endpoints;
  std::optional<std::string> pubkey;
  bool require_signed_version = true;
};

struct AppConfig {
  AppIdentity identity;
  std::vector<WindowTemplate> windows;  // the first is the main window
  std::string content_security_policy;  // with kStyleNoncePlaceholder
  Capability capability;
  UpdateSettings updates;
};

// Builds the configuration from its version text. Errors: kConfigVersionInvalid.
Result<AppConfig> build_app_config(std::string_view version = kApplicationVersion);
// The program's configuration, built at the first call (a version that does not parse stops the program).
const AppConfig& app_config();

}  // namespace morvel
