// libFuzzer target: room codes and invitation links as a user pastes them or a link hands them over, and
// relay addresses: decode_room_code with and without a time, strip_invite_link, check_relay_address.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "morvel/invite.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvel;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::optional<std::uint64_t> now :
       {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(1'760'000'000'000)}) {
    Result<RoomInvite> invite = decode_room_code(text, now);
    if (invite) {
      // A code that decodes once decodes again to the same room.
      Result<RoomInvite> again = decode_room_code(text, now);
      if (!again || again->discovery_tag != invite->discovery_tag) __builtin_trap();
      wipe_room_invite(*again);
      wipe_room_invite(*invite);
    }
  }
  (void)strip_invite_link(text);
  (void)check_relay_address(text);
  return 0;
}
