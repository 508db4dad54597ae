// Local discovery: each room in mode "lan" or "auto" announces its link port with room-keyed UDP datagrams on
// every suitable IPv4 interface, listens for the announcements of its other members and dials them. This
// header holds the rules (interface filter and broadcast address, the announcement and its receive checks,
// the dial policy and memory, when to scan, the status object), pure and testable with a fake clock, and the
// discovery task the room's transport task starts. Any thread may call the rules.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvel/clock.h"
#include "morvel/invite.h"
#include "morvel/json.h"

namespace morvel {

inline constexpr std::string_view kLanMulticastGroup = "239.255.76.73";
inline constexpr std::uint16_t kLanDiscoveryPort = 47673;
inline constexpr int kLanListenBacklog = 128;
inline constexpr std::size_t kLanDatagramLimit = 1536;
inline constexpr std::size_t kLanReceiveBuffer = 2048;
inline constexpr std::chrono::milliseconds kLanDiscoveryTick{1400};
inline constexpr int kLanAnnouncementVersion = 2;
inline constexpr std::size_t kLanLinkGroupLimit = 128;
inline constexpr std::size_t kLanDialMemoryLimit = 128;
inline constexpr std::chrono::milliseconds kLanRedialAfter{5000};
inline constexpr std::chrono::milliseconds kLanDialMemoryKept{15000};
inline constexpr std::chrono::milliseconds kLanSecondDialDelay{650};

inline constexpr std::string_view kLanListenerUnavailable = "无法开启本地连接";
inline constexpr std::string_view kLanPortInvalid = "本地端口无效";
inline constexpr std::string_view kLanDiscoveryUnavailable = "无法开启本地发现";
inline constexpr std::string_view kLanDiscoveryPortUnavailable = "本地发现端口不可用";
inline constexpr std::string_view kLanDiscoveryNotRegistered = "本地发现不可用";
inline constexpr std::string_view kRouteSuspended = "通信暂停";

inline constexpr std::string_view kLanStatusNoInterface = "no-interface";
inline constexpr std::string_view kLanStatusDiscovering = "discovering";

// ---- interfaces ----

// One entry of the system's interface list. Addresses are IPv4 in host byte order.
struct NetworkInterfaceEntry {
  std::string name;
  std::optional<std::uint32_t> ipv4;
  std::optional<std::uint32_t> netmask;
  bool loopback = false;
};

// An interface that discovery announces on.
struct LanInterface {
  std::string name;
  std::uint32_t address = 0;
  std::optional<std::uint32_t> broadcast;
};

// The system's interfaces (getifaddrs), in its order; empty when the listing fails.
using InterfaceEnumerator = std::function<std::vector<NetworkInterfaceEntry>()>;
std::vector<NetworkInterfaceEntry> list_system_interfaces();

// The broadcast address of a network of 1 to 30 leading one bits followed only by zero bits; none for no
// mask, /0, /31, /32 or a mask with a gap.
std::optional<std::uint32_t> lan_broadcast_address(std::uint32_t address,
                                                   std::optional<std::uint32_t> netmask);

// The entries discovery uses, in order: IPv4, not loopback, not a tunnel, VPN, container or peer-to-peer
// interface by name (lower case), not 127.x, one entry per address.
std::vector<LanInterface> filter_lan_interfaces(const std::vector<NetworkInterfaceEntry>& entries);

// Dotted text of a host-order IPv4 address.
std::string ipv4_text(std::uint32_t address);

// ---- announcements ----

// "discover|2|" + tag + "|" + peer + "|" + port in decimal.
std::string lan_announcement_code_text(std::string_view discovery_tag, std::string_view peer,
                                       std::uint16_t port);

// The announcement {v, r, p, port, m}; its compact text is the datagram. The same inputs give the same bytes.
Json build_lan_announcement(const RoomInvite& invite, std::string_view own_member_id, std::uint16_t port);

// A member heard announcing its link port.
struct AnnouncedPeer {
  std::string peer;
  std::uint16_t port = 0;
};

// The announcing member when the datagram is counted: at most 1,536 bytes of JSON whose `p` is 8..64
// identifier bytes other than the own id, `port` an integer 1024..65535, `v` the integer 2, `r` the room's
// tag and `m` its code. Anything else (this device's own announcements too) is nullopt.
std::optional<AnnouncedPeer> check_lan_announcement(const RoomInvite& invite, std::string_view own_member_id,
                                                    std::string_view datagram);

// ---- dialing ----

// True when `a` orders before `b` as byte strings (a proper prefix is smaller).
bool member_id_before(std::string_view a, std::string_view b);

// 0 when this device's id orders before the peer's (it dials at once), else 650 ms.
std::chrono::milliseconds lan_dial_delay(std::string_view own_member_id, std::string_view peer);

// The last dial toward each member, at most 128 members. Owned by one discovery loop.
class DialMemory {
 public:
  // False when `peer` was dialed less than 5 s ago, or when the memory is full and does not hold `peer`.
  bool may_dial(std::string_view peer, MonoInstant now) const;
  void remember(std::string_view peer, MonoInstant now);
  // Forgets every member whose last dial is 15 s old or more.
  void forget_stale(MonoInstant now);
  void clear() { dials_.clear(); }
  std::size_t size() const { return dials_.size(); }

 private:
  std::map<std::string, MonoInstant, std::less<>> dials_;
};

// Whether a counted announcement leads to a dial: not when the room's route snapshot already lists "lan"
// for the member, not when the link group holds 128 tasks, not when the dial memory refuses.
bool lan_should_dial(bool lan_already_available, std::size_t link_group_size, const DialMemory& memory,
                     std::string_view peer, MonoInstant now);

// ---- scanning and status ----

// A scan is due during the first minute of a loop, when the room's discovery revision changed, or 30 s after
// the last scan.
bool lan_scan_due(MonoInstant now, MonoInstant loop_started, MonoInstant last_scan, bool revision_changed);

// The room's `discoveryRevision` (an unsigned integer; anything else counts as 0).
std::uint64_t discovery_revision(const Json& extra);
// True when the room's `availableRoutes` lists "lan" for the member.
bool lan_route_available(const Json& extra, std::string_view member_id);

// The status object of the route "lan", keys in order.
struct LanDiscoveryCounters {
  std::size_t interface_count = 0;
  std::size_t send_ready_interface_count = 0;
  std::uint64_t announcements_sent = 0;
  std::uint64_t authenticated_announcements_received = 0;
  std::size_t pending_connections = 0;
};
Json lan_discovery_status(const LanDiscoveryCounters& counters);

}  // namespace morvel
