// The application scheme's answers: the embedded front end found by path, with its content type, and for
// every HTML page the pages' policy carrying a fresh style nonce. The shell's backends and the page-test
// server call the same function, so a page is served alike everywhere. Any thread may call it.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace morvel {

// The application scheme: pages load from "morvel-app://localhost/<path>".
inline constexpr std::string_view kAppScheme = "morvel-app";
// What a policy and a page carry where the answer puts its nonce.
inline constexpr std::string_view kStyleNoncePlaceholder = "__MORVEL_STYLE_NONCE__";

struct AssetResponse {
  int status = 404;
  std::string content_type;
  std::string csp;  // the Content-Security-Policy header; empty for answers that are not HTML
  std::string body;
  std::string nonce;  // the nonce put into `csp` and the page; empty for answers that are not HTML
};

// Answers the request path `path` ("/" is "/index.html"; a query or fragment is ignored) from the embedded
// front end. `policy` is the policy text with kStyleNoncePlaceholder. 404 for a path that names no file; 400
// for a path with a ".." or "." segment, an encoded separator, a backslash, a NUL or a broken escape.
AssetResponse serve_asset(std::string_view path, std::string_view policy);

// The bytes of the file at a checked relative path (no leading slash), or nullopt when there is none.
using AssetSource = std::function<std::optional<std::string>(std::string_view file)>;
// The same answer with the files taken from `source` (the page-test server serves a source folder so).
AssetResponse serve_asset(std::string_view path, std::string_view policy, const AssetSource& source);

// The content type of a file name by its extension ("application/octet-stream" when unknown).
std::string_view content_type_of(std::string_view file_name);

// One file of the front end as it is compiled in (brotli).
struct EmbeddedAsset {
  std::string_view path;  // e.g. "index.html"
  std::span<const std::uint8_t> compressed;
  std::size_t size;  // the size once decompressed
};
// Every embedded file, sorted by path.
std::span<const EmbeddedAsset> embedded_assets();
// The decompressed bytes of the file at `path` (no leading slash), or nullopt when none is embedded.
std::optional<std::string> embedded_asset(std::string_view path);

}  // namespace morvel
