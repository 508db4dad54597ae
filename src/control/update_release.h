// The release manifest that the update endpoint serves, and the order of semantic versions that decides
// whether a release is an update at all. The update check reads a manifest with these; the staging and the
// download use the release it yields. Pure functions; any thread may call them.
#pragma once
#include <chrono>
#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvel/json.h"
#include "morvel/result.h"

namespace morvel {

// The running application's version; the check compares every release with it.
inline constexpr std::string_view kApplicationVersion = "0.3.69";

inline constexpr std::string_view kManifestInvalid = "更新清单无效";
// A manifest is small; anything larger is refused before it is parsed.
inline constexpr std::size_t kManifestLimit = 65'536;

// One release as the manifest names it.
struct UpdateRelease {
  std::string version;    // semantic version text
  std::string url;        // https download address of the archive
  std::string signature;  // standard base64 of the minisign signature text
  std::optional<std::string> notes;
  Json manifest_entry;  // the manifest object as received (for `compatibilityVersion`)
  std::chrono::seconds transfer_timeout{180};
  std::optional<std::string> proxy;  // the proxy the download goes through, when configured
  bool no_proxy = false;             // use no proxy at all, not even the system's
};

// Parses the manifest: one JSON object with `version` (semantic version), `url` (https, no user name or
// password), `signature` (text), optional `notes` (text or null) and optional `compatibilityVersion` (the
// oldest version that may update straight to this release; text). Unknown keys are kept and ignored.
// Errors: kManifestInvalid.
Result<UpdateRelease> parse_release_manifest(std::string_view text);

// MAJOR.MINOR.PATCH with optional "-pre.release" and "+build" parts; numbers without leading zeros.
struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> prerelease;  // dot-separated identifiers
  std::string build;                    // ignored by the order
};
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);
// Precedence order: numbers first, a pre-release below its release, identifiers compared numerically when
// both are numeric, numeric below alphanumeric, a longer list above its prefix. Build parts are ignored.
std::strong_ordering compare_semantic_versions(const SemanticVersion& a, const SemanticVersion& b);

// True only when both texts are semantic versions and the release is newer than the running version. An older
// or equal release, or a text that is no version, is never offered: updates never go backwards.
bool update_version_is_newer(std::string_view running, std::string_view release);

// nullopt without a held release, else whether version, download address and signature are all equal.
std::optional<bool> release_unchanged(const std::optional<UpdateRelease>& held, const UpdateRelease& fresh);

}  // namespace morvel
