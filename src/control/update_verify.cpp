/*
 * Decides whether archive bytes belong to a given version under the configured key. Key and
 * signature texts pass through the same decoding, then the minisign check runs over the archive,
 * and only after it succeeds is the version looked for in the trusted comment. The bounded read
 * and the name rule serve the code that loads archives back from the cache.
 */
#include "control/update_verify.h"

#include "common/file_read.h"
#include "control/minisign.h"
#include "morvel/encoding.h"
#include "morvel/text.h"

namespace morvel {
namespace {

// "v1.4.0" and "vv1.4.0" both become "1.4.0"; a capital "V" stays.
std::string_view without_leading_v(std::string_view text) {
  while (text.starts_with('v')) text.remove_prefix(1);
  return text;
}

}  // namespace

Result<std::string> decode_signature_text(std::string_view text) {
  auto bytes = decode_base64_canonical(trim_white_space(text));
  if (!bytes) return err_text(kSignatureEncodingInvalid);
  std::string decoded(bytes->begin(), bytes->end());
  if (!is_valid_utf8(decoded)) return err_text(kSignatureEncodingInvalid);
  return decoded;
}

Result<void> verify_update_signature(ByteView archive, std::string_view signature_text,
                                     std::string_view public_key_text, std::string_view expected_version) {
  // A key text that cannot be decoded gives the signature encoding error too; kUpdateKeyInvalid
  // means that it decoded but did not parse as a key.
  auto key_text = decode_signature_text(public_key_text);
  if (!key_text) return std::unexpected(key_text.error());
  const auto key = parse_minisign_public_key(*key_text);
  if (!key) return err_text(kUpdateKeyInvalid);
  auto signature_decoded = decode_signature_text(signature_text);
  if (!signature_decoded) return std::unexpected(signature_decoded.error());
  const auto signature = parse_minisign_signature(*signature_decoded);
  if (!signature) return err_text(kUpdateSignatureInvalid);
  if (!minisign_verify(*key, *signature, archive)) return err_text(kUpdateSignatureFailed);

  // The version is read only from the trusted comment, which the global signature has just covered.
  std::string_view comment = signature->trusted_comment;
  constexpr std::string_view kVersionField = "version:";
  while (true) {
    const std::size_t tab = comment.find('\t');
    const std::string_view field = comment.substr(0, tab);
    // The first version field decides, even if a later one would match. With the fields "file:a"
    // and "version:v1.4.0", the second round compares "1.4.0".
    if (field.starts_with(kVersionField)) {
      // Compared as text, not by precedence: "1.4.0+a" does not match "1.4.0".
      if (without_leading_v(field.substr(kVersionField.size())) != without_leading_v(expected_version)) {
        return err_text(kUpdateVersionMismatch);
      }
      return {};
    }
    if (tab == std::string_view::npos) return err_text(kUpdateVersionMissing);
    comment.remove_prefix(tab + 1);
  }
}

Result<Bytes> read_update_file_limited(const std::filesystem::path& path, std::size_t limit) {
  auto bytes = read_bounded_bytes(path, limit);
  if (bytes) return std::move(*bytes);
  switch (bytes.error()) {
    case FileReadFault::not_regular:
    case FileReadFault::declared_too_large:
      return err_text(kUpdateCacheInvalid);
    case FileReadFault::too_large:
      return err_text(kUpdateCacheTooLarge);
    case FileReadFault::open_failed:
    case FileReadFault::attributes_failed:
    case FileReadFault::read_failed:
      break;
  }
  return err_text(kUpdateCacheUnreadable);
}

bool is_update_archive_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".app.tar.gz";
  if (name.size() > 100 || !name.ends_with(kSuffix)) return false;
  if (!name.starts_with("Morvel-") && !name.starts_with("Ro-Kalmet-")) return false;
  // As "/" is not among the allowed characters, the name stays a single path component.
  for (const char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                         c == '-' || c == '_' || c == '.';
    if (!allowed) return false;
  }
  return true;
}

}  // namespace morvel
