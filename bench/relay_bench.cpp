// Frames from one member to another through the relay double over real TLS and WebSocket on loopback
// (directly, and through the services helper), beside the same frames over in-memory links, measured in the
// same run: messages per second and the 50th and 99th percentile from the moment a frame is offered to its
// link to the moment it arrives as a Frame event. The relay connection paces itself (64 frames per second
// after a burst of 17), so at sizes past the burst the rate is the pacer's, and the latency shows the
// queueing it causes; within the burst it shows the cost of the double's path (TLS, WebSocket, JSON,
// receipts) against a plain in-process hand-over.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "channel/tests/memory_links.h"
#include "control/control_document.h"
#include "control/policy.h"
#include "morvel/crypto.h"
#include "morvel/der.h"
#include "morvel/encoding.h"
#include "morvel/offline.h"
#include "morvel/random.h"
#include "morvel/record_store.h"
#include "publisher_sim.h"
#include "routes/relay_bridged.h"
#include "routes/relay_connect.h"
#include "scratch_dir.h"
#include "system/native_services.h"

namespace morvel {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

struct Side {
  std::shared_ptr<RouteEventQueue> events = make_route_event_queue();
  std::string member = random_token(16);
  LinkHandle link;              // to the other side
  std::string link_connection;  // its connection id
};

// Waits for the LinkUp toward `member` on `side`'s queue; other events are dropped.
void await_link(Side& side, const std::string& member) {
  const auto deadline = Steady::now() + 20s;
  while (Steady::now() < deadline) {
    while (std::optional<RouteEvent> event = side.events->take()) {
      if (auto* up = std::get_if<LinkUpEvent>(&*event); up != nullptr && up->member_id == member) {
        side.link = up->link;
        side.link_connection = up->connection_id;
        return;
      }
    }
    std::this_thread::sleep_for(1ms);
  }
  std::abort();
}

// Sends `count` frames from `from` to `to` and answers the latencies in milliseconds (abort when they do not
// all arrive within 60 s).
std::vector<double> exchange(Side& from, Side& to, int count) {
  std::vector<Steady::time_point> sent(static_cast<std::size_t>(count));
  std::vector<double> latencies;
  int next = 0;
  const auto deadline = Steady::now() + 60s;
  while (static_cast<int>(latencies.size()) < count) {
    if (Steady::now() > deadline) std::abort();
    while (next < count) {
      const Json frame = Json::object({{"t", "enc"}, {"n", next}, {"ct", std::string(200, 'x')}});
      sent[static_cast<std::size_t>(next)] = Steady::now();
      if (from.link.offer(LinkMessage{to.member, from.link_connection, frame}) != QueueOffer::accepted) break;
      ++next;
    }
    while (std::optional<RouteEvent> event = to.events->take()) {
      if (auto* frame = std::get_if<FrameEvent>(&*event)) {
        const auto n = frame->frame["n"].get<std::size_t>();
        latencies.push_back(std::chrono::duration<double, std::milli>(Steady::now() - sent[n]).count());
      }
    }
    std::this_thread::yield();
  }
  return latencies;
}

void report(benchmark::State& state, std::vector<double> latencies, double seconds) {
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double share) {
    return latencies[std::min(latencies.size() - 1, static_cast<std::size_t>(share * latencies.size()))];
  };
  state.counters["msgs_per_s"] = static_cast<double>(latencies.size()) / seconds;
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
}

// A run time on one thread for the whole program.
struct Runtime {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
      boost::asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  ~Runtime() {
    work.reset();
    io.stop();
    thread.join();
  }
};
Runtime& runtime();

// Two members of one room connected through the double, made once.
struct RelayPair {
  fakes::PublisherSim sim;
  bench::ScratchDir directory;
  FakeClock policy_clock;
  SecretBytes control_seed = random_secret(32);
  PolicyState policy{encode_der_key(kEd25519PublicDerPrefix, *ed25519_public_from_seed(control_seed)),
                     policy_clock};
  std::unique_ptr<ServiceRecovery> recovery;
  RelayEnvironment environment;
  Side a, b;
  // The same two members' twins in a room of their own, each through its own services helper.
  std::shared_ptr<Services> helper_a, helper_b;
  Side bridged_a, bridged_b;

  RelayPair() {
    ::setenv("MORVEL_SERVICES_CONFIG", sim.services_config().c_str(), 1);
    ::setenv(kServicesHelperVariable.data(), MORVEL_SERVICES_PROGRAM, 1);
    Json payload = Json::object({{"app", "morvel"},
                                 {"enabled", true},
                                 {"issuedAt", policy_clock.wall_ms()},
                                 {"minVersion", "0.19.21"},
                                 {"reason", "scheduled"},
                                 {"revision", 1},
                                 {"v", 1}});
    Json document = Json::object();
    document["payload"] = payload;
    document["signature"] =
        encode_base64url(*ed25519_sign(control_seed, as_bytes(control_signed_text(payload))));
    if (!apply_control_document(policy, compact(document), true)) std::abort();
    std::vector<std::string> hosts;
    for (std::uint16_t port : sim.entry_ports()) hosts.push_back("wss://127.0.0.1:" + std::to_string(port));
    recovery = std::make_unique<ServiceRecovery>(hosts, system_clock());
    environment.policy = &policy;
    environment.recovery = recovery.get();
    environment.extra_ca_file = sim.ready().at("caFile").get<std::string>();
    Json code = Json::object({{"v", 3},
                              {"mode", "internet"},
                              {"retention", "room"},
                              {"expiresAt", 0},
                              {"relayUrl", hosts[0]},
                              {"secret", encode_base64url(Bytes(32, 9))}});
    const std::string text = "HM3-" + encode_base64url(as_bytes(compact(code)));
    join(a, text, "a", environment);
    join(b, text, "b", environment);
    await_link(a, b.member);
    await_link(b, a.member);

    code["secret"] = encode_base64url(Bytes(32, 10));
    const std::string bridged_text = "HM3-" + encode_base64url(as_bytes(compact(code)));
    helper_a = Services::create();
    helper_b = Services::create();
    join(bridged_a, bridged_text, "bridged_a", bridged(helper_a));
    join(bridged_b, bridged_text, "bridged_b", bridged(helper_b));
    await_link(bridged_a, bridged_b.member);
    await_link(bridged_b, bridged_a.member);
  }

