// The front end's identity, local verification and transparency channels: the members' device identities and
// which of them the user confirmed, the record of one confirmation, the proof that every online member
// answers over a local route (with its round trip), the room's logged frames and the copy of the connection
// diagnostics. Each is one operation of the channel router's table.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <string_view>

#include "bridge/router.h"
#include "morvel/json.h"
#include "morvel/result.h"

namespace morvel {

inline constexpr std::string_view kMemberIdInvalid = "成员标识无效";
inline constexpr std::string_view kFingerprintInvalid = "设备指纹无效";
inline constexpr std::string_view kMemberNotSecured = "成员尚未建立安全连接";
inline constexpr std::string_view kDeviceIdentityChanged = "设备身份已变化，请重新核对";
inline constexpr std::string_view kVerifiedDevicesInvalid = "设备核对记录无效";
inline constexpr std::string_view kVerifiedDevicesFull = "已验证设备数量达到上限";
inline constexpr std::string_view kLocalCheckAlone = "请先让另一位成员加入";
inline constexpr std::string_view kLocalCheckPublicPath = "当前包含公网路径，请先切换到本地连接后验证";
inline constexpr std::string_view kLocalCheckChanged = "本地验证已改变，请重试";
inline constexpr std::string_view kLocalCheckTimedOut = "未收到全部成员的本地回应，请检查连接";
// "verified-devices" holds at most this many fingerprints.
inline constexpr std::size_t kMaxVerifiedDevices = 512;

// How often a local verification looks for the members' answers and how long it waits for them.
struct LocalCheckTiming {
  std::chrono::milliseconds poll{50};
  std::chrono::milliseconds limit{10'000};
};

// Session operations on `call.room` (both locks held by the router).
Result<Json> room_identity(const RecordCall& call);
// Records that the user compared `fingerprint` of member `peerId`, then answers the identity view.
Result<Json> room_identity_confirm(const RecordCall& call);
Result<Json> room_transparency(const RecordCall& call);

// "room-verify-local": queues a local check for every online member and waits, holding no lock between its
// polls, until all answered. {verified, peerCount, roundTripMs, internetUnavailableVerified, at}.
boost::asio::awaitable<Result<Json>> room_verify_local(BridgeApp app, Json argument,
                                                       LocalCheckTiming timing = {});
boost::asio::awaitable<Result<Json>> room_diagnostics_copy(BridgeApp app, Json argument);

// Puts the operations above into `table` in place of their placeholders.
void connect_identity_channels(ChannelTable& table);

}  // namespace morvel
