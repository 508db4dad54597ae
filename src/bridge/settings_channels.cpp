/*
 * Answers the front end's settings and system requests from the vault, the shell, the native
 * helper or fixed values, and registers the operations in connect_settings_channels. Short answers
 * are wrapped by `synchronous`; requests that must wait are coroutines with their own copy of the
 * handle. Changing the key protection and importing older records run through run_blocking_job,
 * with secrets moved into the job. Where a lock-free operation locks the shared records here, it
 * lets go before its next co_await.
 */
#include "bridge/settings_channels.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <string>
#include <utility>

#include "bridge/app_views.h"
#include "bridge/blocking_job.h"
#include "channel/transport_registry.h"
#include "common/events.h"
#include "common/signals.h"
#include "control/policy.h"
#include "morvel/encoding.h"
#include "morvel/record_store.h"
#include "morvel/secret.h"
#include "records/importer.h"
#include "records/protection.h"
#include "records/records_open.h"
#include "system/recovery.h"
#include "system/services.h"

namespace morvel {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
constexpr std::string_view kLegacyPasswordCommand = "legacy-password";
constexpr std::string_view kNotificationAuthorizeCommand = "notification-authorize";
constexpr std::string_view kNotificationTestCommand = "notification-test";
constexpr std::string_view kIdleCommand = "idle";
constexpr std::string_view kEmojiPanelCommand = "emoji-panel";

// The coroutine copies the handle and keeps the payload, but holds only a view of the command, so
// that text must live until the body runs; the constants above do.
awaitable<Result<Json>> native(BridgeApp app, std::string_view command, Json payload) {
  co_return co_await app.services.native_request(std::string(command), std::move(payload));
}

// The shared records, locked only long enough to copy the record key of the open store.
Result<SecretBytes> copy_record_key(const BridgeApp& app) {
  Result<SharedRecords> shared = records_unavailable_error(app.records);
  if (!shared) return std::unexpected(shared.error());
  // The guard lasts to the end of the function, so the copy is complete before the lock is let go,
  // and callers use the key without holding the records.
  auto records = (*shared)->lock(kRecordsBusy);
  if (!records) return std::unexpected(records_busy_error());
  return record_key_copy((*records)->store);
}

// The older records' keychain secret from the helper's answer: standard base64 text with padding.
awaitable<Result<SecretBytes>> legacy_password(BridgeApp app) {
  Result<Json> answer = co_await native(app, kLegacyPasswordCommand, Json::object());
  if (!answer) co_return std::unexpected(answer.error());
  std::optional<SecretBytes> secret;
  if (answer->is_string()) secret = decode_base64_canonical_secret(answer->get_ref<const std::string&>());
  // Wiped before the answer is judged, so the helper's text is cleared on refusal as well as on
  // success. An answer that is not a string or not canonical base64 leaves `secret` empty.
  wipe_json(*answer);
  if (!secret) co_return err_text(kLegacyPasswordReplyInvalid);
  co_return std::move(*secret);
}

Json completed(bool done) {
  Json out = Json::object();
  out["completed"] = done;
  return out;
}

// Turns a computed value into an awaitable; taking it by value puts it in the coroutine frame
// instead of referring to a temporary.
awaitable<Result<Json>> answer(Result<Json> value) { co_return value; }

// A lock-free operation over a synchronous function of the application.
LockFreeOperation synchronous(std::function<Result<Json>(const BridgeApp&, const Json&)> operation) {
  // The operation runs to its end when this lambda is called, before the awaitable is awaited. The
  // handle and argument are thus used only while alive, and only the result enters the coroutine.
  return [operation = std::move(operation)](const BridgeApp& app, Json argument) {
    return answer(operation(app, argument));
  };
}

awaitable<Result<Json>> sound_test(BridgeApp app, Json) { co_return co_await app.shell.play_message_sound(); }

awaitable<Result<Json>> notification_status(BridgeApp app, Json) {
  co_return co_await app.shell.notification_status();
}

awaitable<Result<Json>> desktop_notification_test(BridgeApp app, Json) {
  if (auto usable = ensure_software_usable(); !usable) co_return std::unexpected(usable.error());
  co_return co_await native(app, kNotificationTestCommand, Json::object());
}

awaitable<Result<Json>> system_idle_time(BridgeApp app, Json) {
  co_return co_await native(app, kIdleCommand, Json());
}

awaitable<Result<Json>> emoji_panel(BridgeApp app, Json) {
  co_return co_await native(app, kEmojiPanelCommand, Json());
}

}  // namespace

