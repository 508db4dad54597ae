/*
 * Wires the emoji panel into the channel table: the three lookup channels share one lock-free
 * handler, and the two favourites channels work on the record store.
 */
#include "bridge/emoji_channels.h"

#include "records/model.h"

namespace morvel {

EmojiContext emoji_context(const BridgeApp& app) {
  return program_emoji_context(app.emoji, app.emoji_fetch_permits, app.clock);
}

void connect_emoji_channels(ChannelTable& table) {
  for (std::string_view channel : {kEmojiSearchChannel, kEmojiPreviewChannel, kEmojiImageChannel}) {
    // The closure owns its channel name as a string, so a later call needs nothing from this loop.
    table.set_lock_free(channel, [channel = std::string(channel)](const BridgeApp& app, Json argument) {
      return run_emoji_request(emoji_context(app), channel, std::move(argument));
    });
  }
  table.set_record("emoji-favorites",
                   [](const RecordCall& call) { return emoji_favorites(call.records.store); });
  table.set_record("emoji-favorite",
                   [](const RecordCall& call) { return emoji_favorite(call.records.store, call.argument); });
}

}  // namespace morvel
