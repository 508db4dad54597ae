// The application-wide update state (`Updates`) and the update operations on it: the check of the release
// manifest, the preparation (download, verification, staging), the installation with relaunch, the skip, and
// the transfer state every stage reports to the front end. The shell registers one `Updates` at start and
// hands these functions an `UpdateHost` (its services); the front-end commands call them. Slot locks are held
// only for a copy or a swap; nothing here holds a lock across a wait.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/events.h"
#include "common/signals.h"
#include "control/update_release.h"
#include "morvel/bytes.h"
#include "morvel/clock.h"
#include "morvel/guarded.h"
#include "morvel/json.h"
#include "morvel/result.h"

namespace morvel {

inline constexpr std::string_view kUpdatesBusy = "更新忙";
inline constexpr std::string_view kNoPendingUpdate = "没有待安装更新";
inline constexpr std::string_view kUpdateSkippedOrRunning = "本次更新已跳过或正在下载";
inline constexpr std::string_view kUpdateKeyMissing = "更新公钥缺失";
inline constexpr std::string_view kDownloadCacheMissing = "无法找到下载缓存";
inline constexpr std::string_view kCheckUnavailable = "暂时无法检查更新";
inline constexpr std::string_view kCheckTimeout = "检查更新超时，请检查网络后重试";
inline constexpr std::string_view kCheckUnreachable = "暂时无法连接更新服务，请检查网络后重试";
inline constexpr std::string_view kRecheckFailed = "暂时无法重新检查更新，保留上次已取得的更新信息";
inline constexpr std::string_view kUpdateFileNotReady = "更新文件尚未准备好";
inline constexpr std::string_view kUpdateNotReady = "更新尚未准备好";
inline constexpr std::string_view kInstallInterrupted = "更新安装中断";
inline constexpr std::string_view kInstallIncomplete = "更新未完成，请将应用放入「应用程序」后重试";
inline constexpr std::string_view kReopenIncomplete =
    "更新已安装，重新打开未完成，请重试或退出后打开Ro Kalmet";
inline constexpr std::string_view kUpdateChanged = "更新信息已改变，请重新检查";

inline constexpr std::string_view kUpdateStateChannel = "update-state";
inline constexpr std::string_view kUpdateTransferStateChannel = "update-transfer-state";
inline constexpr std::string_view kUpdateProgressEvent = "update-progress";

enum class UpdatePhase : std::uint8_t { idle = 0, preparing = 1, installing = 2, skipped = 3, ready = 4 };

// A lock with one holder that coroutines wait for without blocking a thread: the check and the installation
// hold it for their whole run, so they never overlap.
class UpdateLock {
 public:
  bool try_lock();
  boost::asio::awaitable<void> lock();
  void unlock();