// Only the path is formed here, with no check that the folder exists: /home/a/.local/share/x as
// the own directory gives /home/a/.local/share/Tovrakeli.
Result<std::filesystem::path> legacy_data_folder() {
  Result<std::filesystem::path> own = application_data_directory();
  if (!own) return err_text(kLegacyFolderNotFound);
  return own->parent_path() / kLegacyFolderName;
}

awaitable<Result<Json>> protection_state(BridgeApp app, Json) {
  Result<std::filesystem::path> dir = app.data_directory();
  if (!dir) co_return err_text(kProtectionSettingsNotFound);
  co_return to_json(protection_status(*dir));
}

// Checks the mode, boots the session and copies the record key before the new mode is saved. A
// failed step ends the request, so set_protection_mode runs only with a known mode and a key in
// hand.
awaitable<Result<Json>> protection_select(BridgeApp app, Json argument) {
  if (!argument.is_string()) co_return err_text(kProtectionModeInvalid);
  const std::string mode = argument.get<std::string>();
  if (mode != kModeBasic && mode != kModeKeychain) co_return err_text(kProtectionModeInvalid);
  Result<Json> booted = co_await app.shell.boot_session();
  if (!booted) co_return std::unexpected(booted.error());
  Result<SecretBytes> key = copy_record_key(app);
  if (!key) co_return std::unexpected(key.error());
  Result<std::filesystem::path> dir = app.data_directory();
  if (!dir) co_return err_text(kProtectionSettingsNotFound);
  // The switch keeps the record key: it only moves where the key is kept.
  auto shared_key = std::make_shared<SecretBytes>(std::move(*key));
  // std::function needs a copyable callable, so the job holds the key through a shared_ptr. Copies
  // of the job share that one key and running it moves the key out, so the job is good for a
  // single run.
  std::function<Result<Json>()> job = [dir = *dir, mode, shared_key, &credentials = app.credentials]() {
    Result<ProtectionStatus> status = set_protection_mode(dir, mode, std::move(*shared_key), credentials);
    if (!status) return Result<Json>(std::unexpected(status.error()));
    return Result<Json>(to_json(*status));
  };
  // An empty optional means the job gave no result; a result inside it may still carry the error
  // of set_protection_mode, which is passed on unchanged.
  std::optional<Result<Json>> outcome = co_await run_blocking_job(app.blocking, job);
  if (!outcome) co_return err_text(kProtectionSaveInterrupted);
  co_return std::move(*outcome);
}

// The older installation's protection mode decides whether its password is asked for; the job then
// imports the records, and the rooms it reports are started before the front end hears of the
// change.
awaitable<Result<Json>> legacy_import(BridgeApp app, Json) {
  if (auto usable = ensure_software_usable(); !usable) co_return std::unexpected(usable.error());
  Result<std::filesystem::path> root = legacy_data_folder();
  if (!root) co_return std::unexpected(root.error());
  Result<bool> keychain = legacy_protection_mode(*root);
  if (!keychain) co_return std::unexpected(keychain.error());
  // Stays empty when the older records do not use the keychain. Shared for the same reason as the
  // key in protection_select.
  auto secret = std::make_shared<std::optional<SecretBytes>>();
  if (*keychain) {
    Result<SecretBytes> password = co_await legacy_password(app);
    if (!password) co_return std::unexpected(password.error());
    secret->emplace(std::move(*password));
  }
  // Checked a second time because the state may have changed during the wait for the helper's
  // password.
  if (auto usable = ensure_software_usable(); !usable) co_return std::unexpected(usable.error());
  Result<SharedRecords> shared = records_unavailable_error(app.records);
  if (!shared) co_return std::unexpected(shared.error());
  std::function<Result<Json>()> job = [root = *root, secret, records = *shared, &clock = app.clock]() {
    return import_legacy_records(root, std::move(*secret), records, clock);
  };
  std::optional<Result<Json>> outcome = co_await run_blocking_job(app.blocking, job);
  if (!outcome) co_return err_text(kLegacyImportInterrupted);
  if (!*outcome) co_return std::move(*outcome);
  // `report` refers into `outcome`, so `outcome` may be moved from only at the final co_return.
  const Json& report = **outcome;
  // A report without an `imported` array starts no rooms and still succeeds, but an entry without
  // a string `id` ends the request with an error.
  if (report.is_object() && report.contains("imported") && report["imported"].is_array()) {
    for (const Json& entry : report["imported"]) {
      const Json* id = entry.is_object() && entry.contains("id") ? &entry["id"] : nullptr;
      if (id == nullptr || !id->is_string()) co_return err_text(kImportedRoomIdInvalid);
      // Rooms started before a refusal keep running.
      if (auto started = app.shell.start_room_tasks(id->get_ref<const std::string&>()); !started) {
        co_return std::unexpected(started.error());
      }
    }
  }
  (void)emit_native_event(app.events, kSavedRoomsChangedChannel, Json());
  co_return std::move(*outcome);
}

