/*
 * Finds, downloads, stages and installs an update in coroutines that share one `Updates` object.
 * The atomic phase is the main guard: compare-exchange takes it from idle through preparing and
 * ready to installing, or to skipped, so of two competing steps one loses and backs out.
 * `update_lock` also keeps a check and an install apart; a download does not take it and relies on
 * the phase. Blocking work goes to a pool, and the latest availability and transfer states are
 * kept for callers that ask later.
 */
#include "control/updates.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "control/bundle_install.h"
#include "control/update_download.h"
#include "control/update_staging.h"
#include "control/update_verify.h"
#include "morvel/crypto.h"
#include "morvel/deployment.h"
#include "system/https.h"

namespace morvel {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs blocking work on the blocking pool and resumes the waiting coroutine on its own executor. Built from
// plain handlers, and given a named function that outlives the wait: g++ 12 destroys closures that are
// temporaries of a co_await expression twice.
template <class R>
asio::awaitable<R> on_blocking_pool(asio::any_io_executor pool, const std::function<R()>& work) {
  // The job travels as a pointer into the caller's frame, so the function it names has to live
  // until the coroutine resumes.
  auto initiate = [pool](auto handler, const std::function<R()>* job) {
    asio::post(pool, [handler = std::move(handler), job]() mutable {
      std::exception_ptr error;
      std::optional<R> value;
      // An exception must not escape into the pool's thread; it travels with the handler and is
      // thrown again at the `co_await`.
      try {
        value.emplace((*job)());
      } catch (...) {
        error = std::current_exception();
      }
      // The executor is asked for before the handler is moved into the next closure.
      auto home = asio::get_associated_executor(handler);
      asio::post(home, [handler = std::move(handler), error, value = std::move(value)]() mutable {
        std::move(handler)(error, std::move(value));
      });
    });
  };
  // The optional spares `R` a default constructor. It is empty only when the job threw, and then
  // the await throws as well, so the dereference below has a value.
  std::optional<R> done = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                                        void(std::exception_ptr, std::optional<R>)>(
      initiate, asio::use_awaitable, &work);
  co_return std::move(*done);
}

// Unlocks on every `co_return` and on an exception. Construct it only once the lock is held.
struct LockRelease {
  UpdateLock& lock;
  ~LockRelease() { lock.unlock(); }
};

Json json_total(std::optional<std::uint64_t> total) { return total ? Json(*total) : Json(nullptr); }

Json json_percent(std::uint64_t received, std::optional<std::uint64_t> total) {
  // A total of 0 is treated like an unknown one, as it would divide by zero. Otherwise the result
  // rounds down: 50 of 300 gives 16.
  if (!total || *total == 0) return nullptr;
  return received * 100 / *total;  // at most 128 MiB × 100: no overflow
}

Json stage_state(std::string_view stage, const std::string& version) {
  Json state = Json::object();
  state["stage"] = stage;
  state["version"] = version;
  // The revision repeats the version; `ensure_update_unchanged` compares both fields of a request
  // with the held version.
  state["revision"] = version;
  return state;
}

Json downloading_state(const std::string& version, std::uint64_t received,
                       std::optional<std::uint64_t> total) {
  Json state = stage_state("downloading", version);
  state["received"] = received;
  state["total"] = json_total(total);
  state["percent"] = json_percent(received, total);
  return state;
}

Json available_object(const UpdateRelease& release, const std::string& running, bool prepared_before) {
  Json object = Json::object();
  object["preparedOnPreviousLaunch"] = prepared_before;
  object["available"] = true;
  object["version"] = release.version;
  object["currentVersion"] = running;
  Json inner = Json::object();
  inner["version"] = release.version;
  inner["revision"] = release.version;
  inner["title"] = "Ro Kalmet " + release.version;
  inner["notes"] = release.notes.value_or("");
  // A manifest without the key yields an empty text, so the field is present either way.
  inner["compatibilityVersion"] =
      std::string(get_string(release.manifest_entry, "compatibilityVersion").value_or(""));
  object["release"] = std::move(inner);
  return object;
}

Json unavailable_object(std::string_view reason, const std::string& running) {
  Json object = Json::object();
  object["available"] = false;
  if (!reason.empty()) object["reason"] = reason;
  object["currentVersion"] = running;
  return object;
}

// The manifest's release when it is newer than the running version, nullopt when there is none.
asio::awaitable<Result<std::optional<UpdateRelease>>> fetch_release(UpdateHost& host) {
  const MonoInstant started = host.clock.monotonic();
  std::string url = host.manifest_url;
  std::string method = "GET";
  auto answer = co_await http_get_json(std::move(url), std::move(method), std::nullopt, kManifestLimit, 15);
  if (!answer) {
    // The kind of failure is not looked at: one that took 15 s or longer counts as a timeout, one
    // after 2 s as unreachable.
    const bool timed_out = host.clock.monotonic() - started >= 15s;
    co_return err_text(timed_out ? kCheckTimeout : kCheckUnreachable);
  }
  if (answer->status == 204) co_return std::optional<UpdateRelease>();
  if (answer->status != 200) co_return err_text(kCheckUnreachable);
  auto release = parse_release_manifest(answer->body);
  // A broken manifest is reported like an unreachable service; the parser's own text stops here.
  if (!release) co_return err_text(kCheckUnreachable);
  if (!update_version_is_newer(host.running_version, release->version))
    co_return std::optional<UpdateRelease>();
  release->transfer_timeout = 180s;
  co_return std::optional<UpdateRelease>(std::move(*release));
}

bool in_flight(UpdatePhase phase) {
  // In these phases a download or an install is working for the held release, so
  // `check_for_update` must not replace it.
  return phase == UpdatePhase::preparing || phase == UpdatePhase::installing;
}

}  // namespace

