// Devices for the relay route's tests against the local publisher double: each with its own records holding
// one room of mode "internet" whose relay address is the double, its own route-event queue, and a log of the
// events it received. The double, the policy (confirmed) and the recovery state are shared by the test.
#pragma once
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "channel/route_event.h"
#include "common/signals.h"
#include "control/tests/control_fixtures.h"
#include "morvel/encoding.h"
#include "morvel/offline.h"
#include "morvel/random.h"
#include "morvel/record_store.h"
#include "network/relay_socket.h"
#include "publisher_sim.h"
#include "records/model.h"
#include "routes/relay_connect.h"
#include "routes/relay_session.h"
#include "system/https.h"
#include "temporary_directory.h"

namespace morvel::testing_relay {

using namespace std::chrono_literals;

// A code of a lasting room of `mode` ("internet": version 3, "auto": version 4) whose relay address is
// `relay_url`.
inline std::string relay_room_code(std::uint8_t seed, const std::string& relay_url,
                                   const std::string& mode = "internet") {
  const int version = mode == "auto" ? 4 : 3;
  Json code = Json::object();
  code["v"] = version;
  code["mode"] = mode;
  code["retention"] = "room";
  code["expiresAt"] = 0;
  code["relayUrl"] = relay_url;
  Bytes secret(32);
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(seed * 17 + i);
  code["secret"] = encode_base64url(secret);
  return "HM" + std::to_string(version) + "-" + encode_base64url(as_bytes(compact(code)));
}

// One device in one room.
struct Device {
  explicit Device(const std::string& code) {
    records = share_local_records(LocalRecords(
        open_record_store((directory.path() / "chat.sqlite").string(), view(random_secret(32))).value(),
        random_secret(32)));
    RoomInvite invite = decode_room_code(code, std::nullopt).value();
    room_id = invite.discovery_tag;
    relay_room_id = invite.relay_room_id;
    wipe_room_invite(invite);
    member_id = random_token(16);
    Meta meta;
    meta.code = code;
    meta.peer = member_id;
    meta.name = "room";
    const OfflineKeys keys = generate_offline_keys();
    mailbox_address = offline_capability(keys)["address"].get<std::string>();
    meta.extra = Json::object({{"offlineKeys", export_offline_keys(keys)}});
    auto guard = records->lock(kRecordsBusy);
    (*guard)->rooms.insert_or_assign(room_id, RoomEntry(std::move(meta)));
  }

  // Moves what arrived into the log; answers the first logged event of type E (from `from` on) that `match`
  // accepts, waiting up to `limit` (polled every 5 ms).
  template <class E>
  std::optional<E> wait_for(std::function<bool(const E&)> match, std::chrono::milliseconds limit = 10s,
                            std::size_t from = 0) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (std::optional<RouteEvent> event = events->take()) log.push_back(std::move(*event));
      for (std::size_t i = from; i < log.size(); ++i) {
        if (const E* found = std::get_if<E>(&log[i]); found != nullptr && match(*found)) return *found;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(5ms);
    }
  }
  template <class E>
  std::size_t count() {
    while (std::optional<RouteEvent> event = events->take()) log.push_back(std::move(*event));
    std::size_t n = 0;
    for (const RouteEvent& event : log) n += std::holds_alternative<E>(event) ? 1 : 0;
    return n;
  }
  MailboxWatchState watch_state() {
    auto guard = records->lock(kRecordsBusy);
    return (*guard)->rooms.at(room_id).mailbox_watch->value();
  }
  Json extra() {
    auto guard = records->lock(kRecordsBusy);
    return (*guard)->rooms.at(room_id).meta.extra;
  }

  fakes::TemporaryDirectory directory;
  SharedRecords records;
  std::string room_id;
  std::string relay_room_id;
  std::string member_id;
  std::string mailbox_address;
  std::shared_ptr<RouteEventQueue> events = make_route_event_queue();
  std::vector<RouteEvent> log;
};

