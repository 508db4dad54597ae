#include "records/records_open.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "morvel/encoding.h"
#include "morvel/invite.h"
#include "morvel/random.h"
#include "morvel/record_store.h"
#include "records/protection.h"

namespace morvel {
namespace {

namespace fs = std::filesystem;

// Anything at the path, a symbolic link included: a database that cannot be seen properly still counts as
// existing, so a new key is never made over it.
bool database_exists(const fs::path& dir) {
  struct stat info {};
  return ::lstat((dir / kRecordDatabaseFileName).c_str(), &info) == 0;
}

// The record key from its base64url text. Errors: kRecordKeyInvalid.
Result<SecretBytes> decode_record_key(std::string_view text) {
  Result<SecretBytes> key = decode_base64url_secret(text);
  if (!key || key->size() != kRecordKeySize) return err_text(kRecordKeyInvalid);
  return key;
}

Result<SecretBytes> basic_record_key(const fs::path& dir, const Json& settings,
                                     CredentialStore& credentials) {
  const Json* stored = get_member(settings, "key");
  if (stored == nullptr || stored->is_null()) {
    // Existing records are never sealed under a new key.
    if (database_exists(dir)) return err_text(kBasicKeyMissingKept);
    SecretBytes key = random_secret(kRecordKeySize);
    Result<ProtectionStatus> written = set_protection_mode(dir, kModeBasic, key, credentials);
    if (!written) return std::unexpected(std::move(written.error()));
    return key;
  }
  if (!stored->is_string()) return err_text(kBasicKeyMissing);
  return decode_record_key(stored->get_ref<const std::string&>());
}

Result<SecretBytes> keychain_record_key(const fs::path& dir, const Json& settings,
                                        CredentialStore& credentials) {
  Result<std::unique_ptr<CredentialEntry>> entry =
      record_key_entry(credentials, record_key_service(dir, settings));
  if (!entry) return std::unexpected(std::move(entry.error()));
  Result<std::optional<SecretString>> held = (*entry)->read();
  if (!held) return err_text(kKeychainKeyNotRead);
  if (held->has_value()) return decode_record_key((*held)->view());
  if (database_exists(dir)) return err_text(kKeychainKeyMissing);

  std::string token = random_token(kRecordKeySize);
  const SecretString text(token);
  wipe_string(token);
  if (!(*entry)->store(text.view())) return err_text(kKeychainKeyNotSaved);
  return decode_record_key(text.view());
}

Result<SecretBytes> record_key(const fs::path& dir, CredentialStore& credentials) {
  Result<Json> settings = read_protection_settings(dir);
  if (!settings) return std::unexpected(std::move(settings.error()));
  Result<SecretBytes> key = get_string(*settings, "mode") == kModeBasic
                                ? basic_record_key(dir, *settings, credentials)
                                : keychain_record_key(dir, *settings, credentials);
  wipe_json(*settings);
  return key;
}

// The device signing seed from the vault, created on the first start. Errors: kDeviceIdentityDamaged and
// those of vault_get and vault_put.
Result<SecretBytes> device_signing_seed(RecordStore& store) {
  Result<std::optional<Json>> stored = vault_get(store, kDeviceSigningSeedItem);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (stored->has_value()) {
    Json& value = **stored;
    Result<SecretBytes> seed = value.is_string()
                                   ? decode_base64url_secret(value.get_ref<const std::string&>())
                                   : Result<SecretBytes>(err_text(kDeviceIdentityDamaged));
    wipe_json(value);
    if (!seed || seed->size() != 32) return err_text(kDeviceIdentityDamaged);
    return seed;
  }
  SecretBytes seed = random_secret(32);
  Json text = encode_base64url(view(seed));
  Result<void> put = vault_put(store, kDeviceSigningSeedItem, text);
  wipe_json(text);
  if (!put) return std::unexpected(std::move(put.error()));
  return seed;
}

// Brings one stored room up to the current form and writes it back. A failure that belongs to the room itself
// answers its text with `room_fault` set: the room stays closed and unwritten while the others open. Without
// `room_fault` the failure is the store's and ends the opening.
Result<Meta> upgrade_room(RecordStore& store, const std::string& room, const Json& record, bool& room_fault) {
  room_fault = true;
  Result<Meta> read = read_room_meta(record);
  if (!read) return err_text(kRoomRecordNotReadable);
  Meta& meta = *read;
  if (!meta.extra.is_object()) {
    wipe_json(meta.extra);
    meta.extra = Json::object();
  }

  if (Result<void> upgraded = upgrade_message_registry(store, room, meta); !upgraded) {
    // A message that does not open belongs to this room; a failing query is the store's.
    room_fault = upgraded.error() != kRecordReadFailed;
    return std::unexpected(std::move(upgraded.error()));
  }

  // Stored rooms reopen whatever the date; whether one may still be used is find_room's question.
  Result<RoomInvite> decoded = decode_room_code(meta.code, std::nullopt);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  reset_room_run_time(meta, *decoded);
  wipe_room_invite(*decoded);

  room_fault = false;
  Result<Json> written = write_room_meta(meta);
  if (!written) return err_text(kRecordNotReadable);
  Result<void> saved = save_room(store, room, *written);
  wipe_json(*written);
  if (!saved) return std::unexpected(std::move(saved.error()));
  return read;
}

void report_room_not_opened(std::string_view room, std::string_view error) {
  std::cerr << "本地房间暂未打开（" << room << "）：" << error << '\n';
}

}  // namespace

// The data directory, created owner-only (its parents as the system makes them): the names of its files and
// their sizes are nobody else's business. A directory left by an earlier run with wider permissions is
// narrowed; a link the user put in its place is followed and left as it is.
bool create_private_directory(const fs::path& dir) {
  std::error_code failed;
  if (dir.has_parent_path()) {
    fs::create_directories(dir.parent_path(), failed);
    if (failed) return false;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    struct stat info {};
    const bool narrowed =
        ::fstat(fd, &info) == 0 && ((info.st_mode & 07777) == 0700 || ::fchmod(fd, 0700) == 0);
    ::close(fd);
    return narrowed;
  }
  // Not a directory of its own: a link to one is the user's choice; anything else cannot hold the records.
  return fs::is_directory(dir, failed);
}

Result<fs::path> application_data_directory() {
  fs::path base;
  if (const char* data_home = ::getenv("XDG_DATA_HOME"); data_home != nullptr && data_home[0] == '/') {
    base = data_home;
  } else {
    const char* home = ::getenv("HOME");
    std::string account_home;
    if (home == nullptr || home[0] != '/') {
      struct passwd entry {};
      struct passwd* found = nullptr;
      std::vector<char> buffer(16'384);
      if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
          found->pw_dir != nullptr) {
        account_home = found->pw_dir;
      }
      home = account_home.c_str();
    }
    if (home[0] != '/') return err_text(kDataDirectoryNotFound);
    base = fs::path(home) / ".local" / "share";
  }
  return base / kBundleIdentifier;
}

Result<void> open_local_records(const RecordsOpening& app) {
  auto slot = app.records.lock(kRecordsBusy);
  if (!slot) return std::unexpected(std::move(slot.error()));
  if (**slot) return {};

  Result<fs::path> resolved = app.data_directory ? app.data_directory() : err_text(kDataDirectoryNotFound);
  if (!resolved || resolved->empty()) return err_text(kDataDirectoryNotFound);
  const fs::path dir = std::move(*resolved);
  if (!create_private_directory(dir)) return err_text(kDataDirectoryNotCreated);

  Result<SecretBytes> key = record_key(dir, app.credentials);
  if (!key) return std::unexpected(std::move(key.error()));
  Result<RecordStore> store = open_record_store((dir / kRecordDatabaseFileName).string(), view(*key));
  wipe_bytes(*key);
  if (!store) return std::unexpected(std::move(store.error()));

  Result<LoadedRooms> loaded = load_rooms(*store);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  Result<SecretBytes> seed = device_signing_seed(*store);
  if (!seed) {
    for (auto& opened : loaded->opened) wipe_json(opened.second);
    return std::unexpected(std::move(seed.error()));
  }

  LocalRecords records(std::move(*store), std::move(*seed));
  for (std::string& room : loaded->unopened) {
    // The reason it did not open, for the front end to show: read again, as load_rooms keeps only the id.
    Result<std::optional<Json>> again = open_stored_room(records.store, room);
    std::string error = again ? std::string(kRecordLocked) : std::move(again.error());
    if (again && again->has_value()) wipe_json(**again);
    records.unopened_rooms.push_back(UnopenedRoom{.room = std::move(room), .error = std::move(error)});
  }
  const std::function<void(std::string_view, std::string_view)> not_opened =
      app.room_not_opened ? app.room_not_opened : report_room_not_opened;
  Result<void> outcome;
  for (auto& [room, record] : loaded->opened) {
    if (outcome) {
      bool room_fault = false;
      Result<Meta> meta = upgrade_room(records.store, room, record, room_fault);
      if (meta) {
        records.rooms.insert_or_assign(room, RoomEntry(std::move(*meta)));
      } else if (room_fault) {
        // One broken room never keeps the others closed; its stored rows stay as they are.
        records.unopened_rooms.push_back(UnopenedRoom{.room = room, .error = meta.error()});
        not_opened(room, meta.error());
      } else {
        outcome = std::unexpected(std::move(meta.error()));
      }
    }
    wipe_json(record);
  }
  if (!outcome) return outcome;

  for (const auto& opened : records.rooms) arm_room_deadlines(records, opened.first, app.clock);

  // Outgoing messages of rooms stored before the wire outbox existed get their wire items now. A room whose
  // requeue fails stays closed with its stored rows untouched; it never keeps the others from opening.
  if (app.requeue_room) {
    std::vector<std::string> ids;
    for (const auto& [room, entry] : records.rooms) ids.push_back(room);
    for (const std::string& room : ids) {
      Result<void> requeued = app.requeue_room(records, room);
      if (requeued) continue;
      records.rooms.erase(room);
      forget_room_pending(records, room);
      records.unopened_rooms.push_back(UnopenedRoom{.room = room, .error = requeued.error()});
      not_opened(room, requeued.error());
    }
  }

  **slot = share_local_records(std::move(records));
  return {};
}

Result<SharedRecords> open_records_in(const fs::path& dir, CredentialStore& credentials) {
  RecordsSlot slot;
  Result<void> opened = open_local_records(RecordsOpening{
      .records = slot, .credentials = credentials, .data_directory = [dir]() -> Result<fs::path> {
        return dir;
      }});
  if (!opened) return std::unexpected(std::move(opened.error()));
  return records_unavailable_error(slot);
}

Result<SharedRecords> records_unavailable_error(RecordsSlot& slot) {
  auto guard = slot.lock(kRecordsBusy);
  if (!guard) return std::unexpected(std::move(guard.error()));
  if (!**guard) return err_text(kRecordsOpening);
  return **guard;
}

}  // namespace morvel