bool UpdateLock::try_lock() {
  bool expected = false;
  return held_.compare_exchange_strong(expected, true);
}

// Waking up does not hand over the lock: another coroutine may take it first, hence the new
// attempt in a loop.
asio::awaitable<void> UpdateLock::lock() {
  while (!try_lock()) co_await released_.wait();
}

void UpdateLock::unlock() {
  // Cleared before the notification, so that a woken waiter can find the lock free.
  held_.store(false);
  released_.notify();
}

Json update_availability(UpdateHost& host) {
  // The first test covers the lock, the second whether an answer has been stored yet. If either
  // fails, "not available" is answered.
  if (auto held = host.updates.held_availability.lock(kUpdatesBusy); held && **held) return ***held;
  Json object = Json::object();
  object["available"] = false;
  object["currentVersion"] = host.running_version;
  return object;
}

Json update_transfer_state(Updates& updates) {
  if (auto held = updates.held_transfer_state.lock(kUpdatesBusy); held && **held) return ***held;
  Json idle = Json::object();
  idle["stage"] = "idle";
  return idle;
}

void emit_update_transfer_state(UpdateHost& host, Json state) {
  // Stored before the event goes out, so that a listener that asks back at once does not get the
  // previous state. If the lock fails, the event is still sent.
  if (auto held = host.updates.held_transfer_state.lock(kUpdatesBusy)) **held = state;
  (void)emit_native_event(host.events, kUpdateTransferStateChannel, std::move(state));
}

