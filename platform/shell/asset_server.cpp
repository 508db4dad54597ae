// The application scheme's answers from the embedded front end.
#include "asset_server.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <utility>

#include "morvel/random.h"

namespace morvel {

namespace {

// Extensions are in lower case because content_type_of() lowers the name's extension before
// comparing. The "text/html" prefix also matters: serve_asset() uses it to choose which files get
// a nonce and a policy.
constexpr std::array<std::pair<std::string_view, std::string_view>, 19> kContentTypes{{
    {"html", "text/html; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"ico", "image/x-icon"},
    {"woff2", "font/woff2"},
    {"woff", "font/woff"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"txt", "text/plain; charset=utf-8"},
    {"wasm", "application/wasm"},
}};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The file path a request path names, or nullopt when it must be refused. Separators must be literal: an
// encoded '/' or '\' could otherwise smuggle a segment past the check below.
std::optional<std::string> file_path_of(std::string_view path) {
  // Cut before decoding, so an encoded "%3F" stays part of the file name.
  if (std::size_t end = path.find_first_of("?#"); end != std::string_view::npos) path = path.substr(0, end);
  std::string decoded;
  decoded.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    if (c == '%') {
      // Both digits must be there: in "a%4" the '%' is at 1 and 1 + 2 reaches the size 3, so the
      // path is refused.
      if (i + 2 >= path.size()) return std::nullopt;
      int high = hex_value(path[i + 1]);
      int low = hex_value(path[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      // "%2e" gives 2 * 16 + 14 = 46, a '.', so encoded dots meet the segment check below like
      // literal ones. Decoding happens once: "%252e" becomes the plain text "%2e".
      c = static_cast<char>(high * 16 + low);
      if (c == '/' || c == '\\') return std::nullopt;
      i += 2;
    } else if (c == '\\') {
      return std::nullopt;
    }
    if (c == '\0') return std::nullopt;
    decoded += c;
  }
  std::string_view rest = decoded;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  if (rest.empty()) return std::string("index.html");
  std::size_t start = 0;
  // `<=` also visits the empty segment after a trailing slash. Segments are compared whole:
  // "a/../b" is refused, "a..b" is an ordinary name.
  while (start <= rest.size()) {
    std::size_t end = rest.find('/', start);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view segment = rest.substr(start, end - start);
    if (segment == "." || segment == "..") return std::nullopt;
    start = end + 1;
  }
  return std::string(rest);
}

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, as an empty text is found at every position and the
// loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

std::string_view content_type_of(std::string_view file_name) {
  std::size_t dot = file_name.rfind('.');
  std::size_t slash = file_name.rfind('/');
  // A dot before the last slash belongs to a directory: "v1.2/readme" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string extension(file_name.substr(dot + 1));
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // bytes above 127 can be as plain char.
  std::ranges::transform(extension, extension.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [known, type] : kContentTypes) {
    if (known == extension) return type;
  }
  return "application/octet-stream";
}

std::optional<std::string> embedded_asset(std::string_view path) {
  std::span<const EmbeddedAsset> assets = embedded_assets();
  // Binary search, so the embedded table must be sorted by path; out of order, a file that exists
  // could be answered as missing.
  auto found = std::ranges::lower_bound(assets, path, {}, &EmbeddedAsset::path);
  if (found == assets.end() || found->path != path) return std::nullopt;
  std::string out(found->size, '\0');
  // Goes in as the room available and comes back as the bytes written, hence the comparison with
  // the recorded size after decoding.
  std::size_t decoded_size = out.size();
  BrotliDecoderResult result =
      BrotliDecoderDecompress(found->compressed.size(), found->compressed.data(), &decoded_size,
                              reinterpret_cast<std::uint8_t*>(out.data()));
  // The build wrote these bytes; a file that does not decode is a broken build, not a missing page.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded_size != found->size) std::abort();
  return out;
}

AssetResponse serve_asset(std::string_view path, std::string_view policy) {
  return serve_asset(path, policy, [](std::string_view file) { return embedded_asset(file); });
}

// A refused path answers 400 without asking `source`, and an unknown file 404; both leave the
// body, nonce and policy unset.
AssetResponse serve_asset(std::string_view path, std::string_view policy, const AssetSource& source) {
  AssetResponse response;
  std::optional<std::string> file = file_path_of(path);
  if (!file) {
    response.status = 400;
    response.content_type = "text/plain; charset=utf-8";
    return response;
  }
  std::optional<std::string> body = source(*file);
  if (!body) {
    response.status = 404;
    response.content_type = "text/plain; charset=utf-8";
    return response;
  }
  response.status = 200;
  response.content_type = content_type_of(*file);
  if (response.content_type.starts_with("text/html")) {
    // The same nonce has to go into the policy and the page: if they differed, the browser would
    // block the styles that carry it. Other content types get no policy.
    response.nonce = random_token(16);
    response.csp = replace_all(std::string(policy), kStyleNoncePlaceholder, response.nonce);
    response.body = replace_all(std::move(*body), kStyleNoncePlaceholder, response.nonce);
  } else {
    response.body = std::move(*body);
  }
  return response;
}

}  // namespace morvel
