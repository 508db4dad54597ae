// The Avahi network of TovraNearby against a real avahi-daemon: the test makes its own network namespace with
// a veth pair, a private D-Bus system bus and its own daemon (avahi_netns.sh), then runs its inner part
// there. Where that cannot be done (not root, a tool missing, namespaces not allowed) it is skipped with the
// reason.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "helper_process.h"
#include "morvel/encoding.h"
#include "morvel/random.h"
#include "temporary_directory.h"

namespace tovra::nearby {
namespace {

using fakes::HelperProcess;
using fakes::start_command;
using morvel::Json;

constexpr const char* kInnerVariable = "TOVRA_NEARBY_NETNS_INNER";

std::optional<std::string> missing_tool() {
  for (const char* tool :
       {"/usr/bin/unshare", "/usr/sbin/ip", "/usr/sbin/avahi-daemon", "/usr/bin/dbus-daemon"}) {
    if (::access(tool, X_OK) != 0) return std::string(tool);
  }
  return std::nullopt;
}

int run_shell(const std::string& line) {
  const int status = std::system(line.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The inner part: two helpers on the namespace's daemon find each other, connect and carry bytes both ways.
void two_helpers_through_avahi() {
  std::map<std::string, std::string> environment;  // no loopback directory: the Avahi network
  HelperProcess a(environment);
  HelperProcess b(environment);
  a.command(start_command("tk-netns-a", "A"));
  b.command(start_command("tk-netns-b", "B"));
  ASSERT_TRUE(a.wait_for_event("ready"));
  ASSERT_TRUE(b.wait_for_event("ready"));
  const auto found = [](HelperProcess& helper, std::string_view member) -> std::optional<Json> {
    return helper.wait_for(
        [&](const Json& e) { return e.value("event", "") == "found" && e["txt"].value("p", "") == member; });
  };
  auto b_from_a = found(a, "B");
  ASSERT_TRUE(b_from_a);
  EXPECT_TRUE(
      morvel::json_equal((*b_from_a)["txt"], Json{{"v", "1"}, {"r", "room-tag"}, {"p", "B"}, {"m", "mac"}}));
  ASSERT_TRUE(found(b, "A"));

  a.command(Json{{"command", "connect"}, {"connectionId", "c"}, {"endpointId", (*b_from_a)["endpointId"]}});
  auto ready_a = a.wait_for_event("connection-ready");
  auto ready_b = b.wait_for_event("connection-ready");
  ASSERT_TRUE(ready_a && ready_b);
  const std::string at_b = (*ready_b)["connectionId"];

  const morvel::Bytes from_a = morvel::random_bytes(200'000);
  const morvel::Bytes from_b = morvel::random_bytes(150'000);
  a.command(Json{{"command", "send"},
                 {"connectionId", "c"},
                 {"requestId", "a"},
                 {"data", morvel::encode_base64(from_a)}});
  b.command(Json{{"command", "send"},
                 {"connectionId", at_b},
                 {"requestId", "b"},
                 {"data", morvel::encode_base64(from_b)}});
  const auto receive = [](HelperProcess& helper, std::size_t size) {
    morvel::Bytes received;
    while (received.size() < size) {
      auto event = helper.wait_for_event("data");
      if (!event) break;
      auto bytes = morvel::decode_base64_canonical((*event)["data"].get<std::string>());
      if (!bytes) break;
      received.insert(received.end(), bytes->begin(), bytes->end());
    }
    return received;
  };
  EXPECT_EQ(receive(b, from_a.size()), from_a);
  EXPECT_EQ(receive(a, from_b.size()), from_b);

  a.command(Json{{"command", "stop"}});
  EXPECT_TRUE(a.wait_for_event("stopped"));
  EXPECT_EQ(a.exit_status(), 0);
  // b learns that a is gone: its connection ends and a's advertisement goes.
  EXPECT_TRUE(b.wait_for_event("connection-closed"));
}

TEST(AvahiNetworkTest, TwoHelpersFindEachOtherThroughTheDaemon) {
  if (std::getenv(kInnerVariable) != nullptr) {
    two_helpers_through_avahi();
    return;
  }
  if (::geteuid() != 0) GTEST_SKIP() << "making a network namespace with its own avahi-daemon needs root";
  if (auto tool = missing_tool())
    GTEST_SKIP() << "missing " << *tool << " (scripts/install-deps installs it)";
  if (run_shell("/usr/bin/unshare --net --mount --pid --fork /bin/true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "network, mount and process namespaces cannot be made here (unshare refused)";
  }
  morvel::fakes::TemporaryDirectory work;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string log = (work.path() / "inner.log").string();
  const std::string line =
      "/usr/bin/unshare --net --mount --pid --fork --kill-child --mount-proc "
      "--propagation private -- /bin/bash " TOVRA_NEARBY_TESTS_DIR "/avahi_netns.sh '" +
      work.path().string() + "' '" + self +
      "' --gtest_filter=AvahiNetworkTest.TwoHelpersFindEachOtherThroughTheDaemon > '" + log + "' 2>&1";
  const int status = run_shell(line);
  std::ifstream in(log);
  const std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

}  // namespace
}  // namespace tovra::nearby
