// One-way latency of a text through the relay double, end to end: from `send_message` on device A (with the
// wake the front end's send gives the room's transport) to the moment device B's transport tells that the
// message is stored (the room-changed call the front end gets), both devices running their whole room
// transport: the relay route over real TLS and WebSocket on loopback to `morvel-publisher-sim`, the session
// channel, the pump, the room domain and the store. Beside it, in the same run and through the same double:
// two raw TLS WebSocket clients (the program's RelaySocket, no room logic) joined to one relay room, one
// frame of about the same size one way, from the write to the read on the other side. p50 and p99 of each,
// and the p50 ratio, in rooms that already know 0, 1,000 and 4,000 message ids (kept near that size between
// messages, outside the measured time). One message is in flight at a time, the next sent once the relay
// connection's pacer has its allowance back. The devices' databases live on /dev/shm, so a disk's flush is
// not counted.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "channel/transport.h"
#include "channel/transport_registry.h"
#include "control/control_document.h"
#include "control/tests/control_fixtures.h"
#include "morvel/crypto.h"
#include "morvel/deployment.h"
#include "morvel/encoding.h"
#include "morvel/random.h"
#include "morvel/record_store.h"
#include "network/relay_socket.h"
#include "publisher_sim.h"
#include "room_codes.h"
#include "rooms/domain.h"
#include "rooms/send.h"
#include "routes/relay_route.h"
#include "scratch_dir.h"

namespace morvel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr std::size_t kTextBytes = 1024;
constexpr auto kPacerRefill = 80ms;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "relay_latency_bench: %s\n", what.c_str());
  std::abort();
}

fakes::PublisherSim& sim() {
  static fakes::PublisherSim shared;
  static const bool configured =
      ::setenv(std::string(kServicesConfigVariable).c_str(), shared.services_config().c_str(), 1) == 0;
  (void)configured;
  return shared;
}

std::string entry_host() { return "wss://127.0.0.1:" + std::to_string(sim().entry_ports().at(0)); }

// The run time of the devices' transports: one thread, as the program runs its room tasks.
struct Runtime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  ~Runtime() {
    work.reset();
    const auto end = Steady::now() + 30s;
    while (!io.stopped() && Steady::now() < end) std::this_thread::sleep_for(5ms);
    io.stop();
    thread.join();
  }
};

// The usage confirmation (a signed control document) and the relay hosts the relay route needs.
struct Environment {
  fakes::PolicyFixture control;
  std::unique_ptr<ServiceRecovery> recovery;
  RelayEnvironment relay;

  Environment() {
    const Json payload = fakes::control_payload(1, true, "0.19.21", control.clock.wall_ms());
    if (!apply_control_document(control.state, control.signer.text(payload), true)) fail("control document");
    std::vector<std::string> hosts;
    for (std::uint16_t port : sim().entry_ports()) hosts.push_back("wss://127.0.0.1:" + std::to_string(port));
    recovery = std::make_unique<ServiceRecovery>(hosts, system_clock());
    relay.policy = &control.state;
    relay.recovery = recovery.get();
    relay.extra_ca_file = sim().ready().at("caFile").get<std::string>();
  }
};

struct Device {
  bench::ScratchDir directory{"/dev/shm"};
  SharedRecords records;
  std::string room;
  std::string id;
  std::shared_ptr<asio::cancellation_signal> stop = std::make_shared<asio::cancellation_signal>();

  explicit Device(const std::string& code) {
    LocalRecords local(open_record_store(directory.file("chat.sqlite"), view(random_secret(32))).value(),
                       random_secret(32));
    Result<std::string> added = add_room(local, code, "device", "");
    if (!added) fail("add room: " + added.error());
    room = *added;
    id = local.rooms.at(room).meta.peer;
    records = share_local_records(std::move(local));
  }

  template <class F>
  auto with_room(F f) {
    auto locked = records->lock(kRecordsBusy);
    if (!locked) fail("records lock");
    return f(**locked, (*locked)->rooms.at(room));
  }