// The user leaves the device's room: every gate of the room closes.
inline void leave_room(Device& d) {
  auto guard = d.records->lock(kRecordsBusy);
  (*guard)->rooms.at(d.room_id).meta.extra["left"] = true;
}

// The double (one per test program), a confirmed policy, a recovery state of its four entry hosts, and a run
// time on one thread.
class RelayTest : public ::testing::Test {
 protected:
  // One double for the whole program: the services override is read once, at the first use of the
  // configuration, and makes the double's entry hosts the built-in ones.
  static void SetUpTestSuite() {
    static fakes::PublisherSim sim;
    if (sim_ == nullptr) ::setenv("MORVEL_SERVICES_CONFIG", sim.services_config().c_str(), 1);
    sim_ = &sim;
  }

  RelayTest() : work_(boost::asio::make_work_guard(io_)) {
    for (std::uint16_t port : sim_->entry_ports())
      builtin_.push_back("wss://127.0.0.1:" + std::to_string(port));
    recovery_ = std::make_unique<ServiceRecovery>(builtin_, system_clock());
    sim_->set_knobs(Json::object());
    EXPECT_TRUE(apply_control_document(policy_.state, policy_.signer.text(fakes::control_payload()), true));
    environment_.policy = &policy_.state;
    environment_.recovery = recovery_.get();
    environment_.extra_ca_file = sim_->ready().at("caFile").get<std::string>();
    runner_ = std::thread([this] { io_.run(); });
  }
  ~RelayTest() override {
    work_.reset();
    io_.stop();
    runner_.join();
  }

  // Runs `task` on a strand of its own; the future answers its result.
  template <class T>
  std::future<T> start(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(boost::asio::make_strand(io_), std::move(task), boost::asio::use_future);
  }
  template <class T>
  static T wait(std::future<T>& future, std::chrono::seconds limit = 30s) {
    if (future.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "the task did not end in time";
      std::abort();  // a running task would outlive what it refers to
    }
    return future.get();
  }
  // Starts the direct relay connection of `d`; the future answers how it ended.
  std::future<std::string> connect(Device& d) {
    return start(connect_relay_direct(d.records, d.room_id, RouteEventSender(d.events), environment_));
  }
  // Joins one host directly and answers the attempt's text ("joined" on success).
  std::string join_text(Device& d, const std::string& host) { return join_text(d, host, environment_); }
  std::string join_text(Device& d, const std::string& host, const RelayEnvironment& environment) {
    auto joined =
        start([](Device& dev, std::string url, RelayEnvironment env) -> boost::asio::awaitable<std::string> {
          Result<RoomInvitation> invitation = load_room_invitation(dev.records, dev.room_id);
          if (!invitation) co_return invitation.error();
          Result<RelayJoined> result = co_await join_relay_host(url, *invitation, env);
          if (!result) co_return result.error();
          result->socket->close();
          co_return std::string("joined");
        }(d, host, environment));
    return wait(joined);
  }
  void set_relay_knobs(const Json& knobs) { sim_->set_knobs(Json::object({{"relay", knobs}})); }

  // An admin request to the double.
  Json admin(const std::string& path, std::optional<std::string> body = std::nullopt) {
    const std::string url = "https://127.0.0.1:" + std::to_string(sim_->entry_ports()[0]) + "/admin/" +
                            sim_->ready().at("adminToken").get<std::string>() + path;
    auto answer = start(http_get_json(url, body ? "POST" : "GET", body, 1 << 20, 10));
    Result<HttpAnswer> got = wait(answer);
    if (!got) {
      ADD_FAILURE() << got.error();
      return nullptr;
    }
    return parse_json(got->body).value_or(Json(got->body));
  }

  std::string relay_url(std::size_t host = 0) const { return builtin_.at(host); }

  static fakes::PublisherSim* sim_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread runner_;
  fakes::PolicyFixture policy_;
  std::vector<std::string> builtin_;
  std::unique_ptr<ServiceRecovery> recovery_;
  RelayEnvironment environment_;
};

inline fakes::PublisherSim* RelayTest::sim_ = nullptr;

}  // namespace morvel::testing_relay