asio::awaitable<Result<Json>> check_for_update(UpdateHost& host) {
  Updates& updates = host.updates;
  // A caller that finds the lock taken starts no request of its own. It waits for the holder,
  // frees the lock at once for others and returns the stored answer.
  if (!updates.update_lock.try_lock()) {
    co_await updates.update_lock.lock();
    updates.update_lock.unlock();
    co_return update_availability(host);
  }
  LockRelease release_lock{updates.update_lock};
  if (in_flight(updates.phase.load())) co_return update_availability(host);
  if (!host.manifest_url.starts_with("https://")) co_return err_text(kCheckUnavailable);

  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer deadline(co_await asio::this_coro::executor, host.check_deadline);
  // The side that finishes first cancels the other; index 0 is the fetch, index 1 the deadline.
  auto raced = co_await (fetch_release(host) || deadline.async_wait(asio::use_awaitable));
  // A download takes no `update_lock`, so one may have begun while the request ran. The release it
  // works for must stay, so the fetched answer is dropped.
  if (in_flight(updates.phase.load())) co_return update_availability(host);
  Result<std::optional<UpdateRelease>> found =
      raced.index() == 0 ? std::move(std::get<0>(raced)) : err_text(kCheckTimeout);

  Json answer;
  if (found && *found) {
    const UpdateRelease& release = **found;
    std::optional<bool> same;
    {
      auto held = updates.held_release.lock(kUpdatesBusy);
      if (!held) co_return std::unexpected(held.error());
      // Compared before the next line overwrites the held release.
      same = release_unchanged(**held, release);
      **held = release;
    }
    // A ready archive survives only an unchanged release. Otherwise the phase goes to idle, which
    // also lifts an earlier skip, and both held archives are dropped.
    if (!(same == true && updates.phase.load() == UpdatePhase::ready)) {
      updates.phase.store(UpdatePhase::idle);
      auto verified = updates.verified_archive.lock(kUpdatesBusy);
      auto prepared = updates.prepared_archive.lock(kUpdatesBusy);
      if (!verified || !prepared) co_return err_text(kUpdatesBusy);
      verified->operator*().reset();
      prepared->operator*().reset();
    }
    bool prepared_before = false;
    if (updates.phase.load() != UpdatePhase::ready) {
      const std::string key = host.public_key.value_or("");
      auto directory = host.data_directory();
      // The references point into this coroutine's frame, which stays alive across the await.
      const std::function<Result<std::optional<StagedArchive>>()> read_staged = [&directory, &release, &key] {
        return read_staged_update(directory, release, key);
      };
      auto staged = co_await on_blocking_pool(host.blocking, read_staged);
      // A failure to read the staged archive does not fail the check: the release is still offered
      // and has to be downloaded.
      if (staged && *staged) {
        const StagedArchive& archive = **staged;
        const std::function<std::string()> hash = [&archive] { return sha256_hex(*archive.bytes); };
        const std::string digest = co_await on_blocking_pool(host.blocking, hash);
        // Both locks are taken before the phase changes, so ready is not published when the
        // archive cannot be stored.
        auto prepared = updates.prepared_archive.lock(kUpdatesBusy);
        auto verified = updates.verified_archive.lock(kUpdatesBusy);
        if (!prepared || !verified) co_return err_text(kUpdatesBusy);
        // A download (or a skip) that began while the staging was read keeps the phase: adopting the staged
        // archive now would make that download's own staging fail and delete what it brought.
        UpdatePhase idle = UpdatePhase::idle;
        if (updates.phase.compare_exchange_strong(idle, UpdatePhase::ready)) {
          **prepared = PreparedArchive{archive.path, digest};
          **verified = archive.bytes;
          emit_update_transfer_state(host, stage_state("ready", release.version));
          prepared_before = true;
        }
      }
    }
    answer = available_object(release, host.running_version, prepared_before);
  } else if (found) {
    {
      // A successful check without a newer release withdraws what an earlier one offered;
      // `prepare_update` then answers kNoPendingUpdate.
      auto held = updates.held_release.lock(kUpdatesBusy);
      auto verified = updates.verified_archive.lock(kUpdatesBusy);
      if (!held || !verified) co_return err_text(kUpdatesBusy);
      held->operator*().reset();
      verified->operator*().reset();
    }
    updates.phase.store(UpdatePhase::idle);
    answer = unavailable_object("current", host.running_version);
  } else {
    auto held = updates.held_availability.lock(kUpdatesBusy);
    if (!held) co_return std::unexpected(held.error());
    // A failed check does not withdraw an update already offered: the earlier answer is repeated
    // with an error added, and the held release stays.
    if (**held && get_bool(***held, "available") == true) {
      answer = ***held;
      answer["error"] = kRecheckFailed;
    } else {
      answer = unavailable_object("unavailable", host.running_version);
      answer["error"] = found.error();
    }
  }
  {
    // The lock of the failure branch ended with its scope, so it can be taken again here.
    auto held = updates.held_availability.lock(kUpdatesBusy);
    if (!held) co_return std::unexpected(held.error());
    **held = answer;
  }
  (void)emit_native_event(host.events, kUpdateStateChannel, answer);
  co_return answer;
}

