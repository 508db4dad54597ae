// The front end's settings and system channels: the protection mode of the local records and the import of an
// older installation, the first-run guide flag, the safety state and the network retry, the fixed privacy,
// capture and online-reminder answers, the message sound, desktop notifications, and the window and system
// requests that go to the shell or the native services helper. Each is one operation of the router's table.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "bridge/router.h"
#include "morvel/json.h"
#include "morvel/result.h"

namespace morvel {

inline constexpr std::string_view kProtectionSettingsNotFound = "无法找到保护设置";
inline constexpr std::string_view kProtectionSaveInterrupted = "保护设置保存中断";
inline constexpr std::string_view kLegacyFolderNotFound = "无法找到旧记录目录";
inline constexpr std::string_view kImportedRoomIdInvalid = "导入房间标识无效";
inline constexpr std::string_view kUseSystemScreenshot = "请使用系统截图快捷键";
inline constexpr std::string_view kWakeServiceNotConfigured = "联网提醒服务尚未配置";
inline constexpr std::string_view kSoundSettingInvalid = "提示音设置无效";
inline constexpr std::string_view kNotificationSettingInvalid = "通知设置无效";

// The older installation's data folder name, beside the program's own data directory.
inline constexpr std::string_view kLegacyFolderName = "Tovrakeli";
// The vault item of the desktop notification switch (the shell's notifications read it).
inline constexpr std::string_view kDesktopNotificationSetting = "desktop-notifications";

// The older installation's data folder: "Tovrakeli" in the per-user data folder that holds the program's own
// data directory ($XDG_DATA_HOME when absolute, else the home's .local/share). Errors: kLegacyFolderNotFound.
Result<std::filesystem::path> legacy_data_folder();

// How often "safety-refresh" looks at the control task's round counter and how long it waits for a round.
struct SafetyRefreshTiming {
  std::chrono::milliseconds poll{25};
  std::chrono::milliseconds limit{5'000};
};

// Lock-free operations (the router's group gives their gates).
boost::asio::awaitable<Result<Json>> protection_state(BridgeApp app, Json argument);
boost::asio::awaitable<Result<Json>> protection_select(BridgeApp app, Json argument);
boost::asio::awaitable<Result<Json>> legacy_import(BridgeApp app, Json argument);
boost::asio::awaitable<Result<Json>> safety_refresh(BridgeApp app, Json argument,
                                                    SafetyRefreshTiming timing = {});
boost::asio::awaitable<Result<Json>> desktop_notification_set(BridgeApp app, Json argument);

// Record operations (both locks held by the router).
Result<Json> onboarding_state(const RecordCall& call);
Result<Json> onboarding_complete(const RecordCall& call);

// The fixed answers that show the in-app screenshot and the online reminder as unavailable.
Json privacy_state();
Json capture_mode_state();
Json wake_state();

// Puts the operations of these channels into `table` in place of their placeholders.
void connect_settings_channels(ChannelTable& table);

}  // namespace morvel
