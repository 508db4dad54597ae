// Staged updates: a verified archive kept in `verified-updates` under a fresh name, with the marker
// `ready.json` (`StagedUpdate`) naming the release it belongs to, so the installer can use it at once or
// after a restart. `prepare_update` stages; the update check adopts a staged archive on the next launch with
// `read_staged_update`. Blocking file work; never on the main thread, never with an application lock held.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "control/update_release.h"
#include "morvel/bytes.h"
#include "morvel/result.h"

namespace morvel {

inline constexpr std::string_view kStageFailed = "无法保存已验证更新";
inline constexpr std::string_view kStageStateFailed = "无法保存更新状态";
inline constexpr std::string_view kUpdateSkipped = "本次更新已跳过";
inline constexpr std::string_view kStagedCacheUnreadable = "无法读取更新缓存";
inline constexpr std::string_view kStagedStateInvalid = "更新状态无效";
inline constexpr std::string_view kStagedPathInvalid = "更新路径无效";

inline constexpr std::string_view kVerifiedUpdatesFolder = "verified-updates";
inline constexpr std::string_view kPartialsFolder = "update-partials";
inline constexpr std::string_view kStagedMarker = "ready.json";
inline constexpr std::size_t kStagedMarkerLimit = 16'384;

struct StagedArchive {
  std::filesystem::path path;
  std::shared_ptr<const Bytes> bytes;
};

// Writes the verified archive as "Ro-Kalmet-<token>.app.tar.gz" (new file, 0600, synced) in `folder` (created
// with its parents), then `ready.json` for `release` through a synced temporary file and an atomic rename,
// then deletes every other staged archive. `still_wanted` is asked after the archive is written: false means
// the update was skipped meanwhile, the new file is deleted and kUpdateSkipped answered.
// Errors: kStageFailed, kUpdateSkipped, kStageStateFailed (the new archive stays on disk).
Result<std::filesystem::path> stage_update_archive(const std::filesystem::path& folder, ByteView archive,
                                                   const UpdateRelease& release,
                                                   const std::function<bool()>& still_wanted);

// The archive staged for `release` in an earlier launch, verified again with `public_key`; nullopt when no
// marker exists, or the marker has another schema or names another release (it is left in place).
// `data_directory` is the resolved application data directory or the failure to resolve it.
// Errors: kStagedCacheUnreadable, the read texts of `read_update_file_limited`, kStagedStateInvalid,
// kStagedPathInvalid, and those of `verify_update_signature`.
Result<std::optional<StagedArchive>> read_staged_update(const Result<std::filesystem::path>& data_directory,
                                                        const UpdateRelease& release,
                                                        std::string_view public_key);

}  // namespace morvel