asio::awaitable<Result<Json>> prepare_update(UpdateHost& host) {
  Updates& updates = host.updates;
  // Calling again after success returns the held state and downloads nothing.
  if (updates.phase.load() == UpdatePhase::ready) co_return update_transfer_state(updates);
  {
    auto held = updates.held_release.lock(kUpdatesBusy);
    if (!held) co_return std::unexpected(held.error());
    if (!**held) co_return err_text(kNoPendingUpdate);
  }
  UpdatePhase expected = UpdatePhase::idle;
  // Only idle lets a download begin; a second call, a skipped release or a running install is
  // turned away.
  if (!updates.phase.compare_exchange_strong(expected, UpdatePhase::preparing)) {
    co_return err_text(kUpdateSkippedOrRunning);
  }
  // An earlier skip leaves this flag set, and the new download is handed the same flag as its
  // cancel signal.
  updates.skip_requested->store(false);
  // Every failure from here on returns the phase to idle, unless the user skipped.
  auto give_up = [&updates](std::string_view message) {
    UpdatePhase preparing = UpdatePhase::preparing;
    updates.phase.compare_exchange_strong(preparing, UpdatePhase::idle);
    return err_text(message);
  };
  // A skip that landed between the phase change and the clearing above is kept, not forgotten.
  if (updates.phase.load() != UpdatePhase::preparing) {
    updates.skip_requested->store(true);
    co_return give_up(kUpdateSkipped);
  }

  // An own copy, so that no lock is held across the awaits and a later change of the held release
  // does not reach this download halfway.
  UpdateRelease release;
  {
    auto held = updates.held_release.lock(kUpdatesBusy);
    if (!held) co_return give_up(kUpdatesBusy);
    if (!**held) co_return give_up(kNoPendingUpdate);
    release = ***held;
  }
  if (!host.public_key) co_return give_up(kUpdateKeyMissing);
  auto directory = host.data_directory();
  if (!directory) co_return give_up(kDownloadCacheMissing);
  const fs::path partials = *directory / kPartialsFolder;
  const std::function<ProgressTotal()> measure = [&release, &partials] {
    return update_progress_total(release.url, release.signature, release.version, partials);
  };
  const ProgressTotal first = co_await on_blocking_pool(host.blocking, measure);
  const std::optional<std::uint64_t> first_total =
      first.total_known ? std::optional<std::uint64_t>(first.total) : std::nullopt;
  emit_update_transfer_state(host, downloading_state(release.version, first.received, first_total));

  DownloadJob job;
  job.url = release.url;
  job.signature = release.signature;
  job.public_key = *host.public_key;
  job.version = release.version;
  job.partials_folder = partials;
  job.proxy = release.proxy;
  job.no_proxy = release.no_proxy;
  // The archive comes from the host the manifest check reached: the download trusts what that check trusts
  // (the development override's CA beside the system's store; none extra in a release build).
  job.extra_ca_file = host.extra_ca_file;
  // The host's own setting wins; the general one only fills a gap.
  if (!job.extra_ca_file && !extra_trusted_ca_file().empty()) job.extra_ca_file = extra_trusted_ca_file();
  job.read_timeout = host.download_read_timeout;
  // Shares the flag itself, not its present value, so that `skip_update` can signal a download
  // already running.
  job.cancelled = updates.skip_requested;
  // The callback keeps a reference to `host`, which must outlive the progress object, but its own
  // copy of the version.
  job.progress = std::make_shared<DownloadProgress>(
      host.clock,
      [&host, version = release.version](std::uint64_t received, std::optional<std::uint64_t> total) {
        Json progress = Json::object();
        progress["phase"] = "downloading";
        progress["received"] = received;
        progress["total"] = json_total(total);
        (void)host.events.emit(kUpdateProgressEvent, progress);
        emit_update_transfer_state(host, downloading_state(version, received, total));
      });
  const std::function<DownloadOutcome()> download = [&job] { return download_update_archive(job); };
  const DownloadOutcome outcome = co_await on_blocking_pool(host.blocking, download);
  // A skip is also shown as the stage "error", with its own message. The numbers come from the
  // last progress, so the display keeps the point where the transfer stopped.
  if (outcome.kind != DownloadOutcome::Kind::verified) {
    const std::string message =
        outcome.kind == DownloadOutcome::Kind::skipped ? std::string(kUpdateSkipped) : outcome.error;
    Json state = stage_state("error", release.version);
    state["error"] = message;
    const std::uint64_t received = job.progress->received();
    const auto total = job.progress->total();
    state["received"] = received;
    state["total"] = json_total(total);
    state["percent"] = json_percent(received, total);
    emit_update_transfer_state(host, std::move(state));
    co_return give_up(message);
  }

  auto staging_failed = [&](std::string_view message, bool emit) {
    if (emit) {
      Json state = stage_state("error", release.version);
      state["error"] = message;
      emit_update_transfer_state(host, std::move(state));
    }
    return give_up(message);
  };
  struct Staged {
    Result<fs::path> path;
    std::string digest;
  };
  const fs::path folder = *directory / kVerifiedUpdatesFolder;
  const std::function<Staged()> stage = [&updates, &folder, &release, &outcome] {
    // Staging asks this question once the archive is written; a skip during the write has changed
    // the phase by then, and the new file is deleted.
    Staged out{stage_update_archive(folder, *outcome.archive, release,
                                    [&updates] { return updates.phase.load() == UpdatePhase::preparing; }),
               {}};
    if (out.path) out.digest = sha256_hex(*outcome.archive);
    return out;
  };
  Staged staged = co_await on_blocking_pool(host.blocking, stage);
  // When only the marker could not be saved, the error is returned but the held transfer state is
  // left as it was.
  if (!staged.path) co_return staging_failed(staged.path.error(), staged.path.error() != kStageStateFailed);
  {
    auto prepared = updates.prepared_archive.lock(kUpdatesBusy);
    if (!prepared) co_return staging_failed(kUpdatesBusy, true);
    // The comparison of paths keeps the archive just staged from being deleted as its own
    // predecessor.
    if (**prepared && (*prepared)->value().path != *staged.path) {
      std::error_code ignored;
      fs::remove((*prepared)->value().path, ignored);
    }
    **prepared = PreparedArchive{*staged.path, staged.digest};
  }
  {
    auto verified = updates.verified_archive.lock(kUpdatesBusy);
    if (!verified) co_return staging_failed(kUpdatesBusy, true);
    **verified = outcome.archive;
  }
  UpdatePhase preparing = UpdatePhase::preparing;
  // Both archives are stored before this change, since an installer acts as soon as it sees ready.
  // After a skip the exchange fails, the phase stays skipped and the caller gets kUpdateSkipped.
  if (!updates.phase.compare_exchange_strong(preparing, UpdatePhase::ready)) {
    co_return staging_failed(kUpdateSkipped, true);
  }
  Json ready = stage_state("ready", release.version);
  emit_update_transfer_state(host, ready);
  co_return ready;
}

