// The front end's update channels: the release check, the availability and transfer state held now, the
// download and the installation of a release the front end names, and showing the verified archive in the
// file manager after its digest was checked again. No lock of the bridge, no records and no policy gate, so
// an update can be found and installed even while the service refuses everything else.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string_view>

#include "bridge/router.h"
#include "morvel/json.h"
#include "morvel/result.h"

namespace morvel {

inline constexpr std::string_view kUpdateNotVerified = "更新尚未下载并验证";
inline constexpr std::string_view kUpdateFileUnavailable = "更新文件已不可用";
inline constexpr std::string_view kUpdateFileChanged = "更新文件已变化，请重新下载";
inline constexpr std::string_view kUpdateFileNotShown = "无法在访达中显示更新文件";
// The largest archive shown to the user (128 MiB); a larger file is refused unread.
inline constexpr std::uint64_t kMaxShownArchiveBytes = 134'217'728;

boost::asio::awaitable<Result<Json>> update_check(BridgeApp app, Json argument);
boost::asio::awaitable<Result<Json>> update_download(BridgeApp app, Json argument);
boost::asio::awaitable<Result<Json>> update_install(BridgeApp app, Json argument);
// Shows the verified archive when its digest still matches the recorded one: true / false as the file manager
// answered.
boost::asio::awaitable<Result<Json>> update_open_file(BridgeApp app, Json argument);

// Puts the six channels into `table` in place of their placeholders.
void connect_update_channels(ChannelTable& table);

}  // namespace morvel