  void start(asio::io_context& io, const RelayEnvironment& relay, RoomChangedCallback changed = {}) {
    TransportOptions options;
    options.routes.relay = relay_route_factory(relay);
    options.gates.usage_confirmed_recently = [] { return true; };
    options.gates.local_transport_permitted = [] { return false; };
    asio::co_spawn(io, run_room_transport(records, room, std::move(changed), std::move(options)),
                   asio::bind_cancellation_slot(stop->slot(), [stop = stop](std::exception_ptr) {}));
  }

  bool online_with(const std::string& other) {
    return with_room([&](LocalRecords&, RoomEntry& entry) {
      const Json* online = get_member(entry.meta.extra, "onlinePeers");
      if (online == nullptr || !online->is_array()) return false;
      return std::find(online->begin(), online->end(), Json(other)) != online->end();
    });
  }

  // Keeps about `known` message ids of `other` in the room's id registry and authors: fills them at first,
  // then, once the messages sent meanwhile made it 64 longer, drops the oldest beyond that size. Its look-ups
  // are made again here, outside the measured time, as a room that grew by appends would have them.
  void keep_history(std::size_t known, const std::string& other) {
    with_room([&](LocalRecords& local, RoomEntry& entry) {
      const Json* held = get_member(entry.meta.extra, "messageIds");
      const std::size_t size = held != nullptr && held->is_array() ? held->size() : 0;
      if (size >= known && size <= known + 64) return;
      Meta meta = entry.meta;
      Json& ids = meta.extra["messageIds"];
      Json& authors = meta.extra["authors"];
      if (!ids.is_array()) ids = Json::array();
      if (!authors.is_object()) authors = Json::object();
      while (ids.size() < known) {
        const std::string message = random_token(16);
        ids.push_back(message);
        authors[message] = other;
      }
      const std::size_t excess = ids.size() - known;
      for (std::size_t k = 0; k < excess; ++k) authors.erase(ids[k].get<std::string>());
      ids.erase(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(excess));
      if (!persist_room(local, room, std::move(meta))) fail("history");
      const Meta& kept = local.rooms.at(room).meta;
      for (const std::string_view list : kGrowingRoomLists) (void)room_list_has(kept, list, "");
      (void)registered_author(kept, "");
    });
  }
};

// When B's transport tells that its room changed (as it tells the front end), whether the awaited message is
// now stored, and when that was seen.
struct StoredWatch {
  std::mutex mutex;
  std::string message;  // the awaited message id; empty: none
  std::optional<Steady::time_point> stored_at;

  void await(const std::string& id) {
    std::lock_guard lock(mutex);
    message = id;
    stored_at.reset();
  }
  std::optional<Steady::time_point> seen() {
    std::lock_guard lock(mutex);
    return stored_at;
  }
};

// Devices A and B in one room of mode "internet" through the double, their transports running.
struct RoomPair {
  Environment environment;
  Runtime runtime;
  std::string code;
  std::unique_ptr<Device> a, b;
  std::shared_ptr<StoredWatch> watch = std::make_shared<StoredWatch>();

  RoomPair() {
    Json fields = Json::object();
    fields["v"] = 3;
    fields["mode"] = "internet";
    fields["retention"] = "room";
    fields["expiresAt"] = 0;
    fields["relayUrl"] = entry_host();
    fields["secret"] = fakes::room_secret_text(23);
    code = "HM3-" + encode_base64url(as_bytes(compact(fields)));
    a = std::make_unique<Device>(code);
    b = std::make_unique<Device>(code);
    // Both register under the same room id in this process: the sender registers last, so that the wake
    // after each send reaches its transport, as the front end's would.
    // Called on B's transport with the records unlocked.
    b->start(runtime.io, environment.relay, [watch = watch, device = b.get()](std::string_view) {
      std::string awaited;
      {
        std::lock_guard lock(watch->mutex);
        if (watch->message.empty() || watch->stored_at) return;
        awaited = watch->message;
      }
      const bool stored = device->with_room(
          [&](LocalRecords&, RoomEntry& entry) { return room_list_has(entry.meta, "messageIds", awaited); });
      if (!stored) return;
      std::lock_guard lock(watch->mutex);
      if (watch->message == awaited && !watch->stored_at) watch->stored_at = Steady::now();
    });
    a->start(runtime.io, environment.relay);
    const auto deadline = Steady::now() + 30s;
    while (!(a->online_with(b->id) && b->online_with(a->id))) {
      if (Steady::now() > deadline) fail("the devices did not meet through the double");
      std::this_thread::sleep_for(5ms);
    }
  }
  ~RoomPair() {
    for (Device* device : {a.get(), b.get()}) {
      asio::post(runtime.io, [stop = device->stop] { stop->emit(asio::cancellation_type::terminal); });
    }
    runtime.work.reset();
  }