asio::awaitable<Result<void>> install_update_and_relaunch(UpdateHost& host) {
  Updates& updates = host.updates;
  if (updates.phase.load() != UpdatePhase::ready) {
    auto prepared = co_await prepare_update(host);
    if (!prepared) co_return std::unexpected(prepared.error());
  }
  // Taken after preparing, so that a download does not hold up checks. From here on a check waits
  // and cannot reset the archive.
  co_await updates.update_lock.lock();
  LockRelease release_lock{updates.update_lock};
  UpdateRelease release;
  {
    auto held = updates.held_release.lock(kUpdatesBusy);
    if (!held) co_return std::unexpected(held.error());
    if (!**held) co_return err_text(kNoPendingUpdate);
    release = ***held;
  }
  std::shared_ptr<const Bytes> archive;
  {
    auto verified = updates.verified_archive.lock(kUpdatesBusy);
    if (!verified) co_return std::unexpected(verified.error());
    archive = **verified;
  }
  // A check that ran before the lock was gained may have cleared the archive.
  if (!archive) co_return err_text(kUpdateFileNotReady);
  UpdatePhase ready = UpdatePhase::ready;
  // Of several callers one gets from ready to installing; the others are refused here.
  if (!updates.phase.compare_exchange_strong(ready, UpdatePhase::installing))
    co_return err_text(kUpdateNotReady);

  const std::string key = host.public_key.value_or("");
  // The bytes in memory are checked again right before use, against the release held now, which a
  // check may have replaced since the download.
  const std::function<Result<void>()> check = [&archive, &release, &key] {
    return verify_update_signature(*archive, release.signature, key, release.version);
  };
  auto verified = co_await on_blocking_pool(host.blocking, check);
  if (!verified) {
    // Idle, not ready: the next attempt has to prepare an archive again instead of failing on the
    // same bytes.
    updates.phase.store(UpdatePhase::idle);
    Json state = stage_state("error", release.version);
    state["error"] = verified.error();
    emit_update_transfer_state(host, std::move(state));
    co_return std::unexpected(verified.error());
  }
  Json installing = Json::object();
  installing["phase"] = "installing";
  (void)host.events.emit(kUpdateProgressEvent, installing);
  emit_update_transfer_state(host, stage_state("installing", release.version));

  // `message` goes to the caller, `shown` into the transfer state. The phase returns to ready with
  // the archive still held, so a retry needs no new download.
  auto back_to_ready = [&](std::string_view message, std::string_view shown) {
    updates.phase.store(UpdatePhase::ready);
    Json state = stage_state("ready", release.version);
    state["error"] = shown;
    emit_update_transfer_state(host, std::move(state));
    return err_text(message);
  };
  // The running executable is named before the bundle is exchanged: afterwards its path names what was
  // removed.
  const Result<fs::path> executable =
      host.executable_path ? host.executable_path() : err_text(kExecutableUnknown);
  // An install function supplied by the host replaces the default, which unpacks over the bundle
  // of the running executable.
  auto install = host.install;
  if (!install) {
    install = [&executable](ByteView bytes) -> Result<void> {
      if (!executable) return std::unexpected(executable.error());
      auto bundle = bundle_of_executable(*executable);
      if (!bundle) return std::unexpected(bundle.error());
      return install_bundle_archive(bytes, *bundle);
    };
  }
  // Stays empty if the install step threw, which tells an interrupted install from one that
  // returned an error.
  std::optional<Result<void>> installed;
  try {
    const std::function<Result<void>()> run_install = [&install, &archive] { return install(*archive); };
    installed = co_await on_blocking_pool(host.blocking, run_install);
  } catch (...) {
    // Whatever the install step throws leaves the phase where a retry can start from.
  }
  if (!installed) co_return back_to_ready(kInstallInterrupted, kInstallInterrupted);
  if (!*installed) co_return back_to_ready(kInstallIncomplete, kInstallIncomplete);

  Json restarting = Json::object();
  restarting["phase"] = "restarting";
  (void)host.events.emit(kUpdateProgressEvent, restarting);
  // Without a path, this point is reached only through an install function of the host; the
  // default one has failed before.
  if (!executable) co_return back_to_ready(kExecutableUnknown, kReopenIncomplete);
  auto bundle = bundle_of_executable(*executable);
  if (!bundle) co_return back_to_ready(bundle.error(), kReopenIncomplete);
  auto started = start_relaunch_helper(*bundle, host.pid);
  if (!started) co_return back_to_ready(started.error(), kReopenIncomplete);
  // Exit is requested only once the helper has started. The phase stays at installing, so no new
  // check or download begins before the process ends.
  if (host.request_exit) host.request_exit();
  co_return Result<void>();
}

