// The local verification against real room transports joined over the in-memory network: the members'
// transports answer the check over their own links.
#include <gtest/gtest.h>

#include <string>

#include "bridge/identity_channels.h"
#include "channel/tests/transport_harness.h"
#include "router_fixture.h"

namespace morvel {
namespace {

using namespace std::chrono_literals;

class LocalVerificationTest : public fakes::RouterFixture {
 protected:
  // Makes device 0 of `harness` the device of the open room, once every device sees the others.
  void join(fakes::TransportHarness& harness) {
    for (std::size_t i = 0; i < harness.nodes.size(); ++i) harness.start(i);
    ASSERT_TRUE(harness.run_until([&] { return harness.all_established(); }, 60s));
    **slot_.lock(kRecordsBusy) = harness.node(0).records;
    (*bridge_.lock("busy"))->room_id = harness.node(0).room;
  }
  // One verification on the pool while the transports run on this thread.
  Result<Json> verify(fakes::TransportHarness& harness, LocalCheckTiming timing = {10ms, 20s}) {
    std::future<Result<Json>> answer = boost::asio::co_spawn(
        pool_, room_verify_local(app(), with_session(), timing), boost::asio::use_future);
    const bool ended =
        harness.run_until([&] { return answer.wait_for(0s) == std::future_status::ready; }, 60s);
    if (!ended) {
      ADD_FAILURE() << "the verification did not end in time";
      return err_text("timeout");
    }
    return answer.get();
  }
};

TEST_F(LocalVerificationTest, TwoMembersOnLocalLinksAnswer) {
  fakes::TransportHarness harness(3, "lan", 41);
  join(harness);
  Result<Json> verified = verify(harness);
  ASSERT_TRUE(verified.has_value()) << verified.error();
  EXPECT_EQ((*verified)["verified"], true);
  EXPECT_EQ((*verified)["peerCount"], 2);
}

TEST_F(LocalVerificationTest, AMemberOnThePublicPathIsRefused) {
  fakes::TransportHarness harness(2, "internet", 42);
  join(harness);
  Result<Json> refused = verify(harness);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), kLocalCheckPublicPath);
}

TEST_F(LocalVerificationTest, AloneIsRefused) {
  fakes::TransportHarness harness(1, "lan", 43);
  harness.start(0);
  **slot_.lock(kRecordsBusy) = harness.node(0).records;
  (*bridge_.lock("busy"))->room_id = harness.node(0).room;
  Result<Json> refused = verify(harness);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), kLocalCheckAlone);
}

TEST_F(LocalVerificationTest, ALinkThatDropsTimesOut) {
  fakes::TransportHarness harness(2, "lan", 44);
  join(harness);
  // From now on every frame on the members' links is lost: the check goes out, no answer comes back.
  harness.network->set_controls(std::string(kRouteLan), fakes::LinkControls{.loss = 1.0});
  Result<Json> refused = verify(harness, {10ms, 1500ms});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), kLocalCheckTimedOut);
}

}  // namespace
}  // namespace morvel
