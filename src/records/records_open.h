// Opening the local records at start-up: finds the application data directory, obtains the record key under
// the protection mode, opens `chat.sqlite`, makes sure of the device signing seed, loads every stored room
// and brings it up to the current form, re-arms the rooms' deadlines and hands the open `LocalRecords` to the
// application state's `records` slot. Run by every `boot` on a blocking worker; everyone else reaches the
// records through `records_unavailable_error`.
#pragma once
#include <filesystem>
#include <functional>
#include <string_view>

#include "credential_store.h"
#include "morvel/clock.h"
#include "morvel/guarded.h"
#include "morvel/result.h"
#include "records/model.h"

namespace morvel {

inline constexpr std::string_view kRecordsOpening = "正在打开本地记录，请稍候";
inline constexpr std::string_view kDataDirectoryNotFound = "找不到记录目录";
inline constexpr std::string_view kDataDirectoryNotCreated = "无法创建记录目录";
inline constexpr std::string_view kBasicKeyMissingKept = "本机保护密钥缺失，原记录已保留";
inline constexpr std::string_view kBasicKeyMissing = "本机保护密钥缺失";
inline constexpr std::string_view kRecordKeyInvalid = "记录密钥无效";
inline constexpr std::string_view kKeychainKeyMissing = "系统钥匙串中缺少记录密钥，未覆盖现有数据";
inline constexpr std::string_view kKeychainKeyNotSaved = "无法保存记录密钥，请允许钥匙串访问";
inline constexpr std::string_view kKeychainKeyNotRead = "无法读取记录密钥，请允许钥匙串访问";
inline constexpr std::string_view kRoomRecordNotReadable = "本地房间记录无法读取";
inline constexpr std::string_view kRecordNotReadable = "记录无法读取";

// The application's bundle identifier: the name of its data directory.
inline constexpr std::string_view kBundleIdentifier = "com.morvel.app.development";
// The vault item of the device signing seed (a base64url text of 32 bytes).
inline constexpr std::string_view kDeviceSigningSeedItem = "device-signing-seed";

// The `records` slot of the application state: an empty handle until an opening succeeds, then the one shared
// `LocalRecords` of the process. Its lock is broken ("记录忙") once an opening failed abnormally while
// holding it.
using RecordsSlot = Guarded<SharedRecords>;

// The per-user data directory of the application: $XDG_DATA_HOME (when it is an absolute path) or
// $HOME/.local/share (the home directory of the account when HOME is unset), joined with the bundle
// identifier. Errors: kDataDirectoryNotFound.
Result<std::filesystem::path> application_data_directory();

// What the opening uses of the application. Every referenced object must outlive the call.
struct RecordsOpening {
  RecordsSlot& records;
  CredentialStore& credentials;
  // The resolver of the application data directory; any failure answers kDataDirectoryNotFound.
  std::function<Result<std::filesystem::path>()> data_directory = application_data_directory;
  const Clock& clock = system_clock();
  // Told about each stored room that stays closed because of its own fault (its code no longer decodes, its
  // record or messages cannot be read, its message authors conflict); the room goes on the unopened list and
  // the opening goes on. By default a line on standard error naming the room and the reason.
  std::function<void(std::string_view room, std::string_view error)> room_not_opened = {};
  // Run for every opened room once the rooms are loaded: the requeue of outgoing messages stored before the
  // wire outbox existed, which the room domain owns (requeue_at_opening). A room it fails for is closed like
  // one whose record is broken (room_not_opened is told); the other rooms open. None: no requeue.
  std::function<Result<void>(LocalRecords& records, std::string_view room)> requeue_room = {};
};

// Opens the local records once per process and puts them into the `records` slot; when the slot already holds
// them, succeeds at once. Holds the slot's lock for the whole opening (a credential prompt included), so
// readers wait for it. A key is created only when no database exists. Errors: "记录忙" (kRecordsBusy),
// kDataDirectoryNotFound, kDataDirectoryNotCreated, kBasicKeyMissingKept, kBasicKeyMissing,
// kRecordKeyInvalid, kKeychainUnavailable, kKeychainKeyMissing, kKeychainKeyNotSaved, kKeychainKeyNotRead,
// kDeviceIdentityDamaged, kRecordNotReadable, and those of read_protection_settings, set_protection_mode,
// open_record_store, load_rooms, vault_get, vault_put and save_room unchanged. Rooms already brought up to
// the current form stay written when a later step fails. Run it on a blocking worker, holding no lock.
Result<void> open_local_records(const RecordsOpening& app);

// Opens the records of the data directory `dir` on their own, outside the application (tools and benchmarks
// preparing or measuring a profile): open_local_records into a slot of the call's own, with its errors.
Result<SharedRecords> open_records_in(const std::filesystem::path& dir, CredentialStore& credentials);

// The shared records once they are open. Waits while an opening holds the slot. Errors: kRecordsOpening while
// the slot is empty, "记录忙" (kRecordsBusy) when its lock is broken.
Result<SharedRecords> records_unavailable_error(RecordsSlot& slot);

// Creates `dir` owner-only (0700; its parents as the system makes them), or narrows an existing one to 0700;
// a link put in its place is followed and left as it is. False when it cannot be made a directory. Also used
// for the folders the program keeps inside its data directory.
bool create_private_directory(const std::filesystem::path& dir);

}  // namespace morvel
