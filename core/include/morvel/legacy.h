// Readers of the previous product's local data: its protection settings, the two ways it wrapped a value
// (under a local protection key, or with the old keychain password), its sealed record files and its
// device-identity file. Used by the import of an older installation. Pure functions over bytes and parsed
// JSON; any thread may call them.
#pragma once
#include <cstddef>
#include <optional>
#include <string_view>

#include "morvel/bytes.h"
#include "morvel/json.h"
#include "morvel/result.h"
#include "morvel/secret.h"

namespace morvel {

inline constexpr std::string_view kLegacyTooLarge = "旧记录过大";
inline constexpr std::string_view kLegacyEncodingInvalid = "旧记录编码无效";
inline constexpr std::string_view kLegacySettingsVersion = "旧保护设置版本不支持";
inline constexpr std::string_view kLegacyProtectionKeyMissing = "旧保护密钥缺失";
inline constexpr std::string_view kLegacyProtectionKeyInvalid = "旧保护密钥无效";
inline constexpr std::string_view kLegacyKeychainNotAuthorised = "请先授权读取原版钥匙串";
inline constexpr std::string_view kLegacyProtectionMode = "旧保护方式不支持";
inline constexpr std::string_view kLegacyKeychainValueInvalid = "旧钥匙串记录格式无效";
inline constexpr std::string_view kLegacyKeychainMismatch = "旧钥匙串授权不匹配";
inline constexpr std::string_view kLegacyLocalKeyMissing = "原本机保护密钥缺失，不能覆盖原记录";
inline constexpr std::string_view kLegacyWrappedKeyInvalid = "旧密钥封装无效";
inline constexpr std::string_view kLegacyNeedsKeychain = "旧记录需要钥匙串授权";
inline constexpr std::string_view kLegacyRecordFormat = "旧记录格式无效";
inline constexpr std::string_view kLegacyRecordUnlock = "旧记录无法解锁或已损坏";
inline constexpr std::string_view kLegacyRecordPlace = "旧记录位置或版本无效";
inline constexpr std::string_view kLegacyRecordKeyMissing = "旧记录密钥缺失";
inline constexpr std::string_view kLegacyRecordKeyInvalid = "旧记录密钥无效";
inline constexpr std::string_view kLegacyRecordNonceMissing = "旧记录随机数缺失";
inline constexpr std::string_view kLegacyRecordBodyMissing = "旧记录内容缺失";
inline constexpr std::string_view kLegacyRecordTagMissing = "旧记录认证缺失";
inline constexpr std::string_view kLegacyRecordTagInvalid = "旧记录认证无效";
inline constexpr std::string_view kLegacyRecordContent = "旧记录内容无效";
inline constexpr std::string_view kLegacyIdentityVersion = "旧设备身份版本无效";
inline constexpr std::string_view kLegacyIdentityInvalid = "旧设备身份无效";
inline constexpr std::string_view kLegacyPrivateKeyMissing = "旧设备私钥缺失";
inline constexpr std::string_view kLegacyPrivateKeyInvalid = "旧设备私钥无效";
inline constexpr std::string_view kLegacyPrivateKeyFormat = "旧设备私钥格式无效";

// Size limits of the old formats: they bound what an old file can make the importer allocate.
inline constexpr std::size_t kLegacyWrappedKeyMax = 16'384;
inline constexpr std::size_t kLegacyKeychainValueMin = 19;
inline constexpr std::size_t kLegacyKeychainValueMax = 262'144;
inline constexpr std::size_t kLegacyKeychainPasswordMax = 4'096;
inline constexpr std::size_t kLegacyLocalValueMin = 43;
inline constexpr std::size_t kLegacyNonceMax = 12;
inline constexpr std::size_t kLegacyBodyMax = 100'663'296;
inline constexpr std::size_t kLegacyTagSize = 16;
inline constexpr std::size_t kLegacyIdentityFileMax = 8'192;

// The first bytes of a locally wrapped value (also its associated data) and of the old identity file.
inline constexpr std::string_view kLegacyLocalHeader = "MORVEL-LOCAL-2\n";
inline constexpr std::string_view kLegacyIdentityHeader = "MORVEL-IDENTITY-1\n";

// The keys of one import. Both are secrets; their buffers are zeroed when released.
struct LegacyKeys {
  std::optional<SecretBytes> protection_key;     // 32 bytes: opens locally wrapped values
  std::optional<SecretBytes> keychain_password;  // as the caller obtained it: opens keychain-wrapped values
};

// Decodes canonical standard base64 (with padding) of at most `max` bytes. A text longer than 4 × ceil(max /
// 3) characters is refused before anything is decoded. Errors: kLegacyTooLarge; kLegacyEncodingInvalid (not
// canonical, or more than `max` bytes).
Result<Bytes> decode_legacy_base64(std::string_view text, std::size_t max);
// The same into a wiping buffer, for decoded secrets.
Result<SecretBytes> decode_legacy_base64_secret(std::string_view text, std::size_t max);

// Reads the old protection settings (parsed `local-protection.json`) into the keys of an import: the
// protection key set, the password passed on unchanged (absent in basic mode when none was given). Errors:
// kLegacySettingsVersion, kLegacyProtectionKeyMissing, kLegacyProtectionKeyInvalid,
// kLegacyKeychainNotAuthorised, kLegacyProtectionMode, and those of decode_legacy_base64 and
// unlock_legacy_keychain_value.
Result<LegacyKeys> read_legacy_protection(const Json& settings, std::optional<SecretBytes> keychain_password);

// Opens a keychain-wrapped value ("v10", AES-128-CBC under a key derived from the password).
// Errors: kLegacyKeychainValueInvalid (size, prefix, block multiple, password over 4,096 bytes);
// kLegacyKeychainMismatch (padding does not check out: usually a wrong password).
Result<SecretBytes> unlock_legacy_keychain_value(ByteView value, ByteView password);

// Opens a wrapped value of either kind: the local header selects the protection key, anything else the
// keychain. Errors: kLegacyLocalKeyMissing, kLegacyWrappedKeyInvalid, kLegacyNeedsKeychain, and those of
// legacy_gcm_open and unlock_legacy_keychain_value.
Result<SecretBytes> unwrap_legacy_key(const LegacyKeys& keys, ByteView value);

// AES-256-GCM open with the tag as the last 16 bytes of `sealed`.
// Errors: kLegacyRecordFormat (key not 32, nonce not 12, sealed under 16 bytes); kLegacyRecordUnlock.
Result<SecretBytes> legacy_gcm_open(ByteView key, ByteView nonce, ByteView sealed, ByteView aad);

// Opens one old sealed record file (parsed JSON) stored as `folder`/`file`; answers its plaintext JSON, which
// the caller wipes (wipe_json) when it holds secrets. Errors: kLegacyRecordPlace, kLegacyRecordKeyMissing,
// kLegacyRecordKeyInvalid, kLegacyRecordNonceMissing, kLegacyRecordBodyMissing, kLegacyRecordTagMissing,
// kLegacyRecordTagInvalid, kLegacyRecordContent, and those of decode_legacy_base64, unwrap_legacy_key and
// legacy_gcm_open.
Result<Json> open_legacy_record(const LegacyKeys& keys, std::string_view folder, std::string_view file,
                                const Json& record);

// Reads the old device-identity file; answers the 32-byte Ed25519 private seed.
// Errors: kLegacyIdentityVersion, kLegacyIdentityInvalid, kLegacyPrivateKeyMissing, kLegacyPrivateKeyInvalid,
// kLegacyPrivateKeyFormat, and those of unwrap_legacy_key.
Result<SecretBytes> read_legacy_identity(const LegacyKeys& keys, ByteView file);

}  // namespace morvel
