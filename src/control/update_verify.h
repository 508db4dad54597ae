// The single check of an update archive: its minisign signature against the configured update key, with the
// release's version bound through the signed trusted comment. The download, the staging on a later launch and
// the installer all call `verify_update_signature`. Also the bounded reads of update cache files and the rule
// for staged archive names. Pure functions and file reads; any thread may call them (never the main thread
// for the reads).
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "morvel/bytes.h"
#include "morvel/result.h"

namespace morvel {

inline constexpr std::string_view kSignatureEncodingInvalid = "更新签名编码无效";
inline constexpr std::string_view kUpdateKeyInvalid = "更新公钥无效";
inline constexpr std::string_view kUpdateSignatureInvalid = "更新签名无效";
inline constexpr std::string_view kUpdateSignatureFailed = "更新包签名校验失败";
inline constexpr std::string_view kUpdateVersionMismatch = "更新包签名版本不匹配";
inline constexpr std::string_view kUpdateVersionMissing = "更新包缺少签名版本";
inline constexpr std::string_view kUpdateCacheInvalid = "更新缓存无效";
inline constexpr std::string_view kUpdateCacheTooLarge = "更新缓存过大";
inline constexpr std::string_view kUpdateCacheUnreadable = "更新缓存不可读";

// The largest archive the updater accepts (128 MiB).
inline constexpr std::size_t kUpdateArchiveLimit = 134'217'728;

// Trims white space at both ends, decodes canonical standard base64 and requires UTF-8.
// Errors: kSignatureEncodingInvalid.
Result<std::string> decode_signature_text(std::string_view text);

// Succeeds when the archive carries a valid minisign signature (legacy or pre-hashed, and the global
// signature over the trusted comment) by the key, and the trusted comment's first tab-separated field that
// begins with "version:" names the expected version (leading "v"s ignored on both sides). Errors:
// kSignatureEncodingInvalid, kUpdateKeyInvalid, kUpdateSignatureInvalid, kUpdateSignatureFailed,
// kUpdateVersionMismatch, kUpdateVersionMissing.
Result<void> verify_update_signature(ByteView archive, std::string_view signature_text,
                                     std::string_view public_key_text, std::string_view expected_version);

// Reads a whole update cache file without following a symbolic link and without blocking.
// Errors: kUpdateCacheInvalid (not a regular file, or declared larger than the limit), kUpdateCacheTooLarge
// (grew past the limit while read), kUpdateCacheUnreadable.
Result<Bytes> read_update_file_limited(const std::filesystem::path& path, std::size_t limit);

// "Morvel-" or "Ro-Kalmet-" ... ".app.tar.gz", at most 100 bytes of ASCII letters, digits, "-", "_", ".".
bool is_update_archive_name(std::string_view name);

}  // namespace morvel
