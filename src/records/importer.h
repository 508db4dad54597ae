// The import of an older installation: reads the previous product's data folder (never writing to it),
// converts each old room with its messages into a stored room, merges the old preferences into the vault and
// answers an `ImportReport`. Run by the front-end bridge on the blocking pool while the local records are
// open; the small readers below are blocking too. Nothing here runs on the main thread.
#pragma once
#include <dirent.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvel/clock.h"
#include "morvel/json.h"
#include "morvel/legacy.h"
#include "morvel/result.h"
#include "morvel/secret.h"
#include "records/model.h"

namespace morvel {

// ---- reading the old folder ----
inline constexpr std::string_view kLegacyRootMissing = "找不到旧版记录目录";
inline constexpr std::string_view kLegacyRootNotFolder = "旧记录目录不能是符号链接";
inline constexpr std::string_view kLegacyOpenFailed = "无法只读打开旧记录";
inline constexpr std::string_view kLegacyAttributesFailed = "无法读取旧记录属性";
inline constexpr std::string_view kLegacyNotRegularOrTooLarge = "旧记录不是普通文件或过大";
inline constexpr std::string_view kLegacyReadFailed = "旧记录读取失败";
// A file that grew past its limit while read answers kLegacyTooLarge ("旧记录过大", legacy.h).
inline constexpr std::string_view kLegacyJsonUnreadable = "旧记录格式无法读取";

// ---- the import as a whole ----
inline constexpr std::string_view kLegacyNeedsPassword = "原记录需要钥匙串授权";
inline constexpr std::string_view kLegacyRoomListUnreadable = "旧房间列表无法读取";
inline constexpr std::string_view kLegacyRoomLimit = "旧房间数量超过导入上限，已导入房间保留";
// The bridge's texts around the import.
inline constexpr std::string_view kLegacyPasswordReplyInvalid = "旧钥匙串授权无效";
inline constexpr std::string_view kLegacyImportInterrupted = "旧记录导入中断";

// ---- one old room ----
inline constexpr std::string_view kLegacyRoomCodeMissing = "旧房间码缺失";
inline constexpr std::string_view kLegacyRoomFolderMismatch = "旧房间目录与邀请码不匹配";
inline constexpr std::string_view kLegacyPeerMissing = "原房间成员身份缺失，不能自动替换";
inline constexpr std::string_view kLegacyMemberMismatch = "旧成员记录不匹配";
inline constexpr std::string_view kLegacyOutboxRecipientInvalid = "旧投递接收方无效";
inline constexpr std::string_view kLegacyOutboxBindingInvalid = "旧投递信封绑定无效";
inline constexpr std::string_view kLegacyOwnerKeyInvalid = "原房主身份无效";
inline constexpr std::string_view kLegacyOwnerKeyFormat = "原房主私钥格式无效";
inline constexpr std::string_view kLegacyMessageListUnreadable = "旧消息列表无法读取";
inline constexpr std::string_view kLegacyTooManyMessages = "旧房间消息数量超过上限";
inline constexpr std::string_view kLegacyRoomStateInvalid = "旧房间状态无效";
inline constexpr std::string_view kLegacyMessageNameInvalid = "旧消息文件名无效";
inline constexpr std::string_view kLegacyMessageIdMismatch = "旧消息标识不匹配";
inline constexpr std::string_view kLegacyMessageSenderInvalid = "旧消息发送方无效";
inline constexpr std::string_view kLegacyImageDataMissing = "旧图片缺少数据";
inline constexpr std::string_view kLegacyImageEncodingInvalid = "旧图片编码无效";
inline constexpr std::string_view kLegacyAuthorConflict = "旧消息作者冲突";
// Old id lists ([id, value] pairs).
inline constexpr std::string_view kLegacyProtocolFormat = "旧协议记录格式无效";
inline constexpr std::string_view kLegacyProtocolTooMany = "旧协议记录过多";
inline constexpr std::string_view kLegacyProtocolPair = "旧协议映射无效";
inline constexpr std::string_view kLegacyProtocolId = "旧协议标识无效";
inline constexpr std::string_view kLegacyProtocolDuplicate = "旧协议标识重复";

// ---- the old preferences ----
inline constexpr std::string_view kLegacyStickersInvalid = "旧表情库格式无效";
inline constexpr std::string_view kLegacyStickerIdMismatch = "旧表情内容标识不匹配";
inline constexpr std::string_view kLegacyStickersOverLimit = "合并后表情超过200张，请先整理表情库";
inline constexpr std::string_view kLegacyEmojiInvalid = "旧在线表情收藏无效";
inline constexpr std::string_view kEmojiFavoritesUnreadable = "在线表情收藏无法读取";
inline constexpr std::string_view kLegacyEmojiOverLimit = "合并后在线表情收藏超过200张";
inline constexpr std::string_view kLegacyVerifiedInvalid = "旧设备验证记录无效";
inline constexpr std::string_view kVerifiedDevicesUnreadable = "设备验证记录无法读取";
inline constexpr std::string_view kLegacyFingerprintInvalid = "旧设备指纹无效";
inline constexpr std::string_view kLegacyVerifiedOverLimit = "合并后设备验证记录超过512条";
inline constexpr std::string_view kLegacyPreferenceInvalid = "旧偏好设置无效";
inline constexpr std::string_view kLegacyLastRoomInvalid = "旧房间偏好无效";

// Limits of one run and of the old files.
inline constexpr std::size_t kLegacyRoomsPerRun = 200;
inline constexpr std::size_t kLegacyMessagesPerRoom = 4'096;
inline constexpr std::size_t kLegacyIdPairsMax = 16'384;
inline constexpr std::size_t kLegacySettingsFileMax = 16'384;
inline constexpr std::size_t kLegacyRecordFileMax = 100'663'296;
inline constexpr std::size_t kLegacyStickerFileMax = 33'554'432;
inline constexpr std::size_t kLegacyEmojiFileMax = 2'097'152;
inline constexpr std::size_t kLegacyVerifiedFileMax = 131'072;
inline constexpr std::size_t kLegacyPreferenceFileMax = 1'024;
inline constexpr std::size_t kLegacyLastRoomFileMax = 256;
inline constexpr std::size_t kMaxEmojiFavorites = 200;
inline constexpr std::size_t kMaxVerifiedDevices = 512;

// Vault items the preferences fill.
inline constexpr std::string_view kEmojiFavoritesItem = "emoji-favorites";
inline constexpr std::string_view kVerifiedDevicesItem = "verified-devices";
inline constexpr std::string_view kSoundItem = "sound";
inline constexpr std::string_view kOnboardingItem = "onboarding";
inline constexpr std::string_view kLastRoomItem = "last-room";

// The older installation's data folder below the user's home directory.
inline constexpr std::string_view kLegacyRootBelowHome = "Library/Application Support/Tovrakeli";

// ---- small blocking readers ----

// Refuses anything but a real folder at `path`, examined without following a symbolic link.
// Errors: "找不到旧版记录目录" (kLegacyRootMissing), "旧记录目录不能是符号链接" (kLegacyRootNotFolder).
Result<void> check_legacy_root(const std::filesystem::path& path);

// The bytes of an old file of at most `max` bytes, opened without following a symbolic link in its last
// component and without blocking (a named pipe is refused, never waited on). Errors: kLegacyOpenFailed,
// kLegacyAttributesFailed, kLegacyNotRegularOrTooLarge, kLegacyReadFailed, kLegacyTooLarge (grew while read).
Result<SecretBytes> read_legacy_file(const std::filesystem::path& path, std::size_t max);

// read_legacy_file, then the bytes parsed as JSON (duplicate keys and deep nesting refused). The caller wipes
// the value when it holds secrets. Errors: those of read_legacy_file, "旧记录格式无法读取"
// (kLegacyJsonUnreadable).
Result<Json> read_legacy_json(const std::filesystem::path& path, std::size_t max);

// Whether the older installation kept its protection key in the keychain: true without a
// `local-protection.json`, else whether its `mode` is "keychain". Errors: those of check_legacy_root and
// read_legacy_json.
Result<bool> legacy_protection_mode(const std::filesystem::path& root);

// How a folder listing treats an entry that cannot be read: the list of old rooms fails as a whole, a room's
// message listing passes over it (and gives up passing over after 64, ending the listing there).
enum class UnreadableEntry { fails_listing, passed_over };

// The names of a folder's entries in the order the system lists them, "." and ".." left out. The folder is
// opened without following a symbolic link, so a link swapped in after it was examined is refused. nullopt
// when the folder cannot be opened, or an entry cannot be read and `unreadable` says the listing fails.
// `read_entry` is the system's readdir; tests hand in one that fails.
std::optional<std::vector<std::string>> list_legacy_folder(const std::filesystem::path& path,
                                                           UnreadableEntry unreadable,
                                                           dirent* (*read_entry)(DIR*) = ::readdir);

// The keychain password from the native helper's "legacy-password" reply: a JSON text in standard base64,
// decoded straight into a wiping buffer. The reply holds the password too: the caller wipes it (wipe_json).
// Errors: "旧钥匙串授权无效" (kLegacyPasswordReplyInvalid).
Result<SecretBytes> legacy_password_from_reply(const Json& reply);

// ---- rooms ----

// Turns an old id list (an array of [id, value] pairs) into an object id -> value in the list's order.
// Errors: kLegacyProtocolFormat (not an array), kLegacyProtocolTooMany (over 16,384 pairs),
// kLegacyProtocolPair, kLegacyProtocolId (not 8..128 identifier characters), kLegacyProtocolDuplicate.
Result<Json> map_legacy_protocol_ids(const Json& value);

// One room imported: its id, its stored record and the number of messages stored with it.
struct ImportedRoom {
  std::string id;
  Meta meta;
  std::uint64_t messages = 0;
};

// Converts the old messages `files` (sorted paths inside the room folder) into stored messages of `room`,
// inside the import transaction the caller opened; fills `meta`'s outbox, unread count, authors and message
// ids; answers the number of messages stored. `peer` is this device's member id, `protocol` the old room's
// protocol state, `sent` its mapped `sentMessages`. Errors: kLegacyRoomStateInvalid,
// kLegacyMessageNameInvalid, kLegacyMessageIdMismatch, kLegacyMessageSenderInvalid, kLegacyImageDataMissing,
// kLegacyImageEncodingInvalid, kLegacyAuthorConflict, and those of read_legacy_json, open_legacy_record,
// check_image, parse_sticker_record, save_room and save_message. Caller holds the `LocalRecords` lock.
Result<std::uint64_t> convert_legacy_messages(const std::vector<std::filesystem::path>& files,
                                              RecordStore& store, std::string_view room, Meta& meta,
                                              const LegacyKeys& keys, std::string_view folder,
                                              std::string_view peer, const Json& protocol, const Json& sent,
                                              std::uint64_t now_ms);

// Imports one old room folder (named `folder`) whole, in one transaction, or not at all. Answers the room,
// or nullopt when it is left out (its code expired, or the room is already open or waiting to be opened).
// `identity_seed` is the old device's seed, when there was one. The room is not added to the room map.
// Errors: the room texts above, and those of the readers, decode_room_code, import_offline_keys,
// parse_offline_capability, check_avatar, begin_import and finish_import. Caller holds the `LocalRecords`
// lock.
Result<std::optional<ImportedRoom>> import_legacy_room(const std::filesystem::path& folder_path,
                                                       const LegacyKeys& keys, std::string_view folder,
                                                       LocalRecords& records,
                                                       const std::optional<SecretBytes>& identity_seed,
                                                       std::uint64_t now_ms);

// ---- preferences ----

// Merges the old sticker library, emoji favourites and verified devices into their vault items and fills the
// sound, onboarding and last-room items that do not exist yet, all in one transaction at the end. Answers the
// counts {stickers, emoji, verifiedDevices, preferences}. On any failure nothing is written. Errors: the
// preference texts above, kStickerLibraryUnreadable, those of the readers, unwrap_legacy_key,
// open_legacy_record, parse_sticker_record, parse_meme_item and of the record store. Caller holds the
// `LocalRecords` lock.
Result<Json> import_legacy_preferences(LocalRecords& records, const std::filesystem::path& root,
                                       const LegacyKeys& keys);

// ---- the whole import ----

// Locks the records (waiting as long as needed) and holds them for the whole run: keys and old identity, at
// most 200 newly taken room folders (rooms left out, already present or expired, do not count), then the
// preferences. Each room that cannot be imported is listed in `errors` as {folder, error}; reaching the room
// limit is listed as {collection: "rooms", error: "旧房间数量超过导入上限，已导入房间保留"} and the
// preferences still run; a failed preferences step as {collection: "preferences", error} with `preferences`
// null. Imported rooms join the room map in the state "connecting". Answers the report {imported, skipped,
// preferences, errors, sourceUnchanged}. Errors (nothing reported): "记录忙" (kRecordsBusy),
// kLegacyNeedsPassword, kLegacyRoomListUnreadable, and those of check_legacy_root, the readers,
// read_legacy_protection and read_legacy_identity. Blocking: run on the blocking pool only, never holding
// another lock.
Result<Json> import_legacy_records(const std::filesystem::path& root, std::optional<SecretBytes> password,
                                   const SharedRecords& records, const Clock& clock = system_clock());

// The same run on records whose lock the caller already holds (for the whole call). Errors: those above but
// "记录忙".
Result<Json> import_legacy_records(const std::filesystem::path& root, std::optional<SecretBytes> password,
                                   LocalRecords& records, const Clock& clock = system_clock());

}  // namespace morvel
