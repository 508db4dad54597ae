/*
 * Works out which interfaces to announce on, what an announcement says, which received datagrams
 * count, and when to dial or scan. System entries pass through the interface filter, which adds a
 * broadcast address to those it keeps. The sender and the receive check build the authenticated
 * text with the same function, so both ends hash identical bytes. A peer that passes the check is
 * then weighed against the route snapshot, the link group size and DialMemory. Asking DialMemory
 * records nothing, so the caller has to call remember when it dials. Callers pass the time in, and
 * DialMemory has no lock of its own.
 */
#include "routes/lan_discovery.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>

#include "morvel/crypto.h"
#include "routes/local_hello.h"

namespace morvel {
namespace {

// Compared with the start of a lower-cased name, so entries have to be lower case. "utun" needs
// its own entry because "tun" does not match the start of "utun3".
constexpr std::array<std::string_view, 16> kSkippedPrefixes{
    "utun", "tun", "tap", "ppp", "ipsec", "wg", "tailscale", "zt",
    "awdl", "llw", "gif", "stf", "anpi",  "lo", "docker",    "veth"};

std::string lower(std::string_view text) {
  std::string out(text);
  // std::tolower is undefined for negative values other than EOF, so a plain char above 127 has to
  // go through unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool skipped_name(std::string_view name) {
  const std::string low = lower(name);
  for (std::string_view prefix : kSkippedPrefixes) {
    if (low.starts_with(prefix)) return true;
  }
  // Catches names that carry the word further in, such as "myvpn0", which no prefix matches.
  return low.find("vpn") != std::string::npos || low.find("tunnel") != std::string::npos;
}

}  // namespace

std::vector<NetworkInterfaceEntry> list_system_interfaces() {
  std::vector<NetworkInterfaceEntry> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  // The system lists one entry per address, so a name can repeat. Entries of other address
  // families are kept with ipv4 unset and fall out later in filter_lan_interfaces.
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    NetworkInterfaceEntry item;
    item.name = entry->ifa_name != nullptr ? entry->ifa_name : "";
    item.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
    // An interface without an address has a null ifa_addr, so the pointer is tested before the
    // family is read.
    if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET) {
      item.ipv4 = ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
      if (entry->ifa_netmask != nullptr && entry->ifa_netmask->sa_family == AF_INET) {
        item.netmask = ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr);
      }
    }
    out.push_back(std::move(item));
  }
  freeifaddrs(list);
  return out;
}

std::optional<std::uint32_t> lan_broadcast_address(std::uint32_t address,
                                                   std::optional<std::uint32_t> netmask) {
  if (!netmask) return std::nullopt;
  const std::uint32_t mask = *netmask;
  const int ones = std::countl_one(mask);
  // Only leading ones then zeros: the inverted mask plus one is a power of two.
  if (ones < 1 || ones > 30 || std::countr_zero(mask) != 32 - ones) return std::nullopt;
  return address | ~mask;
}

std::vector<LanInterface> filter_lan_interfaces(const std::vector<NetworkInterfaceEntry>& entries) {
  std::vector<LanInterface> out;
  for (const NetworkInterfaceEntry& entry : entries) {
    if (!entry.ipv4 || entry.loopback || skipped_name(entry.name)) continue;
    const std::uint32_t address = *entry.ipv4;
    if ((address >> 24) == 127) continue;
    // The first entry with an address wins, along with its name and mask. The discovery loop keys
    // its send sockets by address, so one address must not appear twice.
    if (std::any_of(out.begin(), out.end(),
                    [&](const LanInterface& kept) { return kept.address == address; })) {
      continue;
    }
    out.push_back(LanInterface{entry.name, address, lan_broadcast_address(address, entry.netmask)});
  }
  return out;
}

std::string ipv4_text(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xff) + "." +
         std::to_string((address >> 8) & 0xff) + "." + std::to_string(address & 0xff);
}

// The receiver rebuilds this text from the parsed fields, so field order and separators are part
// of the protocol. The 2 is a literal, independent of kLanAnnouncementVersion.
std::string lan_announcement_code_text(std::string_view discovery_tag, std::string_view peer,
                                       std::uint16_t port) {
  std::string text = "discover|2|";
  text += discovery_tag;
  text += '|';
  text += peer;
  text += '|';
  text += std::to_string(port);
  return text;
}

Json build_lan_announcement(const RoomInvite& invite, std::string_view own_member_id, std::uint16_t port) {
  Json announcement = Json::object();
  announcement["v"] = kLanAnnouncementVersion;
  announcement["r"] = invite.discovery_tag;
  announcement["p"] = own_member_id;
  announcement["port"] = port;
  announcement["m"] =
      hmac_sha256_text(view(invite.room_auth_key),
                       as_bytes(lan_announcement_code_text(invite.discovery_tag, own_member_id, port)));
  return announcement;
}