 private:
  std::atomic<bool> held_{false};
  WakeSignal released_;
};

struct PreparedArchive {
  std::filesystem::path path;
  std::string sha256;  // lower-case hex
};

// The application-wide update state.
struct Updates {
  std::atomic<UpdatePhase> phase{UpdatePhase::idle};
  std::atomic<bool> background{false};
  // Set by the front end's first check that found an update: the background task is started once per process
  // from there, however often the user checks again.
  std::atomic<bool> background_requested{false};
  UpdateLock update_lock;
  Guarded<std::optional<UpdateRelease>> held_release;
  Guarded<std::optional<Json>> held_availability;
  Guarded<std::optional<Json>> held_transfer_state;
  Guarded<std::optional<PreparedArchive>> prepared_archive;
  Guarded<std::shared_ptr<const Bytes>> verified_archive;
  // The wake notifier of a running preparation: the skip sets it, a new preparation clears it.
  std::shared_ptr<std::atomic<bool>> skip_requested = std::make_shared<std::atomic<bool>>(false);
};

// What the update operations need of the application (the "application handle").
struct UpdateHost {
  Updates& updates;
  EventSink& events;
  const Clock& clock;
  boost::asio::any_io_executor blocking;  // the blocking pool: file work, downloads, the install
  std::function<Result<std::filesystem::path>()> data_directory;
  std::optional<std::string> public_key;  // the configured update key text
  std::string running_version = std::string(kApplicationVersion);
  std::string manifest_url;  // the update endpoint
  // A CA file the download trusts beside the system's store; nullopt: the deployment's extra trusted CA, the
  // one the manifest check trusts.
  std::optional<std::filesystem::path> extra_ca_file;
  std::chrono::milliseconds download_read_timeout{30'000};
  std::chrono::milliseconds check_deadline{16'000};
  // The running program's path, the request to exit with code 0, and this process's id.
  std::function<Result<std::filesystem::path>()> executable_path;
  std::function<void()> request_exit;
  pid_t pid = 0;
  // The update component's install step, run on the blocking pool; empty: unpack over the running bundle.
  std::function<Result<void>(ByteView archive)> install;
};

// The held availability, or {available false, currentVersion} when none is held or its lock is broken.
Json update_availability(UpdateHost& host);
// A copy of the held transfer state, or {"stage": "idle"}.
Json update_transfer_state(Updates& updates);
// Stores the state as the held one (unless its lock is broken) and emits it on "update-transfer-state".
void emit_update_transfer_state(UpdateHost& host, Json state);

// Checks the manifest and answers an `UpdateStateEvent`; see the module's README section for the object.
// A second caller waits for the first and answers its result. Errors: kCheckUnavailable, kUpdatesBusy.
boost::asio::awaitable<Result<Json>> check_for_update(UpdateHost& host);

// Downloads, verifies and stages the held release; answers the "ready" transfer state. Errors: kUpdatesBusy,
// kNoPendingUpdate, kUpdateSkippedOrRunning, kUpdateKeyMissing, kDownloadCacheMissing, kUpdateSkipped, the
// download's and the staging's texts.
boost::asio::awaitable<Result<Json>> prepare_update(UpdateHost& host);

// Installs the verified archive over the running bundle and starts the relaunch helper, then requests the
// exit. Errors: those of prepare_update, kUpdatesBusy, kNoPendingUpdate, kUpdateFileNotReady,
// kUpdateNotReady, the signature texts, kInstallInterrupted, kInstallIncomplete, kExecutableUnknown,
// kBundleDirectoryUnknown, kReopenManually.
boost::asio::awaitable<Result<void>> install_update_and_relaunch(UpdateHost& host);

// The skip command: phase 1 becomes 3 and wakes a running preparation, which stops (answers true); otherwise
// phase 0 becomes 3 (true); otherwise answers whether the phase is 3. Each change is one compare-and-set, so
// a phase changed meanwhile is never overwritten; `between` runs between the two (tests change the phase
// there).
bool skip_update(Updates& updates, const std::function<void()>& between = {});

// Succeeds when the held availability offers an update whose `version` and `revision` equal the request's.
// Errors: kUpdateChanged.
Result<void> ensure_update_unchanged(UpdateHost& host, const Json& request);

inline constexpr std::string_view kCheckInterrupted = "检查更新中断";

// The check the front end makes first at start-up: answers the check's result when it ends within 2 s (the
// task failing abnormally: kCheckInterrupted), else {available false, reason "checking", currentVersion}; the
// check then goes on and, when it finds an update, starts the background download (`background_update`).
boost::asio::awaitable<Result<Json>> startup_check_update(
    UpdateHost& host, std::chrono::milliseconds wait = std::chrono::seconds(2));

// Starts `run_background_updates` on `executor` (the run time) unless it already runs (the background flag is
// swapped atomically). `host` must outlive the task.
void background_update(UpdateHost& host, boost::asio::any_io_executor executor);

// The background task's rule: the wait before retrying after failed attempt `attempt` (1-based), or nullopt
// when the message is not worth retrying or the attempts are used up.
std::optional<std::chrono::seconds> background_retry_delay(int attempt, std::string_view message);

// Runs prepare_update up to six times with the delays 2, 5, 10, 20, 30 s while the failures are transient and
// the update was not skipped; clears the background flag at the end.
boost::asio::awaitable<void> run_background_updates(UpdateHost& host);

}  // namespace morvel
