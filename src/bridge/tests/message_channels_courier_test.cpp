// Two devices of one room, each behind its own router: what device A sends through its channels reaches
// device B, whose read receipt comes back to A. The rooms' courier joins the devices and carries their wire
// outboxes as the transports would.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/message_channels.h"
#include "rooms/receive.h"
#include "rooms/tests/courier.h"
#include "router_fixture.h"

namespace morvel {
namespace {

class MessageCourierTest : public fakes::RouterFixture {
 protected:
  MessageCourierTest() {
    courier_.introduce_all(policy_.clock);
    room_ = courier_.room();
    peer_a_ = courier_.peer(0);
    peer_b_ = courier_.peer(1);
    // Each device's records move behind its own router: A behind the fixture's, B behind a second one.
    records_a_ = share_local_records(std::move(courier_.records(0)));
    records_b_ = share_local_records(std::move(courier_.records(1)));
    **slot_.lock(kRecordsBusy) = records_a_;
    **slot_b_.lock(kRecordsBusy) = records_b_;
    open_session();
    auto b = bridge_b_.lock("busy");
    (*b)->session_id = std::string(kSession);
    (*b)->room_id = room_;
  }
  ~MessageCourierTest() override {
    set_window_active(false);
    // The devices' stores close before the courier removes their directories.
    **slot_.lock(kRecordsBusy) = records_;
    **slot_b_.lock(kRecordsBusy) = nullptr;
  }

  Result<Json> call_on(BridgeApp app, std::string channel, Json fields = Json::object()) {
    std::future<Result<Json>> answer =
        boost::asio::co_spawn(pool_,
                              dispatch_legacy_channel(app, legacy_channels(), std::move(channel),
                                                      Json::array({with_session(std::move(fields))})),
                              boost::asio::use_future);
    if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "the request did not complete in time";
      return err_text("timeout");
    }
    return answer.get();
  }
  Result<Json> on_a(std::string channel, Json fields = Json::object()) {
    return call_on(app(), std::move(channel), std::move(fields));
  }
  Result<Json> on_b(std::string channel, Json fields = Json::object()) {
    return call_on(app_over(bridge_b_, slot_b_, session_lock_b_), std::move(channel), std::move(fields));
  }

  // Hands what `from` holds for `to_peer` in its wire outbox to `to`, live, and drops it from the outbox.
  void carry(SharedRecords& from, const std::string& from_peer, SharedRecords& to,
             const std::string& to_peer) {
    std::vector<std::pair<std::string, Json>> items;
    {
      auto locked = from->lock(kRecordsBusy);
      const Json* outbox = get_member((*locked)->rooms.at(room_).meta.extra, "wireOutbox");
      ASSERT_NE(outbox, nullptr);
      for (const auto& [key, item] : outbox->items()) {
        if (item["to"] == to_peer) items.emplace_back(key, item["payload"]);
      }
    }
    ASSERT_FALSE(items.empty());
    {
      auto locked = to->lock(kRecordsBusy);
      for (const auto& [key, payload] : items) {
        RoomResult<std::vector<Json>> taken =
            receive_room_envelope(**locked, room_, from_peer, payload, policy_.clock);
        ASSERT_TRUE(taken.has_value()) << taken.error().text;
      }
    }
    auto locked = from->lock(kRecordsBusy);
    Meta meta = (*locked)->rooms.at(room_).meta;
    for (const auto& [key, payload] : items) meta.extra["wireOutbox"].erase(key);
    ASSERT_TRUE(persist_room(**locked, room_, std::move(meta)).has_value());
  }

  fakes::Courier courier_{2};
  std::string peer_a_;
  std::string peer_b_;
  SharedRecords records_a_;
  SharedRecords records_b_;
  Guarded<Bridge> bridge_b_;
  RecordsSlot slot_b_;
  SessionLock session_lock_b_;
};

TEST_F(MessageCourierTest, ATextSentByAIsReadByB) {
  Result<Json> sent = on_a("room-send", Json{{"payload", Json{{"text", "你好，B"}}}});
  ASSERT_TRUE(sent.has_value()) << sent.error();
  const std::string id = (*sent)["messageId"].get<std::string>();
  EXPECT_EQ((*sent)["receipt"]["deliveryState"], "sending");
  carry(records_a_, peer_a_, records_b_, peer_b_);

  Result<Json> page_b = on_b("room-history-page");
  ASSERT_TRUE(page_b.has_value()) << page_b.error();
  ASSERT_EQ((*page_b)["messages"].size(), 1u);
  const Json& received = (*page_b)["messages"][0];
  EXPECT_EQ(received["messageId"], id);
  EXPECT_EQ(received["text"], "你好，B");
  EXPECT_EQ(received["read"], false);

  set_window_active(true);
  Result<Json> read = on_b("room-mark-read", Json{{"messageId", id}});
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, true);
  carry(records_b_, peer_b_, records_a_, peer_a_);

  Result<Json> page_a = on_a("room-history-page");
  ASSERT_TRUE(page_a.has_value()) << page_a.error();
  ASSERT_EQ((*page_a)["messages"].size(), 1u);
  EXPECT_EQ((*page_a)["messages"][0]["receipt"]["read"], 1);
  EXPECT_EQ((*page_a)["messages"][0]["receipt"]["readPeerIds"], Json::array({peer_b_}));
}

}  // namespace
}  // namespace morvel
