/*
 * Checks the rules of local network discovery as plain functions: which interfaces are used, what
 * an announcement datagram must look like, when to dial a member and when to scan. No sockets are
 * opened and no real time is waited for; the timed rules take instants from a FakeClock. Table
 * tests name their rows through SCOPED_TRACE, so a failure tells which row broke. The announcement
 * tests share a fixture with two rooms, so a datagram can be valid for one and foreign to the
 * other.
 */
#include "routes/lan_discovery.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morvel/crypto.h"
#include "room_codes.h"
#include "test_support.h"

namespace morvel {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Packs the octets with the first one highest, so ip(10, 0, 0, 5) is 0x0A000005 and an address can
// be combined with a mask bit by bit.
constexpr std::uint32_t ip(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

NetworkInterfaceEntry entry(std::string name, std::optional<std::uint32_t> address,
                            std::optional<std::uint32_t> mask = std::nullopt, bool loopback = false) {
  return NetworkInterfaceEntry{std::move(name), address, mask, loopback};
}

TEST(LanInterfaces, FilterAndBroadcastTable) {
  struct Case {
    const char* name;
    NetworkInterfaceEntry entry;
    bool kept;
    std::optional<std::uint32_t> broadcast;
  };
  const std::vector<Case> cases{
      {"loopback flag", entry("eth9", ip(192, 168, 9, 1), ip(255, 255, 255, 0), true), false, {}},
      {"lo by name", entry("lo", ip(10, 1, 1, 1), ip(255, 0, 0, 0)), false, {}},
      {"utun3", entry("utun3", ip(10, 2, 2, 2), ip(255, 255, 255, 0)), false, {}},
      {"awdl0", entry("awdl0", ip(10, 3, 3, 3)), false, {}},
      {"MyVPN", entry("MyVPN", ip(10, 4, 4, 4), ip(255, 255, 255, 0)), false, {}},
      {"Tunnel in capitals", entry("eth-TUNNEL", ip(10, 4, 4, 5)), false, {}},
      {"docker0", entry("docker0", ip(172, 17, 0, 1), ip(255, 255, 0, 0)), false, {}},
      {"veth", entry("vethab12", ip(172, 18, 0, 1)), false, {}},
      {"wg0", entry("wg0", ip(10, 5, 5, 5)), false, {}},
      {"127 address", entry("eth5", ip(127, 0, 0, 2), ip(255, 0, 0, 0)), false, {}},
      {"no IPv4", entry("eth6", std::nullopt), false, {}},
      {"10.0.0.5/24", entry("en0", ip(10, 0, 0, 5), ip(255, 255, 255, 0)), true, ip(10, 0, 0, 255)},
      {"/30", entry("en1", ip(192, 168, 1, 5), ip(255, 255, 255, 252)), true, ip(192, 168, 1, 7)},
      {"/1", entry("en2", ip(20, 0, 0, 1), ip(128, 0, 0, 0)), true, ip(127, 255, 255, 255)},
      {"/31", entry("en3", ip(192, 168, 2, 4), ip(255, 255, 255, 254)), true, {}},
      {"/32", entry("en4", ip(192, 168, 3, 4), ip(255, 255, 255, 255)), true, {}},
      {"/0", entry("en5", ip(192, 168, 4, 4), 0u), true, {}},
      {"gapped mask", entry("en6", ip(192, 168, 5, 4), ip(255, 0, 255, 0)), true, {}},
      {"no mask", entry("en7", ip(192, 168, 6, 4)), true, {}},
      {"the same address again", entry("en8", ip(10, 0, 0, 5), ip(255, 255, 0, 0)), false, {}},
  };
  std::vector<NetworkInterfaceEntry> entries;
  for (const Case& c : cases) entries.push_back(c.entry);
  const std::vector<LanInterface> kept = filter_lan_interfaces(entries);
  // next walks the kept list in step with the rows and moves on after a match, so the filter must
  // preserve input order. Names are unique across the rows; otherwise a dropped row could match a
  // later row's entry.
  std::size_t next = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool found = next < kept.size() && kept[next].name == c.entry.name;
    EXPECT_EQ(found, c.kept);
    if (!found) continue;
    EXPECT_EQ(kept[next].address, *c.entry.ipv4);
    EXPECT_EQ(kept[next].broadcast, c.broadcast);
    ++next;
  }
  EXPECT_EQ(next, kept.size());
}

TEST(LanInterfaces, NothingLeftReportsNoInterface) {
  const std::vector<LanInterface> kept =
      filter_lan_interfaces({entry("lo", ip(127, 0, 0, 1), ip(255, 0, 0, 0), true),
                             entry("utun3", ip(10, 9, 9, 9)), entry("awdl0", {})});
  EXPECT_TRUE(kept.empty());
  LanDiscoveryCounters counters;
  counters.interface_count = kept.size();
  const Json status = lan_discovery_status(counters);
  EXPECT_EQ(
      compact(status),
      R"({"status":"no-interface","interfaceCount":0,"sendReadyInterfaceCount":0,"announcementsSent":0,)"
      R"("authenticatedAnnouncementsReceived":0,"pendingConnections":0})");
  counters = {2, 1, 7, 3, 4};
  EXPECT_EQ(lan_discovery_status(counters)["status"], "discovering");
  EXPECT_EQ(ipv4_text(ip(10, 0, 0, 255)), "10.0.0.255");
}

class LanAnnouncementTest : public ::testing::Test {
 protected:
  RoomInvite room_ = decode_room_code(fakes::lasting_room_code(1), std::nullopt).value();
  RoomInvite other_ = decode_room_code(fakes::lasting_room_code(2), std::nullopt).value();
  static constexpr std::string_view kOwn = "own-member-0001";
  static constexpr std::string_view kPeer = "peer-member-0002";
};

TEST_F(LanAnnouncementTest, SameInputsSameBytesAndCounted) {
  const Json a = build_lan_announcement(room_, kPeer, 50000);
  EXPECT_EQ(compact(a), compact(build_lan_announcement(room_, kPeer, 50000)));
  EXPECT_EQ(json_object_keys(a), (std::vector<std::string>{"v", "r", "p", "port", "m"}));
  auto heard = check_lan_announcement(room_, kOwn, compact(a));
  ASSERT_TRUE(heard);
  EXPECT_EQ(heard->peer, kPeer);
  EXPECT_EQ(heard->port, 50000);
}

TEST_F(LanAnnouncementTest, DatagramTable) {
  const Json good = build_lan_announcement(room_, kPeer, 50000);
  const std::string text = compact(good);
  // Adds spaces before the closing brace, so the JSON keeps its meaning and only the length
  // changes: (n - 1) + (size - n) + 1 = size. size must not be below the text's own length, or the
  // unsigned subtraction wraps.
  auto padded = [&](std::size_t size) {
    return text.substr(0, text.size() - 1) + std::string(size - text.size(), ' ') + "}";
  };
  // 70000 does not fit in 16 bits. The m field is computed again for the changed port, so the row
  // is refused for its port and not for a mismatched m.
  Json port_70000 = good;
  port_70000["port"] = 70000;
  port_70000["m"] = hmac_sha256_text(
      view(room_.room_auth_key),
      as_bytes(std::string("discover|2|") + room_.discovery_tag + "|" + std::string(kPeer) + "|70000"));
  struct Case {
    const char* name;
    std::string datagram;
    bool counted;
  };
  // Rows built through build_lan_announcement carry an m made for their own content, which leaves
  // the port, room or sender as the reason for refusal. The forged row borrows the m of port 50001
  // while still announcing 50000, and the size rows sit on both sides of the limit.
  const std::vector<Case> cases{
      {"valid", text, true},
      {"1,536 bytes", padded(1536), true},
      {"1,537 bytes", padded(1537), false},
      {"port 80", compact(build_lan_announcement(room_, kPeer, 80)), false},
      {"port 70,000", compact(port_70000), false},
      {"v 1", compact(with(good, "v", 1)), false},
      {"v 2.0", compact(with(good, "v", 2.0)), false},
      {"another tag", compact(with(good, "r", other_.discovery_tag)), false},
      {"another room", compact(build_lan_announcement(other_, kPeer, 50000)), false},
      {"forged m", compact(with(good, "m", build_lan_announcement(room_, kPeer, 50001)["m"])), false},
      {"padded m", compact(with(good, "m", good["m"].get<std::string>() + "=")), false},
      {"own id", compact(build_lan_announcement(room_, kOwn, 50000)), false},
      {"not JSON", "discover", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_lan_announcement(room_, kOwn, c.datagram).has_value(), c.counted);
  }
}

TEST(LanDialPolicy, DelayByIdOrder) {
  EXPECT_EQ(lan_dial_delay("member-aaaa", "member-bbbb"), milliseconds(0));
  EXPECT_EQ(lan_dial_delay("member-bbbb", "member-aaaa"), milliseconds(650));
  // An id that is a proper prefix of the other orders first: it dials at once, the longer one later.
  EXPECT_EQ(lan_dial_delay("member-aaaa", "member-aaaa0"), milliseconds(0));
  EXPECT_EQ(lan_dial_delay("member-aaaa0", "member-aaaa"), milliseconds(650));
  EXPECT_TRUE(member_id_before("Zed-member", "abc-member"));  // byte order, upper case first
}

TEST(LanDialPolicy, MemoryWithAFakeClock) {
  FakeClock clock;
  DialMemory memory;
  const std::string peer = "peer-member-0002";
  EXPECT_TRUE(lan_should_dial(false, 0, memory, peer, clock.monotonic()));
  // The dial is remembered at 0 s: at 3 s the member is still held back, at 5 s it may be dialed
  // again.
  memory.remember(peer, clock.monotonic());
  clock.advance(seconds(3));
  EXPECT_FALSE(lan_should_dial(false, 0, memory, peer, clock.monotonic()));
  clock.advance(seconds(2));
  EXPECT_TRUE(lan_should_dial(false, 0, memory, peer, clock.monotonic()));  // 5 s: again
  clock.advance(seconds(1));
  EXPECT_TRUE(lan_should_dial(false, 0, memory, peer, clock.monotonic()));  // 6 s
  // At 6 s the memory no longer holds the member back, so the refusals here come from the route
  // flag and from the count, where 127 passes and 128 does not.
  EXPECT_FALSE(lan_should_dial(true, 0, memory, peer, clock.monotonic()));  // reached over "lan" already
  EXPECT_FALSE(lan_should_dial(false, 128, memory, peer, clock.monotonic()));
  EXPECT_TRUE(lan_should_dial(false, 127, memory, peer, clock.monotonic()));

  clock.advance(seconds(8));  // 14 s after the dial
  // An entry outlives the 5 s pause: it is still there at 14 s and gone at 15 s.
  memory.forget_stale(clock.monotonic());
  EXPECT_EQ(memory.size(), 1u);
  clock.advance(seconds(1));
  memory.forget_stale(clock.monotonic());
  EXPECT_EQ(memory.size(), 0u);
}

TEST(LanDialPolicy, FullMemoryRefusesNewMembersOnly) {
  FakeClock clock;
  DialMemory memory;
  for (int i = 0; i < 128; ++i) memory.remember("member-" + std::to_string(1000 + i), clock.monotonic());
  // Six seconds puts the 128 entries past the 5 s pause, so the new member is refused because the
  // memory is full, while a member in it may be dialed. Remembering another one leaves the size at
  // 128.
  clock.advance(seconds(6));
  EXPECT_FALSE(memory.may_dial("member-new-0001", clock.monotonic()));
  EXPECT_TRUE(memory.may_dial("member-1000", clock.monotonic()));
  memory.remember("member-new-0001", clock.monotonic());
  EXPECT_EQ(memory.size(), 128u);
}

TEST(LanScanRule, FirstMinuteThenEveryThirtySecondsOrOnARevision) {
  FakeClock clock;
  const MonoInstant start = clock.monotonic();
  const MonoInstant never = start - seconds(60);
  // The arguments are now, the start, the last scan and the revision flag. At 59 s a scan one
  // second after the last is due; at 60 s the same gap is not, unless the flag is set. After that
  // the gap decides: 29 s is too short, 30 s is enough.
  EXPECT_TRUE(lan_scan_due(start, start, never, false));
  EXPECT_TRUE(lan_scan_due(start + seconds(59), start, start + seconds(58), false));
  EXPECT_FALSE(lan_scan_due(start + seconds(60), start, start + seconds(59), false));
  EXPECT_TRUE(lan_scan_due(start + seconds(60), start, start + seconds(59), true));
  EXPECT_FALSE(lan_scan_due(start + seconds(89), start, start + seconds(60), false));
  EXPECT_TRUE(lan_scan_due(start + seconds(90), start, start + seconds(60), false));
}

TEST(LanRoomExtra, RevisionAndAvailableRoutes) {
  // A missing, negative, floating-point or text revision reads as 0 and raises no error.
  EXPECT_EQ(discovery_revision(Json::object()), 0u);
  EXPECT_EQ(discovery_revision(Json::parse(R"({"discoveryRevision":7})")), 7u);
  EXPECT_EQ(discovery_revision(Json::parse(R"({"discoveryRevision":-1})")), 0u);
  // A revision raised in memory as a signed integer counts as well.
  EXPECT_EQ(discovery_revision(Json::object({{"discoveryRevision", 3}})), 3u);
  EXPECT_EQ(discovery_revision(Json::object({{"discoveryRevision", 3.0}})), 0u);
  EXPECT_EQ(discovery_revision(Json::parse(R"({"discoveryRevision":"7"})")), 0u);
  const Json extra =
      Json::parse(R"({"availableRoutes":{"peer-a":["internet","lan"],"peer-b":["internet"]}})");
  EXPECT_TRUE(lan_route_available(extra, "peer-a"));
  EXPECT_FALSE(lan_route_available(extra, "peer-b"));
  EXPECT_FALSE(lan_route_available(extra, "peer-c"));
}

}  // namespace
}  // namespace morvel