// Waits until the round counter moves or the limit passes, then answers with the policy status of
// that moment either way, so a timeout is no error. Polling every 25 ms for 5000 ms makes about
// 200 looks at most.
awaitable<Result<Json>> safety_refresh(BridgeApp, Json, SafetyRefreshTiming timing) {
  PolicyState& state = policy_state();
  // Read before the wake: if read afterwards, a round that ended in between would already be
  // counted in `before`, and the loop would wait for another one.
  const std::uint64_t before = state.cycles.load();
  if (state.recheck_wake) state.recheck_wake->notify();
  const auto deadline = std::chrono::steady_clock::now() + timing.limit;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (state.cycles.load() == before && std::chrono::steady_clock::now() < deadline) {
    // The last wait is cut to the time left, for example to 10 ms when the deadline is 10 ms away,
    // so polling does not overrun the limit by a whole interval.
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(
        timing.poll, deadline - std::chrono::steady_clock::now()));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return safety_state_of(policy_status());
}

// Turning notifications on asks for the system permission before storing the switch, so a failed
// request leaves the setting as it was. Turning them off skips that step and clears the message
// notification once the new value is stored.
awaitable<Result<Json>> desktop_notification_set(BridgeApp app, Json argument) {
  if (!argument.is_boolean()) co_return err_text(kNotificationSettingInvalid);
  const bool enabled = argument.get<bool>();
  if (auto usable = ensure_software_usable(); !usable) co_return std::unexpected(usable.error());
  if (enabled) {
    // The system permission prompt: its answer is dropped, only a failure stops the change.
    Result<Json> authorized = co_await native(app, kNotificationAuthorizeCommand, Json::object());
    if (!authorized) co_return std::unexpected(authorized.error());
  }
  {
    // This block ends the records lock before the shell is called and before the next co_await, so
    // the shell can read the setting and other record work is not held up.
    Result<SharedRecords> shared = records_unavailable_error(app.records);
    if (!shared) co_return std::unexpected(shared.error());
    auto records = (*shared)->lock(kRecordsBusy);
    if (!records) co_return std::unexpected(records_busy_error());
    Json setting = Json::object();
    setting["enabled"] = enabled;
    if (auto put = vault_put((*records)->store, kDesktopNotificationSetting, setting); !put) {
      co_return std::unexpected(put.error());
    }
  }
  if (!enabled) app.shell.clear_message_notification(std::nullopt, std::nullopt);
  co_return co_await app.shell.notification_status();
}

// A read error is passed on, an absent item means the guide is not completed, and a stored item is
// returned as it stands, without a check of its shape.
Result<Json> onboarding_state(const RecordCall& call) {
  Result<std::optional<Json>> stored = vault_get(call.records.store, kOnboardingItem);
  if (!stored) return std::unexpected(stored.error());
  if (!stored->has_value()) return completed(false);
  return std::move(**stored);
}

Result<Json> onboarding_complete(const RecordCall& call) {
  Json done = completed(true);
  if (auto put = vault_put(call.records.store, kOnboardingItem, done); !put)
    return std::unexpected(put.error());
  return done;
}

