// The message sound: the "sound" setting, the sound state the front end shows ({enabled, status}), and the
// player that plays `MorvelMessage.wav` for an incoming message or the settings' sound test. One sound plays
// at a time; message sounds are at least 2 whole seconds apart; a sound is cut off after 5 s or when the
// sound is turned off. The player is a system program run in a process group of its own, killed with its
// group whenever it is let go and always reaped.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvel/clock.h"
#include "morvel/json.h"
#include "morvel/result.h"
#include "shell/app_state.h"

namespace morvel {

inline constexpr std::string_view kSoundServiceBusy = "声音服务忙";
inline constexpr std::string_view kSoundBusyPlaying = "提示音正在播放，请稍候";
inline constexpr std::string_view kSoundFileMissing = "提示音文件缺失";
inline constexpr std::string_view kSoundCannotPlay = "提示音无法播放";
inline constexpr std::string_view kSoundPlayFailed = "提示音播放失败";
inline constexpr std::string_view kSoundTimedOut = "提示音播放超时";
inline constexpr std::string_view kSoundTurnedOff = "提示音已关闭";

// The player's statuses; "" until the first sound or setting change.
inline constexpr std::string_view kSoundPlaying = "playing";
inline constexpr std::string_view kSoundPlayed = "played";
inline constexpr std::string_view kSoundFailed = "failed";
inline constexpr std::string_view kSoundIdle = "idle";
inline constexpr std::string_view kSoundMuted = "muted";

// The vault item of the setting: {"enabled": boolean}; absent means on.
inline constexpr std::string_view kSoundItem = "sound";
inline constexpr std::string_view kSoundFileName = "MorvelMessage.wav";
// Message sounds start at least this far apart.
inline constexpr std::chrono::seconds kMessageSoundSpacing{2};

// A user setting kept in the vault as {"enabled": boolean} ("sound", "desktop-notifications"): on when the
// item is absent, otherwise exactly when `enabled` is the boolean true. Errors: the vault's. Caller holds the
// records.
Result<bool> vault_setting_on(LocalRecords& records, std::string_view item);

// The player record of `Notifications`.
struct PlayerState {
  std::string status;
  std::optional<MonoInstant> last_start;
  bool busy = false;
};

// The system's players, in the order they are tried; by absolute path, never a search of PATH.
inline const std::vector<std::filesystem::path>& sound_player_candidates() {
  static const std::vector<std::filesystem::path> players = {"/usr/bin/pw-play", "/usr/bin/paplay",
                                                             "/usr/bin/aplay"};
  return players;
}

// The player: `override_path` when it is an absolute path (development builds only pass one), otherwise the
// first candidate that exists as a regular file; none when there is none.
std::optional<std::filesystem::path> choose_sound_player(
    std::optional<std::filesystem::path> override_path, const std::vector<std::filesystem::path>& candidates);

// The program's player: in a development build MORVEL_SOUND_PLAYER may name one; a release build ignores the
// environment.
std::optional<std::filesystem::path> message_sound_player();

// The sound file: "../Resources/MorvelMessage.wav" beside the running program's directory (the bundle's
// Contents/Resources), when it is a regular file; otherwise, in a development build only, the file committed
// in the source tree; in a release build the bundle's path all the same (and the sound is "missing").
std::filesystem::path message_sound_file();

// The sound state {"enabled", "status"}: the setting, and the player's status or, while it has none, "idle"
// (on) or "muted" (off). Errors: those of records_unavailable_error, "记录忙", the vault's, "声音服务忙".
Result<Json> sound_state(const ShellApp& app);

// Stores the setting and answers the new sound state. Turning it off stops a sound that is playing (it ends
// "提示音已关闭" and the status "failed"). Errors: as sound_state.
Result<Json> set_sound_enabled(const ShellApp& app, bool on);

// Plays the sound. `test` (the settings' sound test): plays whatever the setting says unless a sound plays
// ("提示音正在播放，请稍候"), and answers the sound state after playing or the failure's message. Otherwise
// (an incoming message): plays only when the sound is on, nothing plays and no sound started within 2 whole
// seconds, and answers true or false (played or not); a message only when the software is not usable, the
// state cannot be read or the player lock is broken.
boost::asio::awaitable<Result<Json>> play_message_sound(ShellApp app, bool test);

}  // namespace morvel