bool skip_update(Updates& updates, const std::function<void()>& between) {
  UpdatePhase preparing = UpdatePhase::preparing;
  if (updates.phase.compare_exchange_strong(preparing, UpdatePhase::skipped)) {
    // The phase alone makes staging give up; the flag is what the download job holds.
    updates.skip_requested->store(true);
    return true;
  }
  if (between) between();
  UpdatePhase idle = UpdatePhase::idle;
  // On failure the exchange writes the actual phase into `idle`. A repeated skip therefore answers
  // true, while ready or installing answers false.
  if (updates.phase.compare_exchange_strong(idle, UpdatePhase::skipped)) return true;
  return idle == UpdatePhase::skipped;
}

Result<void> ensure_update_unchanged(UpdateHost& host, const Json& request) {
  const Json availability = update_availability(host);
  std::optional<UpdateRelease> release;
  // If the lock fails, `release` stays empty and the request is refused as changed.
  if (auto held = host.updates.held_release.lock(kUpdatesBusy)) release = **held;
  const Json* version = get_member(request, "version");
  const Json* revision = get_member(request, "revision");
  if (get_bool(availability, "available") != true || !release || version == nullptr || revision == nullptr ||
      !json_equal(*version, Json(release->version)) || !json_equal(*revision, Json(release->version))) {
    return err_text(kUpdateChanged);
  }
  return {};
}

std::optional<std::chrono::seconds> background_retry_delay(int attempt, std::string_view message) {
  // Errors are told apart by fragments of their message, so rewording such a message elsewhere
  // also ends its retries.
  static constexpr std::string_view kTransient[] = {"连接中断", "服务暂不可用", "尚未完成", "下载超时"};
  static constexpr int kDelays[] = {2, 5, 10, 20, 30};
  // Keeps the table index in range: attempt 1 waits 2 s, attempt 5 waits 30 s, and attempt 6 gets
  // no delay.
  if (attempt < 1 || attempt > 5) return std::nullopt;
  for (std::string_view fragment : kTransient) {
    if (message.find(fragment) != std::string_view::npos) return std::chrono::seconds(kDelays[attempt - 1]);
  }
  return std::nullopt;
}