  // The environment whose connections go through `services`.
  RelayEnvironment bridged(const std::shared_ptr<Services>& services) const {
    RelayEnvironment through = environment;
    through.socket_hook = std::make_shared<const NativeSocketHook>(
        [services](std::string url) { return native_socket_open(services, std::move(url)); });
    return through;
  }

  void join(Side& side, const std::string& code, const std::string& name, RelayEnvironment through) {
    SharedRecords records = share_local_records(LocalRecords(
        *open_record_store((directory.path() / (name + ".sqlite")).string(), view(random_secret(32))),
        random_secret(32)));
    const std::string room = decode_room_code(code, std::nullopt)->discovery_tag;
    Meta meta;
    meta.code = code;
    meta.peer = side.member;
    meta.name = "room";
    meta.extra = Json::object({{"offlineKeys", export_offline_keys(generate_offline_keys())}});
    (*records->lock(kRecordsBusy))->rooms.insert_or_assign(room, RoomEntry(std::move(meta)));
    boost::asio::co_spawn(boost::asio::make_strand(runtime().io),
                          connect_relay(records, room, RouteEventSender(side.events), std::move(through)),
                          boost::asio::detached);
  }
};

// Two members over in-memory links of the relay's capacity.
struct MemoryPair {
  std::shared_ptr<fakes::MemoryNetwork> network = fakes::MemoryNetwork::make(runtime().io.get_executor());
  Side a, b;
  MemoryPair() {
    network->set_controls("internet", fakes::LinkControls{kRelayLinkCapacity, 0, 0, 0});
    RouteFactory factory = network->factory("internet");
    for (Side* side : {&a, &b}) {
      boost::asio::co_spawn(
          runtime().io,
          factory(RouteTaskContext{nullptr, "room", side->member, RouteEventSender(side->events)}),
          boost::asio::detached);
    }
    await_link(a, b.member);
    await_link(b, a.member);
  }
};

// What the benchmarks share, made on first use. The run time goes first at exit (its tasks end with it),
// then the pairs whose records and environment those tasks used.
struct Shared {
  std::unique_ptr<RelayPair> relay;
  std::unique_ptr<MemoryPair> memory;
  Runtime runtime;
};
Shared& shared() {
  // The crypto library cleans up at exit after everything set up before it: set it up first, so that the
  // helper sockets' guards, which draw a request id as the run time ends, still find it.
  static const bool crypto_ready = !random_token(1).empty();
  (void)crypto_ready;
  static Shared instance;
  return instance;
}
Runtime& runtime() { return shared().runtime; }
RelayPair& relay_pair() {
  if (!shared().relay) shared().relay = std::make_unique<RelayPair>();
  return *shared().relay;
}
MemoryPair& memory_pair() {
  if (!shared().memory) shared().memory = std::make_unique<MemoryPair>();
  return *shared().memory;
}

template <class Pair>
void run(benchmark::State& state, Pair& pair) {
  std::vector<double> latencies;
  double seconds = 0;
  for (auto _ : state) {
    const auto started = Steady::now();
    std::vector<double> round = exchange(pair.a, pair.b, static_cast<int>(state.range(0)));
    seconds += std::chrono::duration<double>(Steady::now() - started).count();
    latencies.insert(latencies.end(), round.begin(), round.end());
    // Let the pacer's burst allowance refill, so each round starts from an idle connection.
    std::this_thread::sleep_for(300ms);
  }
  report(state, std::move(latencies), seconds);
}

void BM_RelayDoubleSendToDelivered(benchmark::State& state) { run(state, relay_pair()); }
BENCHMARK(BM_RelayDoubleSendToDelivered)->Arg(16)->Arg(64)->Arg(256)->Iterations(3)->UseRealTime();

// The same frames through the services helpers (the bridged form), beside the direct form in the same run.
struct BridgedView {
  Side& a;
  Side& b;
};
void BM_RelayBridgedSendToDelivered(benchmark::State& state) {
  BridgedView view{relay_pair().bridged_a, relay_pair().bridged_b};
  run(state, view);
}
BENCHMARK(BM_RelayBridgedSendToDelivered)->Arg(16)->Arg(64)->Arg(256)->Iterations(3)->UseRealTime();

// The reference: the same frames over in-memory links.
void BM_MemoryLinkSendToDelivered(benchmark::State& state) { run(state, memory_pair()); }
BENCHMARK(BM_MemoryLinkSendToDelivered)->Arg(16)->Arg(64)->Arg(256)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace morvel
