/*
 * Turns manifest text into a checked `UpdateRelease` and decides which of two versions ranks
 * higher. `parse_release_manifest` accepts a manifest only when its version parses and its address
 * is https without an account, so later steps start from values already in that form. Small
 * helpers cut versions into views of the caller's text, and `compare_semantic_versions` relies on
 * the limits that the parser has enforced.
 */
#include "control/update_release.h"

#include <charconv>

#include "morvel/text.h"

namespace morvel {
namespace {

bool all_digits(std::string_view text) {
  // The emptiness test matters: a search in an empty text finds no wrong character either, so ""
  // would otherwise count as digits.
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Refuses "01" but takes "0". A value past 64 bits, such as 18446744073709551616, comes back from
// `from_chars` as an error and is refused too.
std::optional<std::uint64_t> numeric_part(std::string_view text) {
  if (!all_digits(text) || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Empty parts are kept, so "1..2" gives "1", "" and "2", and the callers' checks refuse it. The
// views stay valid only as long as the text they point into.
std::vector<std::string_view> split(std::string_view text, char at) {
  std::vector<std::string_view> parts;
  while (true) {
    const std::size_t end = text.find(at);
    parts.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return parts;
    text.remove_prefix(end + 1);
  }
}

bool identifier_chars(std::string_view text) {
  return !text.empty() &&
         text.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") ==
             std::string_view::npos;
}

bool https_without_account(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (!url.starts_with(kScheme)) return false;
  const std::string_view rest = url.substr(kScheme.size());
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  return !authority.empty() && authority.find('@') == std::string_view::npos;
}

}  // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  // The build part is cut off first because it may hold dashes itself: in "1.2.3+a-b" the dash
  // must not start a pre-release.
  if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    const std::string_view build = text.substr(plus + 1);
    for (std::string_view part : split(build, '.')) {
      if (!identifier_chars(part)) return std::nullopt;
    }
    version.build = std::string(build);
    text = text.substr(0, plus);
  }
  if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    for (std::string_view part : split(text.substr(dash + 1), '.')) {
      // "rc" and "0a" pass, "01" does not. An identifier of digits must also fit 64 bits, which
      // lets the comparison dereference `numeric_part` without a test.
      if (!identifier_chars(part) || (all_digits(part) && !numeric_part(part))) return std::nullopt;
      version.prerelease.emplace_back(part);
    }
    text = text.substr(0, dash);
  }
  const auto numbers = split(text, '.');
  if (numbers.size() != 3) return std::nullopt;
  const auto major = numeric_part(numbers[0]);
  const auto minor = numeric_part(numbers[1]);
  const auto patch = numeric_part(numbers[2]);
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

std::strong_ordering compare_semantic_versions(const SemanticVersion& a, const SemanticVersion& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  if (a.prerelease.empty() || b.prerelease.empty()) {
    // A release ranks above every pre-release of the same numbers.
    return a.prerelease.empty() <=> b.prerelease.empty();
  }
  const std::size_t common = std::min(a.prerelease.size(), b.prerelease.size());
  for (std::size_t i = 0; i < common; ++i) {
    const std::string& x = a.prerelease[i];
    const std::string& y = b.prerelease[i];
    const bool x_numeric = all_digits(x);
    const bool y_numeric = all_digits(y);
    if (x_numeric && y_numeric) {
      // By value rc.9 ranks below rc.10; as text "9" would rank above "10".
      if (auto c = *numeric_part(x) <=> *numeric_part(y); c != 0) return c;
    } else if (x_numeric != y_numeric) {
      return x_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x.compare(y) <=> 0; c != 0) {
      return c;
    }
  }
  // With all common identifiers equal, "1.0.0-rc" ranks below "1.0.0-rc.1", as 1 is less than 2.
  return a.prerelease.size() <=> b.prerelease.size();
}

bool update_version_is_newer(std::string_view running, std::string_view release) {
  const auto current = parse_semantic_version(running);
  const auto offered = parse_semantic_version(release);
  return current && offered && compare_semantic_versions(*offered, *current) == std::strong_ordering::greater;
}

Result<UpdateRelease> parse_release_manifest(std::string_view text) {
  if (text.size() > kManifestLimit) return err_text(kManifestInvalid);
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return err_text(kManifestInvalid);
  const auto version = get_string(*parsed, "version");
  const auto url = get_string(*parsed, "url");
  const auto signature = get_string(*parsed, "signature");
  if (!version || !parse_semantic_version(*version) || !url || !https_without_account(*url) || !signature ||
      signature->empty()) {
    return err_text(kManifestInvalid);
  }
  UpdateRelease release;
  release.version = std::string(*version);
  release.url = std::string(*url);
  release.signature = std::string(*signature);
  if (const Json* notes = get_member(*parsed, "notes"); notes != nullptr && !notes->is_null()) {
    if (!notes->is_string()) return err_text(kManifestInvalid);
    release.notes = notes->get<std::string>();
  }
  // Unlike `notes`, this key may be absent but not null.
  if (const Json* floor = get_member(*parsed, "compatibilityVersion"); floor != nullptr) {
    if (!floor->is_string() || !parse_semantic_version(floor->get<std::string>())) {
      return err_text(kManifestInvalid);
    }
  }
  // Moved last, because the lookups above still read from the parsed object.
  release.manifest_entry = std::move(*parsed);
  return release;
}

std::optional<bool> release_unchanged(const std::optional<UpdateRelease>& held, const UpdateRelease& fresh) {
  // `check_for_update` takes nullopt as "not the same", so a first release gets the same reset as
  // a changed one.
  if (!held) return std::nullopt;
  return held->version == fresh.version && held->url == fresh.url && held->signature == fresh.signature;
}

}  // namespace morvel