  // Sends one text on A and waits until B's transport tells that it stored it: the time between the two,
  // and in `sending` the part the send itself took on A (sealing and storing the message, before the wake).
  Steady::duration one_message(std::size_t serial, Steady::duration& sending) {
    std::string text = std::to_string(serial) + " ";
    text.resize(kTextBytes, 'x');
    // The id is drawn by the send: B is told to look for it as soon as it is known, and B's first look
    // happens only at its first room change after the frame arrives, long after that.
    const auto start = Steady::now();
    const std::string message = a->with_room([&](LocalRecords& local, RoomEntry&) {
      Result<Json> sent = send_message(local, a->room, Json{{"text", text}});
      if (!sent) fail("send: " + sent.error());
      std::string id = (*sent)["id"].get<std::string>();
      watch->await(id);
      return id;
    });
    sending = Steady::now() - start;
    wake_room_transport(a->room);
    const auto limit = start + 30s;
    for (;;) {
      if (std::optional<Steady::time_point> at = watch->seen()) return *at - start;
      if (Steady::now() > limit) fail("a message did not arrive within 30 s");
      std::this_thread::sleep_for(50us);
    }
  }

  // Waits until A's message has left its outbox ("delivered" came back) and nothing waits in either
  // wire outbox, so that each message starts from a quiet room.
  void settle() {
    const auto limit = Steady::now() + 30s;
    for (;;) {
      const auto quiet = [](LocalRecords&, RoomEntry& entry) {
        const Json* wire = get_member(entry.meta.extra, "wireOutbox");
        return entry.meta.outbox.empty() && (wire == nullptr || !wire->is_object() || wire->empty());
      };
      if (a->with_room(quiet) && b->with_room(quiet)) return;
      if (Steady::now() > limit) fail("the rooms did not settle within 30 s");
      std::this_thread::sleep_for(1ms);
    }
  }
};

RoomPair& room_pair() {
  static RoomPair pair;
  return pair;
}

// Two raw clients of the double in one relay room, on an io_context run by the calling thread.
class RawPair {
 public:
  RawPair() {
    const std::string room = "bench-raw-" + random_token(8);
    b_ = open(room, "member-b");
    connection_b_ = parse_json(read(*b_)).value_or(Json::object()).value("connectionId", "");
    a_ = open(room, "member-a");
    read(*a_);  // welcome
    read(*b_);  // peer-up
  }
  // One frame a -> b: its time from the write to the read on b. The sender's receipt is read after.
  Steady::duration frame(const std::string& data) {
    const auto offered = Steady::now();
    run([&]() -> asio::awaitable<void> {
      const std::string text = compact(Json::object({{"type", "send"},
                                                     {"id", ++sent_},
                                                     {"to", "member-b"},
                                                     {"toConnection", connection_b_},
                                                     {"packet", Json::object({{"data", data}})}}));
      co_await a_->write_text(text, std::nullopt);
    });
    const std::string packet = read(*b_);
    const auto arrived = Steady::now();
    if (parse_json(packet).value_or(Json::object()).value("type", "") != "packet") fail("raw: no packet");
    read(*a_);  // the receipt
    return arrived - offered;
  }

