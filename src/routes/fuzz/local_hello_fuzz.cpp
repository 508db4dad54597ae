// libFuzzer target: a received link hello and keep-alive (any JSON text) checked against a fixed room.
// Invariants: an accepted hello names a valid member other than this device, is accepted again when that
// member is expected and refused when another is; a keep-alive offer or a keep-alive counts only for the
// member the value itself names.
#include <cstddef>
#include <cstdint>

#include "fuzz_room.h"
#include "routes/local_hello.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvel;
  using namespace morvel::fuzz;
  std::optional<Json> value = parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  const RoomInvite& invite = fuzz_invite();
  Result<std::string> remote = parse_local_hello(invite, kOwnMember, std::nullopt, *value);
  if (remote) {
    if (!is_link_member_id(Json(*remote)) || *remote == kOwnMember) __builtin_trap();
    if (!parse_local_hello(invite, kOwnMember, *remote, *value)) __builtin_trap();
    const std::string other = *remote == kPeerMember ? "third-member-03" : std::string(kPeerMember);
    if (parse_local_hello(invite, kOwnMember, other, *value)) __builtin_trap();
  }
  // The offer and the keep-alive codes cover their member: one that counts for a member counts for no other.
  for (const auto& [who, other] :
       {std::pair<std::string_view, std::string_view>{kPeerMember, "third-member-03"},
        {"third-member-03", kPeerMember}}) {
    if (check_keepalive_cap(invite, who, *value) && check_keepalive_cap(invite, other, *value))
      __builtin_trap();
    if (parse_keepalive(invite, who, *value) && parse_keepalive(invite, other, *value)) __builtin_trap();
  }
  return 0;
}
