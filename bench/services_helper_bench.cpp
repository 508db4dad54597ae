// Texts from one relay member to another through the publisher double's relay, sent and received through the
// services helper's sockets (JSON lines over pipes to MorvelServices), beside the same texts over the direct
// Beast client of the program (RelaySocket) to the same double, measured in the same run at 1 KiB, 16 KiB and
// 64 KiB: frames per second with one frame in flight, and the 50th and 99th percentile from the moment the
// sender offers a frame to the moment the second member holds it. Both paths also read the sender's receipt
// of each frame, so they do the same relay work.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "morvel/deployment.h"
#include "network/relay_socket.h"
#include "publisher_sim.h"
#include "services_process.h"

namespace morvel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using services::fakes::ServicesProcess;

fakes::PublisherSim& sim() {
  static fakes::PublisherSim shared;
  static const bool configured =
      ::setenv(std::string(kServicesConfigVariable).c_str(), shared.services_config().c_str(), 1) == 0;
  (void)configured;
  return shared;
}

std::string room_url(const std::string& room) {
  return "wss://127.0.0.1:" + std::to_string(sim().entry_ports().at(3)) + "/v1/rooms/" + room;
}

std::string join_text(const std::string& room, const std::string& peer) {
  return compact(Json::object({{"type", "join"},
                               {"v", 1},
                               {"roomId", room},
                               {"peerId", peer},
                               {"token", "bench-token-" + room},
                               {"expiresAt", 4'000'000'000'000}}));
}

std::string send_text(std::uint64_t id, const std::string& to, const std::string& connection,
                      const std::string& data) {
  return compact(Json::object({{"type", "send"},
                               {"id", id},
                               {"to", to},
                               {"toConnection", connection},
                               {"packet", Json::object({{"data", data}})}}));
}

std::string type_of(const std::string& text) {
  std::optional<Json> message = parse_json(text);
  return message && message->is_object() ? message->value("type", "") : "";
}

void report(benchmark::State& state, std::vector<double>& latencies_us) {
  std::sort(latencies_us.begin(), latencies_us.end());
  auto at = [&](double share) {
    return latencies_us.empty() ? 0.0
                                : latencies_us[static_cast<std::size_t>(share * (latencies_us.size() - 1))];
  };
  state.counters["frames_per_s"] =
      benchmark::Counter(static_cast<double>(latencies_us.size()), benchmark::Counter::kIsRate);
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.SetBytesProcessed(static_cast<std::int64_t>(latencies_us.size()) * state.range(0));
}

// Two members through one helper process.
class HelperPair {
 public:
  HelperPair() : helper_({"--service"}) {
    const std::string room = "bench-helper-room";
    open("b", room, "member-b");
    const Json welcome_b = parse_json(next_message("b")).value_or(Json::object());
    connection_b_ = welcome_b.value("connectionId", "");
    open("a", room, "member-a");
    next_message("a");  // welcome
    next_message("b");  // peer-up
  }
  // One frame a -> b; its time from offer to arrival.
  Steady::duration frame(const std::string& data) {
    const auto offered = Steady::now();
    call("socket-send",
         Json::object({{"socketId", "a"}, {"data", send_text(++sent_, "member-b", connection_b_, data)}}));
    std::string packet = next_message("b");
    const auto arrived = Steady::now();
    if (type_of(packet) != "packet") throw std::runtime_error("no packet: " + packet.substr(0, 200));
    next_message("a");  // the receipt
    return arrived - offered;
  }

 private:
  Json call(std::string_view command, Json payload) {
    const std::string id = "r" + std::to_string(++serial_);
    helper_.request(id, command, std::move(payload));
    std::optional<Json> reply = helper_.reply(id);
    if (!reply || !reply->contains("value"))
      throw std::runtime_error("helper refused " + std::string(command));
    return *reply;
  }
  void open(const std::string& socket_id, const std::string& room, const std::string& peer) {
    call("socket-open", Json::object({{"socketId", socket_id}, {"url", room_url(room)}}));
    call("socket-send", Json::object({{"socketId", socket_id}, {"data", join_text(room, peer)}}));
  }
  std::string next_message(const std::string& socket_id) {
    call("socket-receive", Json::object({{"socketId", socket_id}}));
    std::optional<Json> message = helper_.event("socket-message", socket_id);
    if (!message) throw std::runtime_error("no message on " + socket_id);
    return message->value("data", "");
  }
  ServicesProcess helper_;
  std::string connection_b_;
  std::uint64_t sent_ = 0;
  std::uint64_t serial_ = 0;
};

// Two members over the program's own client, on one io_context run by this thread.
class DirectPair {
 public:
  DirectPair() {
    const std::string room = "bench-direct-room";
    b_ = open(room, "member-b");
    connection_b_ = parse_json(read(*b_)).value_or(Json::object()).value("connectionId", "");
    a_ = open(room, "member-a");
    read(*a_);  // welcome
    read(*b_);  // peer-up
  }
  Steady::duration frame(const std::string& data) {
    const auto offered = Steady::now();
    run([&]() -> asio::awaitable<void> {
      co_await a_->write_text(send_text(++sent_, "member-b", connection_b_, data), std::nullopt);
    });
    std::string packet = read(*b_);
    const auto arrived = Steady::now();
    if (type_of(packet) != "packet") throw std::runtime_error("no packet: " + packet.substr(0, 200));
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
      auto opened = co_await RelaySocket::open(room_url(room), extra_trusted_ca_file(), 20s);
      if (!opened) throw std::runtime_error("direct open failed: " + opened.error());
      socket = std::move(*opened);
      co_await socket->write_text(join_text(room, peer), std::nullopt);
    });
    return socket;
  }
  std::string read(RelaySocket& socket) {
    RelayIncoming incoming;
    run([&]() -> asio::awaitable<void> { incoming = co_await socket.read(20s); });
    if (incoming.kind != RelayIncoming::Kind::text) throw std::runtime_error("direct read ended");
    return incoming.payload;
  }
  asio::io_context io_;
  std::unique_ptr<RelaySocket> a_;
  std::unique_ptr<RelaySocket> b_;
  std::string connection_b_;
  std::uint64_t sent_ = 0;
};

template <class Pair>
void run_frames(benchmark::State& state) {
  sim();
  static Pair pair;
  const std::string data(static_cast<std::size_t>(state.range(0)), 'm');
  std::vector<double> latencies_us;
  for (auto _ : state) {
    latencies_us.push_back(std::chrono::duration<double, std::micro>(pair.frame(data)).count());
  }
  report(state, latencies_us);
}

void BM_HelperSocket(benchmark::State& state) { run_frames<HelperPair>(state); }
void BM_DirectSocket(benchmark::State& state) { run_frames<DirectPair>(state); }

BENCHMARK(BM_HelperSocket)->Arg(1024)->Arg(16 * 1024)->Arg(64 * 1024)->UseRealTime();
BENCHMARK(BM_DirectSocket)->Arg(1024)->Arg(16 * 1024)->Arg(64 * 1024)->UseRealTime();

}  // namespace
}  // namespace morvel