 private:
  template <class Make>
  void run(Make make) {
    asio::co_spawn(io_, make(), [](std::exception_ptr error) {
      if (error) std::rethrow_exception(error);
    });
    io_.restart();
    io_.run();
  }
  std::unique_ptr<RelaySocket> open(const std::string& room, const std::string& peer) {
    std::unique_ptr<RelaySocket> socket;
    run([&]() -> asio::awaitable<void> {
      auto opened =
          co_await RelaySocket::open(entry_host() + "/v1/rooms/" + room, extra_trusted_ca_file(), 20s);
      if (!opened) fail("raw open: " + opened.error());
      socket = std::move(*opened);
      const std::string join = compact(Json::object({{"type", "join"},
                                                     {"v", 1},
                                                     {"roomId", room},
                                                     {"peerId", peer},
                                                     {"token", "bench-token-" + room},
                                                     {"expiresAt", 4'000'000'000'000}}));
      co_await socket->write_text(join, std::nullopt);
    });
    return socket;
  }
  std::string read(RelaySocket& socket) {
    RelayIncoming incoming;
    run([&]() -> asio::awaitable<void> { incoming = co_await socket.read(20s); });
    if (incoming.kind != RelayIncoming::Kind::text) fail("raw read ended");
    return incoming.payload;
  }
  asio::io_context io_;
  std::unique_ptr<RelaySocket> a_;
  std::unique_ptr<RelaySocket> b_;
  std::string connection_b_;
  std::uint64_t sent_ = 0;
};

RawPair& raw_pair() {
  static RawPair pair;
  return pair;
}

double percentile_ms(std::vector<double>& values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(share * values.size()))];
}

double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Argument: message ids both rooms already know. Each iteration is one message end to end and, interleaved
// with it, one raw frame of the same size.
void BM_SendToStoredThroughRelay(benchmark::State& state) {
  const auto history = static_cast<std::size_t>(state.range(0));
  RoomPair& pair = room_pair();
  RawPair& raw = raw_pair();
  // The raw frame carries what the device's relay frame carries for a 1 KiB text, roughly: the text sealed
  // and encoded.
  const std::string data(kTextBytes * 4 / 3 + 600, 'm');
  static std::size_t serial = 0;
  std::vector<double> full_ms, raw_ms, send_ms;
  for (auto _ : state) {
    state.PauseTiming();
    pair.a->keep_history(history, pair.b->id);
    pair.b->keep_history(history, pair.a->id);
    raw_ms.push_back(ms(raw.frame(data)));
    state.ResumeTiming();
    Steady::duration sending{};
    full_ms.push_back(ms(pair.one_message(serial++, sending)));
    send_ms.push_back(ms(sending));
    state.PauseTiming();
    pair.settle();
    // The relay connection paces itself (64 frames a second after a burst of 250 ms): a message and its
    // answers are a few frames each way, so the next message waits until the allowance is back, and each
    // one shows the path's latency rather than the pacer's queue.
    std::this_thread::sleep_for(kPacerRefill);
    state.ResumeTiming();
  }
  const double full_p50 = percentile_ms(full_ms, 0.50);
  const double raw_p50 = percentile_ms(raw_ms, 0.50);
  state.counters["ids"] = static_cast<double>(history);
  state.counters["p50_ms"] = full_p50;
  state.counters["p99_ms"] = percentile_ms(full_ms, 0.99);
  // Of the whole: the send on A (its sealing and its write of the room row and the message).
  state.counters["send_p50_ms"] = percentile_ms(send_ms, 0.50);
  state.counters["raw_p50_ms"] = raw_p50;
  state.counters["raw_p99_ms"] = percentile_ms(raw_ms, 0.99);
  state.counters["p50_over_raw"] = raw_p50 > 0 ? full_p50 / raw_p50 : 0;
}
BENCHMARK(BM_SendToStoredThroughRelay)
    ->Arg(0)
    ->Arg(1000)
    ->Arg(4000)
    ->Iterations(100)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morvel
