/*
 * Keeps the protection settings of a data directory: a small JSON file saying whether the record
 * key is in that file or in the system keychain. A switch goes through set_protection_mode, which
 * in keychain mode stores and confirms the key first and replaces the file only afterwards.
 * Readers go through read_protection_settings, which falls back to defaults when there is no file;
 * protection_status turns its answer, or its error, into a status. The keychain item is found by a
 * service name built from the directory's last path component, so writing and looking up depend on
 * the same name.
 */
#include "records/protection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/file_read.h"
#include "morvel/crypto.h"
#include "morvel/encoding.h"
#include "morvel/random.h"
#include "morvel/text.h"

namespace morvel {
namespace {

namespace fs = std::filesystem;

// Whether anything (a symbolic link included) is at `path`. A link is not followed, so a dangling one still
// counts as present: it is never mistaken for a missing file.
bool something_at(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// Owns one descriptor. It cannot be copied, since two owners would close the same number twice.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { close(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Answers false when closing reported an error (a late write failure).
  bool close() {
    if (fd_ < 0) return true;
    // The member becomes -1 before the result is known, so a later call or the destructor does
    // nothing even when closing failed; by then the number may belong to another open file.
    const bool closed = ::close(std::exchange(fd_, -1)) == 0;
    return closed;
  }

 private:
  int fd_;
};

// A write may take only part of the bytes: of 100 with 60 taken, the next round offers the last
// 40. An interrupted call is repeated.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Makes a finished rename last through a power loss. Best effort: the new file is already in
// place, so a failure is not reported.
void sync_directory(const fs::path& dir) {
  FileDescriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) (void)::fsync(fd.get());
}

Json default_settings(std::string_view mode) {
  Json settings = Json::object();
  settings["v"] = 1;
  settings["mode"] = mode;
  return settings;
}

// Keychain step of a switch: the item ends up holding `key_text`, confirmed by reading it back.
Result<void> put_key_in_keychain(const fs::path& dir, const SecretString& key_text,
                                 CredentialStore& credentials) {
  Result<std::unique_ptr<CredentialEntry>> entry = record_key_entry(credentials, keychain_service_name(dir));
  if (!entry) return std::unexpected(std::move(entry.error()));

  Result<std::optional<SecretString>> held = (*entry)->read();
  if (!held) return err_text(kKeychainNotAuthorized);
  // An item already there is not overwritten: the same key counts as stored, another key ends the
  // switch, because the replaced key could not be brought back from here.
  if (held->has_value()) {
    const bool same = constant_time_equal(as_bytes((*held)->view()), as_bytes(key_text.view()));
    (*held)->wipe();
    if (!same) return err_text(kKeychainHoldsOtherKey);
  } else if (!(*entry)->store(key_text.view())) {
    return err_text(kKeychainNotAuthorized);
  }

  Result<std::optional<SecretString>> check = (*entry)->read();
  if (!check || !check->has_value() ||
      !constant_time_equal(as_bytes((*check)->view()), as_bytes(key_text.view()))) {
    return err_text(kKeychainCheckFailed);
  }
  return {};
}

// Replaces `local-protection.json` atomically. The serialised text may hold the key, so it is wiped whatever
// happens.
Result<void> write_settings(const fs::path& dir, Json& settings) {
  // The temporary file sits in the same directory because a rename is atomic only within one file
  // system. O_EXCL with the random name means an existing file or link is not opened.
  const fs::path temporary = dir / (".protection-" + random_token(12) + ".tmp");
  FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return err_text(kProtectionSettingsNotSaved);

  // Written straight into a wiping buffer: a growing plain string would leave copies of the key behind.
  SecretBytes text;
  bool serialised = true;
  try {
    text = compact_secret(settings);
  } catch (const std::exception&) {
    // Only noted here, so that the descriptor and the temporary file are still cleaned up below.
    serialised = false;
  }
  bool saved = false;
  if (serialised) {
    // The creation mode went through the umask; the file is meant to be owner-only exactly.
    saved =
        ::fchmod(fd.get(), 0600) == 0 && write_all(fd.get(), as_text(view(text))) && ::fsync(fd.get()) == 0;
    wipe_bytes(text);
    // Close stands first so that it runs even after a failed write; a late error it reports stops
    // the rename, and the old settings stay.
    saved = fd.close() && saved;
    saved = saved && ::rename(temporary.c_str(), (dir / kProtectionSettingsFileName).c_str()) == 0;
  }
  fd.close();
  // After a successful rename the name is gone already.
  (void)::unlink(temporary.c_str());
  // Tested first, because a failed serialisation leaves `saved` false as well.
  if (!serialised) return err_text(kProtectionSettingsInvalid);
  if (!saved) return err_text(kProtectionSettingsNotSaved);
  sync_directory(dir);
  return {};
}

}  // namespace

Json to_json(const ProtectionStatus& status) {
  Json json = Json::object();
  json["mode"] = status.mode;
  json["locked"] = status.locked;
  json["legacy"] = status.legacy;
  json["error"] = status.error;
  return json;
}

