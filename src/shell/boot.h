// The two start-up commands: `boot` opens the local records (on the blocking pool, at every call), brings the
// policy checkpoint up to date and starts the task pair of every stored room; `snapshot` only reports the
// rooms, whether the software may be used now and the policy status. Both answer {"rooms", "allowed",
// "policy"} in that order.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "morvel/json.h"
#include "morvel/result.h"
#include "shell/app_state.h"

namespace morvel {

inline constexpr std::string_view kAppLocked = "Ro Kalmet已锁定，请先验证身份";
inline constexpr std::string_view kBootFailed = "初始化失败";
// Written to standard error, followed by the message, when the checkpoint cannot be brought up to date.
inline constexpr std::string_view kCheckpointNotRestoredLine = "Ro Kalmet本地记录已打开，通信许可暂未恢复：";

// The command `boot`. Errors: "Ro Kalmet已锁定，请先验证身份" (kAppLocked, nothing else happens),
// "初始化失败" (kBootFailed: the opening job did not complete), the opening's message unchanged, those of
// records_unavailable_error, "记录忙", the first error of start_room_tasks (rooms started before it keep
// their pairs), and those of snapshot.
boost::asio::awaitable<Result<Json>> boot(ShellApp app);

// The command `snapshot`. While this version is not allowed: no rooms and `allowed` false, without touching
// the records. Errors: kAppLocked, those of records_unavailable_error, "记录忙".
Result<Json> snapshot(const ShellApp& app);

}  // namespace morvel