// The cheap tests run before the code is verified, and the size limit bounds what the parser sees.
std::optional<AnnouncedPeer> check_lan_announcement(const RoomInvite& invite, std::string_view own_member_id,
                                                    std::string_view datagram) {
  if (datagram.size() > kLanDatagramLimit) return std::nullopt;
  const std::optional<Json> value = parse_json(datagram);
  if (!value || !value->is_object()) return std::nullopt;
  const Json* peer = get_member(*value, "p");
  // The id test comes first so that get_ref runs only on a value already accepted as a member id.
  if (peer == nullptr || !is_link_member_id(*peer) || peer->get_ref<const std::string&>() == own_member_id) {
    return std::nullopt;
  }
  const Json* port_value = get_member(*value, "port");
  const std::optional<std::int64_t> port = port_value != nullptr ? safe_integer(*port_value) : std::nullopt;
  // The range has to be settled before the cast to 16 bits below, where 70000 would turn into
  // 4464.
  if (!port || *port < 1024 || *port > 65535) return std::nullopt;
  const Json* version = get_member(*value, "v");
  const std::optional<std::int64_t> v = version != nullptr ? safe_integer(*version) : std::nullopt;
  if (!v || *v != kLanAnnouncementVersion) return std::nullopt;
  const std::optional<std::string_view> tag = get_string(*value, "r");
  if (!tag || *tag != invite.discovery_tag) return std::nullopt;
  const Json* mac = get_member(*value, "m");
  const std::string& member = peer->get_ref<const std::string&>();
  const auto port16 = static_cast<std::uint16_t>(*port);
  // The text uses this room's tag with the received id and port, so changing either of those in
  // transit makes the code mismatch.
  if (mac == nullptr ||
      !verify_link_mac(view(invite.room_auth_key),
                       lan_announcement_code_text(invite.discovery_tag, member, port16), *mac)) {
    return std::nullopt;
  }
  return AnnouncedPeer{member, port16};
}

// string_view compares chars as unsigned, so both devices reach the same order even if their char
// types differ in sign.
bool member_id_before(std::string_view a, std::string_view b) { return a < b; }

// Both sides hear each other, so one has to go first: with ids "aaaa1111" and "bbbb2222" the first
// dials at once and the second 650 ms later.
std::chrono::milliseconds lan_dial_delay(std::string_view own_member_id, std::string_view peer) {
  return member_id_before(own_member_id, peer) ? std::chrono::milliseconds(0) : kLanSecondDialDelay;
}

bool DialMemory::may_dial(std::string_view peer, MonoInstant now) const {
  auto found = dials_.find(peer);
  if (found == dials_.end()) return dials_.size() < kLanDialMemoryLimit;
  return now - found->second >= kLanRedialAfter;
}

// A known member is refreshed even when the memory is full. A new one is then dropped silently,
// which agrees with may_dial refusing it.
void DialMemory::remember(std::string_view peer, MonoInstant now) {
  auto found = dials_.find(peer);
  if (found != dials_.end()) {
    found->second = now;
  } else if (dials_.size() < kLanDialMemoryLimit) {
    dials_.emplace(std::string(peer), now);
  }
}

// Entries stay for 15 s while may_dial blocks for only 5 s, so forgetting one never allows an
// earlier redial. It only frees room for other members.
void DialMemory::forget_stale(MonoInstant now) {
  std::erase_if(dials_, [&](const auto& entry) { return now - entry.second >= kLanDialMemoryKept; });
}

bool lan_should_dial(bool lan_already_available, std::size_t link_group_size, const DialMemory& memory,
                     std::string_view peer, MonoInstant now) {
  return !lan_already_available && link_group_size < kLanLinkGroupLimit && memory.may_dial(peer, now);
}

// During the first 60 s every call answers true, so the caller's tick sets the pace. After that, a
// scan exactly 30 s old is due again.
bool lan_scan_due(MonoInstant now, MonoInstant loop_started, MonoInstant last_scan, bool revision_changed) {
  using std::chrono::seconds;
  return now - loop_started < seconds(60) || revision_changed || now - last_scan >= seconds(30);
}

std::uint64_t discovery_revision(const Json& extra) {
  const Json* revision = extra.is_object() ? get_member(extra, "discoveryRevision") : nullptr;
  // Raised in memory as well as read from storage: a non-negative integer of either kind counts.
  if (revision == nullptr || !is_unsigned_integer(*revision)) return 0;
  return revision->get<std::uint64_t>();
}

// A missing or malformed level counts as no LAN route, which leaves the member open to dialing.
bool lan_route_available(const Json& extra, std::string_view member_id) {
  const Json* routes = extra.is_object() ? get_member(extra, "availableRoutes") : nullptr;
  if (routes == nullptr || !routes->is_object()) return false;
  const Json* list = get_member(*routes, member_id);
  if (list == nullptr || !list->is_array()) return false;
  return std::any_of(list->begin(), list->end(), [](const Json& route) { return route == Json("lan"); });
}

Json lan_discovery_status(const LanDiscoveryCounters& counters) {
  Json status = Json::object();
  // Depends on the interface count alone, so "discovering" can appear while no send socket is
  // ready. sendReadyInterfaceCount shows that difference.
  status["status"] = counters.interface_count == 0 ? kLanStatusNoInterface : kLanStatusDiscovering;
  status["interfaceCount"] = counters.interface_count;
  status["sendReadyInterfaceCount"] = counters.send_ready_interface_count;
  status["announcementsSent"] = counters.announcements_sent;
  status["authenticatedAnnouncementsReceived"] = counters.authenticated_announcements_received;
  status["pendingConnections"] = counters.pending_connections;
  return status;
}

}  // namespace morvel
