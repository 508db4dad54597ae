// The front end's room-card channels: a card picture made from an invitation in one of the card styles, the
// invitation read back out of a picture or the clipboard, and a card copied or saved only when its picture
// carries the invitation it is shown with. The services helper draws and reads the pictures; the style art
// comes from `get_card_art`, which until the online styles exist serves the built-in style for every style
// of the built-in catalogue.
#pragma once
#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/router.h"
#include "morvel/json.h"
#include "morvel/result.h"

namespace morvel {

inline constexpr std::string_view kCardCodecUnsupported = "房卡编码版本暂不支持，请更新Ro Kalmet";
inline constexpr std::string_view kInvitationContentInvalid = "邀请内容无效";
inline constexpr std::string_view kCardContentInvalid = "房卡内容无效";
inline constexpr std::string_view kCardInvitationMismatch = "房卡图片与邀请信息不一致";
inline constexpr std::string_view kCardStyleUnsupported = "此房卡样式暂不支持";
inline constexpr std::string_view kBuiltinCardUnreadable = "内置房卡无法读取";
// The embedded front-end file of the built-in style's art.
inline constexpr std::string_view kBuiltinCardArtPath = "assets/room-cards/figma-01.png";

// One card style as the front end sees it.
struct Card {
  std::string style_id;
  std::string name;
  std::uint32_t version = 0;
  std::string sha256;  // lower-case hex of the art file
  std::uint64_t bytes = 0;
};
// {styleId, name, version, sha256, bytes}, in this order.
Json write_card_json(const Card& card);

// The style ids and names of the built-in catalogue, the built-in style first.
struct BuiltinStyle {
  std::string_view style_id;
  std::string_view name;
};
inline constexpr std::uint32_t kBuiltinCardVersion = 3;
inline constexpr std::array<BuiltinStyle, 12> kBuiltinStyles{{{"figma-01", "赤日山海"},
                                                              {"figma-02", "蓝海浪涌"},
                                                              {"figma-03", "金叶流光"},
                                                              {"figma-04", "墨金游龙"},
                                                              {"figma-05", "云山初日"},
                                                              {"figma-06", "碧海鎏金"},
                                                              {"figma-07", "竹影清风"},
                                                              {"figma-08", "爱琴暮色"},
                                                              {"figma-09", "石巷暖光"},
                                                              {"figma-10", "古城晨光"},
                                                              {"figma-11", "云顶山寺"},
                                                              {"figma-12", "朱檐花影"}}};

// A style's art with the card actually served (written by write_card_json).
struct CardArt {
  std::string bytes;
  Json card;
};

// The bytes of the built-in art, or nothing when it cannot be read.
using BuiltinArtReader = std::function<std::optional<std::string>()>;
// The built-in style's art for any style of the built-in catalogue, with the built-in card (its `bytes` and
// `sha256` those of the art). Errors: "此房卡样式暂不支持" (no style, or one the catalogue does not list),
// "内置房卡无法读取".
Result<CardArt> builtin_card_art(const std::optional<std::string>& style, const BuiltinArtReader& read);
// The art of `style` for the program: the built-in art embedded with the front end.
boost::asio::awaitable<Result<CardArt>> get_card_art(BridgeApp app, std::optional<std::string> style);

// Lock-free operations; each passes the version gate first. The handle is copied into the request.
boost::asio::awaitable<Result<Json>> room_card_create(BridgeApp app, Json argument);
boost::asio::awaitable<Result<Json>> room_card_decode(BridgeApp app, Json argument);
boost::asio::awaitable<Result<Json>> room_card_copy(BridgeApp app, Json argument);
boost::asio::awaitable<Result<Json>> room_card_save(BridgeApp app, Json argument);

// Puts the operations above into `table` in place of their placeholders.
void connect_room_card_channels(ChannelTable& table);

}  // namespace morvel
