// The channel router behind the shell command `legacy`: the table of the front end's channel names with their
// dispatch groups and operations, and `dispatch_legacy_channel`, which applies the gates that protect rooms
// and records (privacy lock, service gates, front-end session), takes `Bridge` then `LocalRecords`, runs the
// one operation the channel names and, after a session channel, wakes and publishes what it changed.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/bridge.h"
#include "morvel/json.h"
#include "morvel/result.h"

namespace morvel {

struct LocalRecords;

inline constexpr std::string_view kNotConnectedPrefix = "功能尚未接入原生实现：";
inline constexpr std::string_view kPrivacyLockedUnlock = "聊天已锁定，请先使用 Mac 登录密码解锁";
inline constexpr std::string_view kSessionEndedReenter = "会话已结束，请重新进入房间";

// Where a channel is dispatched, in the order the router tries the groups.
enum class ChannelGroup {
  before_gates,       // "room-unlock", "room-set-concealed" with `concealed` true
  emoji,              // guarded by check_bridge_session before and after the request
  sticker_import,     // guarded by check_session_id
  lock_free,          // no router lock, no session
  lock_free_session,  // no router lock, guarded by check_session_id
  record_early,       // both locks, before the service gate
  record,             // both locks, after the service gate, no session check
  session,            // both locks, the current session's room
  unknown,            // a name no arm takes: the record path's gates, then the not-connected text
};

// What a record-path operation leaves to run once both locks are released (the start of a room's tasks); its
// error is the answer unless the operation itself failed.
using AfterUnlock = std::function<Result<void>()>;

// What a record-path operation receives; both locks are held for the whole call. `room` is the current
// session's room for a session channel, empty otherwise. `after_unlock` is the operation's slot for work that
// must run with no lock held.
struct RecordCall {
  const BridgeApp& app;
  Bridge& bridge;
  LocalRecords& records;
  std::string_view room;
  const Json& argument;
  AfterUnlock* after_unlock;
};

using RecordOperation = std::function<Result<Json>(const RecordCall& call)>;
// A lock-free operation: it takes any lock it needs itself and holds none across its waits.
using LockFreeOperation =
    std::function<boost::asio::awaitable<Result<Json>>(const BridgeApp& app, Json argument)>;

struct Channel {
  std::string name;
  ChannelGroup group;
  LockFreeOperation lock_free;  // before_gates, emoji, sticker_import, lock_free, lock_free_session
  RecordOperation record;       // record_early, record, session ("room-set-concealed": its session form)
};

// The router's table: a value, so that tests dispatch through a copy with operations of their own.
class ChannelTable {
 public:
  explicit ChannelTable(std::vector<Channel> channels);
  // The channel of exactly this name (length, then bytes); none for a name no arm takes.
  const Channel* find(std::string_view name) const;
  // Replaces one channel's operation; false when the name is not in the table.
  bool set_lock_free(std::string_view name, LockFreeOperation operation);
  bool set_record(std::string_view name, RecordOperation operation);
  const std::vector<Channel>& channels() const { return channels_; }

 private:
  Channel* find_mutable(std::string_view name);
  std::vector<Channel> channels_;
};

// The program's table: the 96 channels with their groups; an operation not connected yet answers
// "功能尚未接入原生实现：" + its name at its own place, after its group's gates.
const ChannelTable& legacy_channels();

// The not-connected answer for `name`.
std::string not_connected_error(std::string_view name);

// The group that dispatches `channel` with this argument (unknown names: ChannelGroup::unknown).
ChannelGroup channel_group(const ChannelTable& table, std::string_view channel, const Json& argument);
// Whether the privacy gate refuses `channel` while the privacy lock is on.
bool privacy_gated(std::string_view channel);
// Whether the record path's service gate for `channel` is the version gate (else the usage gate).
bool version_gated(std::string_view channel);
// What one request of `channel` goes through: {"group", "privacy", "serviceGate", "afterStep"}.
Json describe_legacy_channel(const ChannelTable& table, std::string_view channel, const Json& argument);

// The body of `legacy`: the argument is a copy of `args[0]` (null when `args` is empty); answers the
// operation's value or one error text. Holds no lock across a wait. The handle is copied into the request.
boost::asio::awaitable<Result<Json>> dispatch_legacy_channel(BridgeApp app, std::string channel, Json args);
boost::asio::awaitable<Result<Json>> dispatch_legacy_channel(BridgeApp app, const ChannelTable& table,
                                                             std::string channel, Json args);

}  // namespace morvel
