/*
 * Keeps the accepted control document and the transport permit across restarts, using a cache file
 * for the document and two record store items for document and permit. load_policy_cache resets
 * the state and restores the document from the file; the permit comes back only through
 * sync_policy_checkpoint, which needs the store. That sync brings memory and store into line, then
 * writes the cache file, and an error from either part suspends the permit. The checkpoint hook is
 * a replaceable slot in the state through which a sync can be run without knowing the store.
 */
#include "control/policy_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "common/file_read.h"
#include "control/control_document.h"
#include "morvel/encoding.h"
#include "morvel/random.h"

namespace morvel {
namespace {

// The difference decides the version gate in load_policy_cache: a missing file leaves it open, a
// failed read closes it.
enum class CacheRead { missing, failed };

// The cache file's bytes; `missing` when it does not exist, `failed` for any other fault.
std::expected<std::string, CacheRead> read_cache(const std::filesystem::path& path) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::symlink_status(path, error);
  // Tested before the error code, because a missing file may set both. The link itself is
  // examined, so a dangling symbolic link is not taken for a missing file.
  if (status.type() == std::filesystem::file_type::not_found) return std::unexpected(CacheRead::missing);
  if (error) return std::unexpected(CacheRead::failed);
  auto bytes = read_bounded_file(path, kMaxPolicyCacheBytes);
  if (!bytes) return std::unexpected(CacheRead::failed);
  return std::string(bytes->begin(), bytes->end());
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

// Owns one descriptor, with -1 for none. A copy would close the same number twice, so it is passed
// by reference.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    // An interrupted write is repeated and a short one continues with the remaining bytes. A
    // result of zero counts as failure, since repeating it might never end.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Steps 5 to 7 of the atomic write; the caller removes the temporary file when this fails.
Result<void> write_and_replace(Descriptor& file, const std::filesystem::path& temporary,
                               const std::filesystem::path& path, const std::filesystem::path& folder,
                               std::string_view raw) {
  if (!write_all(file.fd, raw)) return err_text(kPolicyCacheNotWritten);
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on an incomplete file.
  if (::fsync(file.fd) != 0) return err_text(kPolicyCacheNotSynced);
  const int fd = file.fd;
  // Given up before close, whose failure must not lead the destructor to close the number again:
  // another thread may already have received it.
  file.fd = -1;
  if (::close(fd) != 0) return err_text(kPolicyCacheNotWritten);
  if (::rename(temporary.c_str(), path.c_str()) != 0) return err_text(kPolicyCacheNotReplaced);
  // The rename is an entry in the folder, so the folder is synced too. If this fails, an error is
  // returned although the new file is already in place.
  Descriptor directory{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (directory.fd < 0 || ::fsync(directory.fd) != 0) return err_text(kPolicyCacheFolderNotSynced);
  return {};
}

std::optional<std::string> error_of(const Result<void>& result) {
  if (result) return std::nullopt;
  return result.error();
}

// The body of sync_policy_checkpoint, steps 1 to 10.
Result<void> reconcile(PolicyState& state, RecordStore& store) {
  const std::uint64_t now = state.clock.wall_ms();

  Result<std::optional<Json>> stored_checkpoint = vault_get(store, kCheckpointItem);
  if (!stored_checkpoint) return std::unexpected(stored_checkpoint.error());
  std::uint64_t stored_last_seen = 0;
  std::optional<std::string> stored_raw_text;
  // An absent item and a stored null both mean that there is no checkpoint; stored_last_seen then
  // stays 0 and the clock check below cannot fail.
  if (*stored_checkpoint && !(*stored_checkpoint)->is_null()) {
    const Json& checkpoint = **stored_checkpoint;
    const Json* version = get_member(checkpoint, "v");
    const Json* last_seen = get_member(checkpoint, "lastSeenAt");
    std::optional<std::string_view> raw_text = get_string(checkpoint, "raw");
    if (version == nullptr || safe_unsigned(*version) != std::optional<std::uint64_t>(1) ||
        !version->is_number_integer() || last_seen == nullptr || !is_unsigned_integer(*last_seen) ||
        !raw_text) {
      return err_text(kCheckpointInvalid);
    }
    Result<Bytes> raw = decode_base64url_strict(*raw_text);
    if (!raw) return err_text(kCheckpointInvalid);
    const std::string raw_document(raw->begin(), raw->end());
    std::optional<Json> document = parse_json(raw_document);
    if (!document) return err_text(kCheckpointInvalid);
    // The stored document is verified again on each sync, and lastSeenAt is taken over only after
    // that succeeds.
    Result<Json> payload = verify_control_document(*document, now, state.verification_key);
    if (!payload) return std::unexpected(payload.error());
    stored_last_seen = last_seen->get<std::uint64_t>();
    stored_raw_text = std::string(*raw_text);

    std::optional<HeldControlDocument> held = held_control_document(state);
    // Memory takes the stored document when it holds none or when the revision rule accepts it. A
    // refused one with the same revision is a conflict; any other refused one is passed over, and
    // the held document replaces it in the store below.
    if (!held || revision_acceptable(&held->payload, *payload)) {
      Result<Json> applied = apply_control_document(state, raw_document, false);
      if (!applied) return std::unexpected(applied.error());
    } else if (same_revision(held->payload, *payload)) {
      return err_text(kCheckpointConflict);
    }
  }

  // Read again because the apply above may have replaced the held document.
  if (std::optional<HeldControlDocument> held = held_control_document(state)) {
    Json checkpoint = Json::object();
    checkpoint["v"] = 1;
    checkpoint["raw"] = encode_base64url(as_bytes(held->raw));
    // The recorded time never moves back: with 5000 stored and now = 4000 it stays 5000, and since
    // is 0.
    checkpoint["lastSeenAt"] = std::max(stored_last_seen, now);
    const std::uint64_t since = now > stored_last_seen ? now - stored_last_seen : 0;
    // An unchanged document is rewritten only after kCheckpointRewriteMs, which limits store
    // writes. With no checkpoint stored, stored_raw_text is empty and differs from any text, so
    // the first one is written.
    if (checkpoint["raw"].get<std::string>() != stored_raw_text || since >= kCheckpointRewriteMs) {
      if (Result<void> put = vault_put(store, kCheckpointItem, checkpoint); !put) return put;
    }
  }

  Result<std::optional<Json>> stored_permit_item = vault_get(store, kPermitItem);
  if (!stored_permit_item) return std::unexpected(stored_permit_item.error());
  const Json stored_permit = stored_permit_item->value_or(Json(nullptr));

  // Comes before the clock check, so a disallowed version loses its permit in memory and store
  // whatever the clock says. An item that is already null is not written again.
  if (!state.version_allowed.load()) {
    if (auto permit = state.permit.lock(kPolicyBusy)) **permit = std::nullopt;
    if (!stored_permit.is_null()) {
      if (Result<void> put = vault_put(store, kPermitItem, Json(nullptr)); !put) return put;
    }
    if (auto error = state.persistence_error.lock(kPolicyBusy)) **error = std::nullopt;
    return {};
  }

  // Compares with the time read from the store, not the one just written. The error makes
  // sync_policy_checkpoint suspend the permit.
  if (stored_last_seen > saturating_add(now, kClockSetBackToleranceMs)) return err_text(kClockSetBack);

  std::optional<std::string> binding = current_policy_binding(state);
  const Json* confirmed = get_member(stored_permit, "confirmedAt");
  const Json* expires = get_member(stored_permit, "expiresAt");
  const Json* version = get_member(stored_permit, "v");
  // A stored permit counts only under the binding of the current document, so one issued for a
  // different binding is not revived.
  if (binding && stored_permit.is_object() && version != nullptr && version->is_number_integer() &&
      safe_unsigned(*version) == std::optional<std::uint64_t>(1) &&
      get_string(stored_permit, "binding") == std::optional<std::string_view>(*binding) &&
      confirmed != nullptr && expires != nullptr && is_unsigned_integer(*confirmed) &&
      is_unsigned_integer(*expires)) {
    const std::uint64_t confirmed_at = confirmed->get<std::uint64_t>();
    const std::uint64_t expires_at = expires->get<std::uint64_t>();
    // The first test must come first: it keeps the addition in the later test from wrapping. The
    // lifetime has to match exactly, so a record with a longer window is refused.
    if (confirmed_at <= std::numeric_limits<std::uint64_t>::max() - kPermitLifetimeMs &&
        confirmed_at <= now && now < expires_at && expires_at == confirmed_at + kPermitLifetimeMs &&
        state.version_allowed.load()) {
      if (auto permit = state.permit.lock(kPolicyBusy)) {
        // Replaces the permit when there is none, its binding differs or it is older. An equal one
        // is kept with its deadline; rebuilding it at each sync would let a wall clock set back
        // extend it. For a restored permit with expires_at = 87400000 and now = 2000000, the
        // deadline is 85400000 ms ahead.
        if (permit_at_least_as_recent(**permit, *binding, confirmed_at) != std::optional<bool>(true)) {
          **permit = TransportPermit{*binding, confirmed_at, expires_at,
                                     state.clock.monotonic() + std::chrono::milliseconds(expires_at - now)};
        }
      }
    }
  }

  if (std::optional<Json> record = permit_record(state)) {
    const Json* stored_confirmed = get_member(stored_permit, "confirmedAt");
    const bool binding_differs =
        get_string(stored_permit, "binding") != get_string(*record, "binding") || !stored_permit.is_object();
    // A later confirmation is stored only once it is at least kCheckpointRewriteMs newer, so
    // frequent confirmations do not each cause a write. A permit restored after a restart may
    // therefore end earlier than the one that was in memory.
    const bool newer = stored_confirmed == nullptr || !is_unsigned_integer(*stored_confirmed) ||
                       (*record)["confirmedAt"].get<std::uint64_t>() >=
                           saturating_add(stored_confirmed->get<std::uint64_t>(), kCheckpointRewriteMs);
    if (binding_differs || newer) {
      if (Result<void> put = vault_put(store, kPermitItem, *record); !put) return put;
    }
  }

  // Reached only when the steps above succeeded; clearing the error lets the local-transport gate
  // open again.
  if (auto error = state.persistence_error.lock(kPolicyBusy)) **error = std::nullopt;
  return {};
}

}  // namespace

void load_policy_cache(PolicyState& state, const std::filesystem::path& path) {
  if (auto permit = state.permit.lock(kPolicyBusy)) **permit = std::nullopt;
  // Emptied first, so the file's document is judged without a predecessor and the flags are set
  // from it even if the same document was held before.
  if (auto held = state.held_document.lock(kPolicyBusy)) **held = std::nullopt;
  if (auto cache = state.cache_path.lock(kPolicyBusy)) **cache = path;
  if (auto error = state.persistence_error.lock(kPolicyBusy)) **error = std::nullopt;

  std::expected<std::string, CacheRead> text = read_cache(path);
  std::optional<Json> applied;
  if (text) {
    if (Result<Json> payload = apply_control_document(state, *text, false)) applied = std::move(*payload);
  }
  if (auto binding = state.binding.lock(kPolicyBusy)) {
    **binding = applied ? std::optional<std::string>(control_document_binding(*applied)) : std::nullopt;
  }
  if (applied) {
    state.version_allowed = enabled_for_this_version(*applied);
  } else {
    // With no file, as on a first start, the version is allowed. A file that is unreadable,
    // damaged or refused closes the version gate until a document is applied.
    state.version_allowed = !text && text.error() == CacheRead::missing;
  }
}

Result<void> write_policy_cache(PolicyState& state, const std::filesystem::path& path) {
  auto held = state.held_document.lock(kPolicyBusy);
  if (!held) return std::unexpected(held.error());
  if (!**held) return {};
  // Refers into the locked slot, so held must stay alive until the write is finished.
  const std::string& raw = (**held)->raw;
  std::expected<std::string, CacheRead> existing = read_cache(path);
  // Identical bytes need no write, which spares the syncs on an unchanged document.
  if (existing && *existing == raw) return {};
  if (!existing && existing.error() == CacheRead::failed) {
    // A file too large to be a cache is replaced; any other fault is reported.
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    if (error || size <= kMaxPolicyCacheBytes) return err_text(kPolicyCacheUnreadable);
  }
  const std::filesystem::path folder = path.parent_path();
  // A bare file name has no parent path, and the folder is needed for the temporary file and for
  // the final sync.
  if (folder.empty()) return err_text(kPolicyCacheFolderInvalid);
  // Placed in the target's folder because rename cannot cross file systems. O_EXCL makes the open
  // fail if the name is taken, and mode 0600 limits access to the owner.
  const std::filesystem::path temporary = folder / (".control-" + random_token(10) + ".tmp");
  Descriptor file{::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (file.fd < 0) return err_text(kPolicyCacheNotCreated);
  Result<void> written = write_and_replace(file, temporary, path, folder, raw);
  if (!written) {
    std::error_code ignored;
    // Its own error is dropped so that the caller gets the original one. After a completed rename
    // the temporary name no longer exists and this does nothing.
    std::filesystem::remove(temporary, ignored);
  }
  return written;
}

Result<void> sync_policy_checkpoint(PolicyState& state, RecordStore& store) {
  std::optional<std::string> body_error = error_of(reconcile(state, store));
  std::optional<std::string> cache_error;
  std::optional<std::filesystem::path> cache_path;
  if (auto path = state.cache_path.lock(kPolicyBusy)) cache_path = **path;
  // Runs even when the store part failed, so a store fault does not keep the document out of the
  // file.
  if (cache_path) cache_error = error_of(write_policy_cache(state, *cache_path));
  std::optional<std::string> merged = merge_policy_errors(std::move(body_error), std::move(cache_error));
  if (!merged) return {};
  suspend_transport_permit(state, *merged);
  return std::unexpected(*merged);
}

Result<bool> sync_checkpoint_with_records(PolicyState& state, RecordsSlot& records) {
  SharedRecords shared;
  {
    auto [outcome, slot] = records.try_lock();
    // Does not wait for a busy slot: false means not synchronised this time, and the permit is
    // left as it is.
    if (outcome == RecordsSlot::TryLock::busy) return false;
    if (outcome == RecordsSlot::TryLock::poisoned) return std::unexpected(std::string(kPermitRecordsBusy));
    // Taken out of the slot so that its lock is released before the store work, which may take
    // longer.
    shared = **slot;
  }
  if (!shared) return false;
  auto open = shared->lock(kPermitRecordsBusy);
  if (!open) return std::unexpected(open.error());
  Result<void> synced = sync_policy_checkpoint(state, (*open)->store);
  if (!synced) return std::unexpected(synced.error());
  return true;
}

void set_checkpoint_hook(PolicyState& state, std::shared_ptr<CheckpointHook> hook) {
  if (auto slot = state.checkpoint_hook.lock(kPolicyBusy)) **slot = std::move(hook);
}

std::optional<std::string> run_checkpoint_hook(PolicyState& state) {
  std::shared_ptr<CheckpointHook> hook;
  // Only the pointer is taken under the lock. The hook runs without it and stays alive through
  // this copy even if it is replaced meanwhile.
  if (auto slot = state.checkpoint_hook.lock(kPolicyBusy)) hook = **slot;
  if (!hook || !*hook) return std::nullopt;
  Result<bool> outcome = (*hook)();
  // Both true and false count as no error here; only a message is passed on.
  if (outcome) return std::nullopt;
  return outcome.error();
}

// Builds the form that reconcile reads back. The monotonic deadline is left out because such a
// reading has no meaning after a restart; it is derived again from expiresAt.
std::optional<Json> permit_record(PolicyState& state) {
  auto permit = state.permit.lock(kPolicyBusy);
  if (!permit || !**permit) return std::nullopt;
  Json record = Json::object();
  record["v"] = 1;
  record["binding"] = (**permit)->binding;
  record["confirmedAt"] = (**permit)->confirmed_at;
  record["expiresAt"] = (**permit)->expires_at;
  return record;
}

std::optional<bool> permit_at_least_as_recent(const std::optional<TransportPermit>& permit,
                                              std::string_view binding, std::uint64_t confirmed_at) {
  // No permit answers nullopt rather than false, so callers must compare with true, as reconcile
  // does.
  if (!permit) return std::nullopt;
  return permit->binding == binding && permit->confirmed_at >= confirmed_at;
}

void suspend_transport_permit(PolicyState& state, std::string_view message) {
  if (auto permit = state.permit.lock(kPolicyBusy)) **permit = std::nullopt;
  // The recorded error matters besides the dropped permit: a document confirmed later may issue a
  // new permit, but the gate stays closed until a sync clears the error.
  auto error = state.persistence_error.lock(kPolicyBusy);
  if (!error) return;
  // A text that is already recorded is not reported again, so a lasting fault does not repeat its
  // line while the record stands.
  if (!**error || ***error != message) {
    if (state.report_line) state.report_line(std::string(kPermitSuspendedLine) + std::string(message));
  }
  **error = std::string(message);
}

std::optional<std::string> merge_policy_errors(std::optional<std::string> first,
                                               std::optional<std::string> second) {
  if (!first) return second;
  // Equal texts are given once; "A" and "B" become "A；B".
  if (!second || *first == *second) return first;
  return *first + "；" + *second;
}

void load_policy_cache(const std::filesystem::path& path) { load_policy_cache(policy_state(), path); }
Result<void> sync_policy_checkpoint(RecordStore& store) {
  return sync_policy_checkpoint(policy_state(), store);
}
void set_checkpoint_hook(std::shared_ptr<CheckpointHook> hook) {
  set_checkpoint_hook(policy_state(), std::move(hook));
}

}  // namespace morvel
