// The policy state across launches: the cache file `control.json` (the last accepted document exactly as
// received, readable before the records open), the checkpoint and the stored local-transport permit in the
// vault, which guard the permit against a set-back clock. Used by the shell's set-up step, the boot command,
// the room state task and the control task (through the checkpoint hook). Free of Asio.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "control/policy.h"
#include "morvel/json.h"
#include "morvel/record_store.h"
#include "morvel/result.h"
#include "records/records_open.h"

namespace morvel {

inline constexpr std::string_view kPolicyCacheUnreadable = "无法读取签名策略缓存";
inline constexpr std::string_view kPolicyCacheFolderInvalid = "签名策略缓存目录无效";
inline constexpr std::string_view kPolicyCacheNotCreated = "无法创建签名策略缓存";
inline constexpr std::string_view kPolicyCacheNotWritten = "无法写入签名策略缓存";
inline constexpr std::string_view kPolicyCacheNotSynced = "无法同步签名策略缓存";
inline constexpr std::string_view kPolicyCacheNotReplaced = "无法替换签名策略缓存";
inline constexpr std::string_view kPolicyCacheFolderNotSynced = "无法同步签名策略缓存目录";
inline constexpr std::string_view kCheckpointInvalid = "本机签名策略检查点无效";
inline constexpr std::string_view kCheckpointConflict = "签名策略检查点存在同版本冲突";
inline constexpr std::string_view kClockSetBack = "系统时间明显回拨，请联网核对后恢复本地通信许可";
inline constexpr std::string_view kPermitRecordsBusy = "本机许可记录忙";
// Written to standard error, followed by the message, when the permit is suspended.
inline constexpr std::string_view kPermitSuspendedLine =
    "Ro Kalmet本地通信许可持久化失败，已暂停本地通信许可：";

// The vault items.
inline constexpr std::string_view kCheckpointItem = "verified-policy-checkpoint";
inline constexpr std::string_view kPermitItem = "direct-transport-permit";
// The cache file's name in the application data directory.
inline constexpr std::string_view kPolicyCacheFile = "control.json";

inline constexpr std::uint64_t kClockSetBackToleranceMs = 300'000;
inline constexpr std::uint64_t kCheckpointRewriteMs = 3'600'000;
// The largest cache file read back (a control document is at most 4 KiB when fetched).
inline constexpr std::size_t kMaxPolicyCacheBytes = 64 * 1024;

// Resets the held document and the permit, remembers `path` as the cache path and applies the file's
// document unconfirmed. Version-allowed flag: as the applied document says; with nothing applied, true only
// when the file does not exist. Never fails.
void load_policy_cache(PolicyState& state, const std::filesystem::path& path);

// Writes the held document's raw bytes to `path` atomically (a 0600 temporary ".control-<token>.tmp" beside
// it, flushed, renamed, folder flushed), unless the file already holds them. Nothing held: success. Holds the
// held-document lock throughout. Errors: kPolicyBusy, kPolicyCacheUnreadable, kPolicyCacheFolderInvalid,
// kPolicyCacheNotCreated, kPolicyCacheNotWritten, kPolicyCacheNotSynced, kPolicyCacheNotReplaced,
// kPolicyCacheFolderNotSynced; the temporary file is removed after a failed write.
Result<void> write_policy_cache(PolicyState& state, const std::filesystem::path& path);

// Reconciles the vault's checkpoint and stored permit with the held document: applies a newer stored
// document, records the held one with its last-seen time, restores a stored permit of the current document
// that is still within its day, records the permit in memory, and then rewrites the cache file. Any failure
// suspends the permit. Errors: the vault's texts, those of verify_control_document and
// apply_control_document, kCheckpointInvalid, kCheckpointConflict, kClockSetBack, the cache's texts, or two
// of them joined by "；". The caller holds the LocalRecords lock of `store`.
Result<void> sync_policy_checkpoint(PolicyState& state, RecordStore& store);

// Tries the records slot without waiting: busy or empty answers false; broken "本机许可记录忙"
// (kPermitRecordsBusy). Otherwise locks the records (broken: kPermitRecordsBusy), runs sync_policy_checkpoint
// and answers true or its message. The caller holds no lock.
Result<bool> sync_checkpoint_with_records(PolicyState& state, RecordsSlot& records);

// Replaces the checkpoint hook the control task calls after each confirmed document.
void set_checkpoint_hook(PolicyState& state, std::shared_ptr<CheckpointHook> hook);
// Calls the hook when one is set: none when no hook is set or it answered true or false, else its message.
std::optional<std::string> run_checkpoint_hook(PolicyState& state);

// The in-memory permit in its vault form {v, binding, confirmedAt, expiresAt}; none without a permit or when
// its lock is broken.
std::optional<Json> permit_record(PolicyState& state);
// None without a permit; else whether it has `binding` and a confirmedAt not earlier than `confirmed_at`.
std::optional<bool> permit_at_least_as_recent(const std::optional<TransportPermit>& permit,
                                              std::string_view binding, std::uint64_t confirmed_at);
// Drops the in-memory permit and holds `message` as the persistence error; the line goes to standard error
// only when the message is new.
void suspend_transport_permit(PolicyState& state, std::string_view message);
// None, the one present, the first when both are equal, else "first；second".
std::optional<std::string> merge_policy_errors(std::optional<std::string> first,
                                               std::optional<std::string> second);

// The application's policy state, by the names the shell uses.
void load_policy_cache(const std::filesystem::path& path);
Result<void> sync_policy_checkpoint(RecordStore& store);
void set_checkpoint_hook(std::shared_ptr<CheckpointHook> hook);

}  // namespace morvel
