// libFuzzer target: a discovery datagram (any bytes) checked against a fixed room. Invariants: an accepted
// announcement names a member other than this device with a port of 1024 or above, fits one datagram, and is
// refused by that member itself; the announcement the project writes for the same member and port is
// accepted too.
#include <cstddef>
#include <cstdint>

#include "fuzz_room.h"
#include "routes/lan_discovery.h"
#include "routes/local_hello.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvel;
  using namespace morvel::fuzz;
  const std::string_view datagram(reinterpret_cast<const char*>(data), size);
  const RoomInvite& invite = fuzz_invite();
  std::optional<AnnouncedPeer> peer = check_lan_announcement(invite, kOwnMember, datagram);
  if (!peer) return 0;
  if (peer->peer == kOwnMember || peer->port < 1024 || size > kLanDatagramLimit ||
      !is_link_member_id(Json(peer->peer)))
    __builtin_trap();
  if (check_lan_announcement(invite, peer->peer, datagram)) __builtin_trap();
  const std::string rewritten = compact(build_lan_announcement(invite, peer->peer, peer->port));
  std::optional<AnnouncedPeer> again = check_lan_announcement(invite, kOwnMember, rewritten);
  if (!again || again->peer != peer->peer || again->port != peer->port) __builtin_trap();
  return 0;
}
