// Protection of the record key: the settings file `local-protection.json` that says where the key lives (in
// the file itself, "basic", or in the system credential store, "keychain"), the credential item that holds
// it, the switch between the two modes and the status the front end shows. Used by the opening of the local
// records and by the front-end bridge's protection commands. An existing key is never replaced by a new one,
// and a credential item that holds another value is never overwritten.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "credential_store.h"
#include "morvel/json.h"
#include "morvel/result.h"
#include "morvel/secret.h"

namespace morvel {

inline constexpr std::string_view kProtectionSettingsUnreadableKept = "本机保护设置无法读取，原记录已保留";
inline constexpr std::string_view kProtectionSettingsUnreadable = "本机保护设置无法读取";
inline constexpr std::string_view kProtectionSettingsNotAFile = "本机保护设置无效";
inline constexpr std::string_view kProtectionSettingsTooLarge = "本机保护设置过大";
inline constexpr std::string_view kProtectionSettingsDamaged = "本机保护设置损坏";
inline constexpr std::string_view kProtectionSettingsVersionInvalid = "本机保护设置版本无效";
inline constexpr std::string_view kProtectionModeInvalid = "保护方式无效";
inline constexpr std::string_view kKeychainUnavailable = "无法打开系统钥匙串";
inline constexpr std::string_view kKeychainHoldsOtherKey =
    "当前钥匙串项目属于另一把密钥，未覆盖原项目。请继续使用原保护方式。";
inline constexpr std::string_view kKeychainNotAuthorized = "未完成钥匙串授权，原保护方式保留";
inline constexpr std::string_view kKeychainCheckFailed = "钥匙串校验失败";
inline constexpr std::string_view kProtectionSettingsNotSaved = "保护设置无法保存";
inline constexpr std::string_view kProtectionSettingsInvalid = "保护设置无效";

inline constexpr std::string_view kProtectionSettingsFileName = "local-protection.json";
inline constexpr std::string_view kRecordDatabaseFileName = "chat.sqlite";
inline constexpr std::string_view kModeBasic = "basic";
inline constexpr std::string_view kModeKeychain = "keychain";
inline constexpr std::string_view kKeychainScopeProfile = "profile";
// The credential item of the record key: this account, under the service of `keychain_service_name`.
inline constexpr std::string_view kRecordKeyAccount = "cache-v1";
inline constexpr std::string_view kKeychainServiceSuffix = ".cache";
// Stands in for a data directory without a usable name.
inline constexpr std::string_view kUnknownDirectoryName = "com.morvel.app.unknown";
// Settings written before `keychainScope` existed kept the development build's key under this service.
inline constexpr std::string_view kDevelopmentDirectoryName = "com.morvel.app.development";
inline constexpr std::string_view kOlderDevelopmentService = "com.morvel.app.coretest";

inline constexpr std::size_t kRecordKeySize = 32;
inline constexpr std::size_t kMaxProtectionSettingsSize = 16'384;

// What the front end shows of the protection: `mode`, `locked`, `legacy`, `error`, in this order.
struct ProtectionStatus {
  std::string mode;
  bool locked = false;
  bool legacy = false;
  std::string error;
};
Json to_json(const ProtectionStatus& status);

// The settings of `dir`: the parsed object of `local-protection.json`, whose `v` is 1 and `mode` "basic" or
// "keychain" (other keys are passed on unchecked; in basic mode `key` holds the record key, so the caller
// wipes the answer with `wipe_json`). Without the file, answers {"v":1,"mode":"basic"} when `chat.sqlite` is
// absent too, else {"v":1,"mode":"keychain"}, and writes nothing. The file is opened without following a
// symbolic link and read up to 16,384 bytes. Errors: kProtectionSettingsUnreadableKept,
// kProtectionSettingsUnreadable, kProtectionSettingsNotAFile, kProtectionSettingsTooLarge,
// kProtectionSettingsDamaged, kProtectionSettingsVersionInvalid.
Result<Json> read_protection_settings(const std::filesystem::path& dir);

// Switches the protection of `dir` to `mode` ("basic" or "keychain") carrying the 32-byte record `key`, and
// answers the new status. Keychain mode puts the key into the credential item (or confirms an item that holds
// it already), reads it back, and writes settings without the key; basic mode writes the key into the
// settings and leaves any credential item alone. The file is replaced atomically (temporary file created
// exclusively with mode 0600, flushed, renamed over it). The key is wiped on every return. Errors:
// kProtectionModeInvalid, kProtectionSettingsInvalid (a key that is not 32 bytes), kKeychainUnavailable,
// kKeychainHoldsOtherKey, kKeychainNotAuthorized, kKeychainCheckFailed, kProtectionSettingsNotSaved. May wait
// for a system prompt: run it on a blocking worker.
Result<ProtectionStatus> set_protection_mode(const std::filesystem::path& dir, std::string_view mode,
                                             SecretBytes key, CredentialStore& credentials);

// The status of `dir`'s settings. Unreadable settings count as locked: mode "keychain", locked true, and the
// reading failure's text as `error`.
ProtectionStatus protection_status(const std::filesystem::path& dir);

// The file name of `dir` (its last path component), or nullopt when it has none or it is not valid UTF-8.
std::optional<std::string> data_directory_name(const std::filesystem::path& dir);

// The credential service of the record key: the data directory's name + ".cache"
// ("com.morvel.app.unknown.cache" without a usable name).
std::string keychain_service_name(const std::filesystem::path& dir);

// The service under which keychain-mode `settings` keep the record key: `keychain_service_name` when
// `keychainScope` is "profile"; for older settings without it, the directory's name mapped to
// "com.morvel.app.coretest" when it is "com.morvel.app.development", else followed by ".cache".
std::string record_key_service(const std::filesystem::path& dir, const Json& settings);

// The credential item (service, "cache-v1"). Errors: kKeychainUnavailable.
Result<std::unique_ptr<CredentialEntry>> record_key_entry(CredentialStore& credentials,
                                                          std::string_view service);

}  // namespace morvel
