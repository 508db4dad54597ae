// The emoji panel's five channels: "emoji-search", "emoji-preview" and "emoji-image" run without router
// locks (the router checks the session before and after), "emoji-favorites" and "emoji-favorite" on the
// record path with both locks held.
#pragma once
#include "bridge/router.h"
#include "online/emoji.h"

namespace morvel {

// The emoji context of the program: the handle's emoji state and permits, its clock, the usage gate and
// http_get_json.
EmojiContext emoji_context(const BridgeApp& app);

// Connects the five channels in `table`.
void connect_emoji_channels(ChannelTable& table);

}  // namespace morvel