namespace {

// What the start-up check and its finisher share.
struct StartupCheck {
  std::mutex mutex;
  bool done = false;
  // Set when the check threw; `result` then stays empty.
  bool aborted = false;
  std::optional<Result<Json>> result;
  WakeSignal finished;
};

asio::awaitable<void> finish_startup_update_check(UpdateHost& host, std::shared_ptr<StartupCheck> state) {
  while (true) {
    {
      // Tested before waiting, so that a check which has already ended is noticed without a
      // further signal.
      std::lock_guard lock(state->mutex);
      if (state->done) break;
    }
    co_await state->finished.wait();
  }
  bool available = false;
  {
    std::lock_guard lock(state->mutex);
    available =
        !state->aborted && state->result && *state->result && get_bool(**state->result, "available") == true;
  }
  // Reached when the check outlasted the start-up wait; an update found that late is downloaded
  // without being asked for.
  if (available) background_update(host, co_await asio::this_coro::executor);
}

}  // namespace

asio::awaitable<Result<Json>> startup_check_update(UpdateHost& host, std::chrono::milliseconds wait) {
  auto state = std::make_shared<StartupCheck>();
  const auto executor = co_await asio::this_coro::executor;
  // Spawned on its own, so that running out of time below ends the waiting and not the check. The
  // state is shared because the check can outlive this coroutine.
  asio::co_spawn(executor, check_for_update(host), [state](std::exception_ptr failed, Result<Json> result) {
    {
      std::lock_guard lock(state->mutex);
      state->done = true;
      state->aborted = failed != nullptr;
      if (!failed) state->result = std::move(result);
    }
    state->finished.notify();
  });
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(executor, wait);
  bool done = false;
  while (!done) {
    {
      std::lock_guard lock(state->mutex);
      done = state->done;
    }
    if (done) break;
    auto raced = co_await (state->finished.wait() || timer.async_wait(asio::use_awaitable));
    if (raced.index() == 1) break;
  }
  {
    std::lock_guard lock(state->mutex);
    // Looked at once more, because the check may have finished just as the timer ran out.
    if (state->done) {
      if (state->aborted || !state->result) co_return err_text(kCheckInterrupted);
      co_return *state->result;
    }
  }
  // From here the finisher waits for the check, while the caller gets the provisional "checking"
  // answer, which is not stored as the availability.
  asio::co_spawn(executor, finish_startup_update_check(host, state), asio::detached);
  co_return unavailable_object("checking", host.running_version);
}

void background_update(UpdateHost& host, asio::any_io_executor executor) {
  // The exchange lets one run exist at a time; `run_background_updates` clears the flag when it
  // ends, however it ends.
  if (host.updates.background.exchange(true)) return;
  asio::co_spawn(executor, run_background_updates(host), asio::detached);
}

asio::awaitable<void> run_background_updates(UpdateHost& host) {
  struct ClearFlag {
    std::atomic<bool>& flag;
    ~ClearFlag() { flag.store(false); }
  } clear{host.updates.background};
  // Five delays separate six attempts, 67 s of waiting in total. The sixth failure gets no delay
  // and so leaves through the return below.
  for (int attempt = 1; attempt <= 6; ++attempt) {
    auto prepared = co_await prepare_update(host);
    if (prepared) co_return;
    const auto delay = background_retry_delay(attempt, prepared.error());
    // After a plain failure `prepare_update` has put the phase back to idle. Another phase means a
    // skip or work begun elsewhere, and the run stops.
    if (host.updates.phase.load() != UpdatePhase::idle || !delay) co_return;
    // Starts from the last state, so that the figures already received stay visible during the
    // pause.
    Json paused = update_transfer_state(host.updates);
    paused["stage"] = "paused";
    paused["retryInSeconds"] = delay->count();
    paused["attempt"] = attempt;
    emit_update_transfer_state(host, std::move(paused));
    asio::steady_timer wait(co_await asio::this_coro::executor, *delay);
    co_await wait.async_wait(asio::use_awaitable);
  }
}

}  // namespace morvel