Result<Json> read_protection_settings(const fs::path& dir) {
  const fs::path path = dir / kProtectionSettingsFileName;
  if (!something_at(path)) {
    // Records without settings were made when the key lived only in the keychain.
    return default_settings(something_at(dir / kRecordDatabaseFileName) ? kModeKeychain : kModeBasic);
  }

  // The file may hold the record key.
  std::expected<SecretBytes, FileReadFault> text = read_bounded_file(path, kMaxProtectionSettingsSize);
  if (!text) {
    switch (text.error()) {
      case FileReadFault::open_failed:
        return err_text(kProtectionSettingsUnreadableKept);
      case FileReadFault::not_regular:
        return err_text(kProtectionSettingsNotAFile);
      case FileReadFault::declared_too_large:
      case FileReadFault::too_large:
        return err_text(kProtectionSettingsTooLarge);
      case FileReadFault::attributes_failed:
      case FileReadFault::read_failed:
        break;
    }
    return err_text(kProtectionSettingsUnreadable);
  }

  Result<Json> settings = parse_json(as_text(view(*text)), kProtectionSettingsDamaged);
  if (!settings) return settings;
  const Json* version = get_member(*settings, "v");
  const std::optional<std::string_view> mode = get_string(*settings, "mode");
  // The type is tested too, so the text "1" or the number 1.0 is refused.
  const bool version_one = version != nullptr && version->is_number_integer() && safe_integer(*version) == 1;
  if (!version_one || !mode || (*mode != kModeBasic && *mode != kModeKeychain)) {
    wipe_json(*settings);
    return err_text(kProtectionSettingsVersionInvalid);
  }
  return settings;
}

// Takes the key by value and wipes it once encoded. A failure in the keychain step returns before
// the file is touched, so the previous settings stay in force.
Result<ProtectionStatus> set_protection_mode(const fs::path& dir, std::string_view mode, SecretBytes key,
                                             CredentialStore& credentials) {
  if (mode != kModeBasic && mode != kModeKeychain) return err_text(kProtectionModeInvalid);
  if (key.size() != kRecordKeySize) return err_text(kProtectionSettingsInvalid);
  std::string encoded = encode_base64url(view(key));
  SecretString key_text(encoded);
  wipe_string(encoded);
  wipe_secret(std::move(key));

  Json settings = Json::object();
  settings["v"] = 1;
  settings["mode"] = mode;
  // Basic mode leaves the keychain alone: an item from an earlier switch stays, and switching back
  // with the same key finds it held.
  if (mode == kModeBasic) {
    settings["key"] = key_text.view();
  } else {
    Result<void> kept = put_key_in_keychain(dir, key_text, credentials);
    if (!kept) return std::unexpected(std::move(kept.error()));
    settings["keychainScope"] = kKeychainScopeProfile;
  }
  key_text.wipe();

  Result<void> written = write_settings(dir, settings);
  wipe_json(settings);
  if (!written) return std::unexpected(std::move(written.error()));
  return protection_status(dir);
}

ProtectionStatus protection_status(const fs::path& dir) {
  Result<Json> settings = read_protection_settings(dir);
  if (!settings)
    return {.mode = std::string(kModeKeychain), .locked = true, .legacy = false, .error = settings.error()};
  // A successful read guarantees a `mode` text, hence the unchecked dereference. It is copied
  // before the wipe empties the settings it points into.
  ProtectionStatus status{
      .mode = std::string(*get_string(*settings, "mode")), .locked = false, .legacy = false, .error = ""};
  wipe_json(*settings);
  return status;
}

// "/home/u/data/" gives "data". "/" keeps its single slash in the loop, then becomes empty and
// gives none.
std::optional<std::string> data_directory_name(const fs::path& dir) {
  std::string_view text(dir.native());
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  const std::size_t slash = text.rfind('/');
  if (slash != std::string_view::npos) text.remove_prefix(slash + 1);
  if (text.empty() || text == "." || text == ".." || text == "/" || !is_valid_utf8(text)) return std::nullopt;
  return std::string(text);
}

// Directories with the same last component share one service name, as do all those without a
// usable name.
std::string keychain_service_name(const fs::path& dir) {
  return data_directory_name(dir).value_or(std::string(kUnknownDirectoryName)) +
         std::string(kKeychainServiceSuffix);
}

// Settings written by set_protection_mode carry the scope and get the plain directory name. Those
// without it, the defaults included, use the older service when the directory has the development
// name.
std::string record_key_service(const fs::path& dir, const Json& settings) {
  if (get_string(settings, "keychainScope") == kKeychainScopeProfile) return keychain_service_name(dir);
  const std::string name = data_directory_name(dir).value_or(std::string(kUnknownDirectoryName));
  if (name == kDevelopmentDirectoryName) return std::string(kOlderDevelopmentService);
  return name + std::string(kKeychainServiceSuffix);
}

Result<std::unique_ptr<CredentialEntry>> record_key_entry(CredentialStore& credentials,
                                                          std::string_view service) {
  Result<std::unique_ptr<CredentialEntry>> entry = credentials.entry(service, kRecordKeyAccount);
  if (!entry) return err_text(kKeychainUnavailable);
  return entry;
}

}  // namespace morvel