Json privacy_state() {
  Json out = Json::object();
  out["contentProtectionFlagSet"] = false;
  out["coverage"] = "disabled";
  out["automaticCaptureDetection"] = false;
  return out;
}

Json capture_mode_state() {
  Json out = Json::object();
  out["enabled"] = false;
  return out;
}

Json wake_state() {
  Json out = Json::object();
  out["enabled"] = false;
  out["available"] = false;
  out["error"] = "";
  return out;
}

// Coroutines that take the handle by value are registered directly. Operations given to set_record
// run under the router's locks, so they must not lock the records again.
void connect_settings_channels(ChannelTable& table) {
  table.set_lock_free("protection-state", protection_state);
  table.set_lock_free("protection-select", protection_select);
  table.set_lock_free("legacy-import", legacy_import);
  table.set_record("onboarding-state", onboarding_state);
  table.set_record("onboarding-complete", onboarding_complete);
  table.set_lock_free("safety-state", synchronous([](const BridgeApp&, const Json&) -> Result<Json> {
                        return safety_state_view();
                      }));
  // The lambda lets the default SafetyRefreshTiming apply, as default arguments are lost when a
  // function is passed by name.
  table.set_lock_free("safety-refresh", [](const BridgeApp& app, Json argument) {
    return safety_refresh(app, std::move(argument));
  });
  table.set_lock_free("network-recover", synchronous([](const BridgeApp&, const Json&) -> Result<Json> {
                        reset_service_recovery();
                        wake_all_room_transports();
                        request_policy_recheck();
                        return Json(true);
                      }));
  table.set_lock_free("privacy-state", synchronous([](const BridgeApp&, const Json&) -> Result<Json> {
                        return privacy_state();
                      }));
  table.set_lock_free("capture-mode-set", synchronous([](const BridgeApp&, const Json&) -> Result<Json> {
                        return capture_mode_state();
                      }));
  table.set_lock_free("capture-screen", synchronous([](const BridgeApp&, const Json&) -> Result<Json> {
                        return err_text(kUseSystemScreenshot);
                      }));
  table.set_lock_free(
      "wake-state", synchronous([](const BridgeApp&, const Json&) -> Result<Json> { return wake_state(); }));
  table.set_lock_free("wake-set", synchronous([](const BridgeApp&, const Json& argument) -> Result<Json> {
                        // Only a boolean false is accepted, since the reminder is off already;
                        // true and arguments of other types give the error.
                        if (argument.is_boolean() && !argument.get<bool>()) return wake_state();
                        return err_text(kWakeServiceNotConfigured);
                      }));
  table.set_lock_free("sound-state", synchronous([](const BridgeApp& app, const Json&) -> Result<Json> {
                        return app.shell.sound_state();
                      }));
  table.set_lock_free("sound-set",
                      synchronous([](const BridgeApp& app, const Json& argument) -> Result<Json> {
                        if (!argument.is_boolean()) return err_text(kSoundSettingInvalid);
                        return app.shell.set_sound_enabled(argument.get<bool>());
                      }));
  table.set_lock_free("sound-test", sound_test);
  table.set_lock_free("desktop-notification-status", notification_status);
  table.set_lock_free("desktop-notification-set", desktop_notification_set);
  table.set_lock_free("desktop-notification-test", desktop_notification_test);
  table.set_lock_free("window-drag-start", synchronous([](const BridgeApp& app, const Json&) -> Result<Json> {
                        if (auto dragged = app.shell.start_window_drag(); !dragged) {
                          return std::unexpected(dragged.error());
                        }
                        return Json();
                      }));
  table.set_lock_free("get-window-active", synchronous([](const BridgeApp&, const Json&) -> Result<Json> {
                        return Json(window_active());
                      }));
  table.set_lock_free("get-system-idle-time", system_idle_time);
  table.set_lock_free("diagnostics-open", synchronous([](const BridgeApp& app, const Json&) -> Result<Json> {
                        if (auto opened = app.shell.open_diagnostics_window(); !opened) {
                          return std::unexpected(opened.error());
                        }
                        return Json(true);
                      }));
  table.set_lock_free("show-emoji-panel", emoji_panel);
  // The router checks the session of "emoji-system" before the operation runs.
  table.set_lock_free("emoji-system", emoji_panel);
}

}  // namespace morvel
