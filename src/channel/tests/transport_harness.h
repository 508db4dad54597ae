// Room transport tasks in one test process: each device has its own LocalRecords on its own temporary
// database and runs `run_room_transport` on the harness's io_context, its routes made by the in-memory
// network of memory_links.h. The test sends through the room domain and watches the records. Test code only;
// the transport benchmark uses it too.
#pragma once
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "channel/transport.h"
#include "memory_links.h"
#include "morvel/encoding.h"
#include "morvel/random.h"
#include "morvel/record_store.h"
#include "room_codes.h"
#include "rooms/send.h"
#include "temporary_directory.h"

namespace morvel::fakes {

struct TransportNode {
  TemporaryDirectory directory;
  SharedRecords records;
  std::string room;
  std::string id;
  std::shared_ptr<TransportCounters> counters = std::make_shared<TransportCounters>();
  std::shared_ptr<boost::asio::cancellation_signal> stop;
  std::shared_ptr<std::atomic<bool>> usage = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<bool>> local = std::make_shared<std::atomic<bool>>(true);
};

class TransportHarness {
 public:
  // `count` devices joined to one room of `mode`.
  TransportHarness(std::size_t count, std::string_view mode, std::uint8_t seed = 11)
      : network(MemoryNetwork::make(io.get_executor())) {
    const std::string code = moded_room_code(seed, mode);
    for (std::size_t i = 0; i < count; ++i) {
      auto node = std::make_unique<TransportNode>();
      LocalRecords local(
          open_record_store((node->directory.path() / "chat.sqlite").string(), view(random_secret(32)))
              .value(),
          random_secret(32));
      Result<std::string> added = add_room(local, code, "device-" + std::to_string(i), "");
      if (!added) throw std::runtime_error(added.error());
      node->room = *added;
      node->id = local.rooms.at(node->room).meta.peer;
      node->records = share_local_records(std::move(local));
      nodes.push_back(std::move(node));
    }
  }
  TransportHarness(const TransportHarness&) = delete;
  TransportHarness& operator=(const TransportHarness&) = delete;
  // The io_context is never destroyed with the tasks' work pending: a task still parked in one of its own
  // signals would keep its coroutine frame, its sessions and the records' connection alive for ever. So it
  // runs, however slowly a loaded machine lets it, until every task started has ended and nothing is left to
  // run (bounded, generously).
  ~TransportHarness() {
    for (std::size_t i = 0; i < nodes.size(); ++i) stop(i);
    network->shutdown();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!io.stopped() && std::chrono::steady_clock::now() < end) io.run_for(std::chrono::milliseconds(5));
  }

  TransportNode& node(std::size_t i) { return *nodes.at(i); }

  // Starts device i's transport task with the relay ("internet"), local ("lan") and nearby ("offline")
  // routes of the in-memory network, as its room's mode asks.
  void start(std::size_t i) {
    TransportNode& n = node(i);
    TransportOptions options;
    options.routes.relay = network->factory(std::string(kRouteInternet));
    options.routes.local_discovery = network->factory(std::string(kRouteLan));
    options.routes.nearby = network->factory(std::string(kRouteOffline));
    options.gates.usage_confirmed_recently = [usage = n.usage] { return usage->load(); };
    options.gates.local_transport_permitted = [local = n.local] { return local->load(); };
    options.counters = n.counters;
    n.stop = std::make_shared<boost::asio::cancellation_signal>();
    boost::asio::co_spawn(
        io, run_room_transport(n.records, n.room, {}, std::move(options)),
        boost::asio::bind_cancellation_slot(n.stop->slot(), [stop = n.stop](std::exception_ptr) {}));
  }

  void stop(std::size_t i) {
    if (node(i).stop) node(i).stop->emit(boost::asio::cancellation_type::terminal);
  }

  // Runs the io_context until `done()` holds or `limit` passed; answers whether it holds.
  template <class Done>
  bool run_until(Done done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      io.run_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  template <class F>
  auto with_room(std::size_t i, F f) {
    auto locked = node(i).records->lock(kRecordsBusy);
    if (!locked) throw std::runtime_error(locked.error());
    return f(**locked, (*locked)->rooms.at(node(i).room));
  }

  // True when device i's transport has an established session with device j.
  bool established(std::size_t i, std::size_t j) {
    return with_room(i, [&](LocalRecords&, RoomEntry& entry) {
      const Json* online = get_member(entry.meta.extra, "onlinePeers");
      if (online == nullptr || !online->is_array()) return false;
      for (const Json& id : *online) {
        if (id == node(j).id) return true;
      }
      return false;
    });
  }
  bool all_established() {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      for (std::size_t j = 0; j < nodes.size(); ++j) {
        if (i != j && !established(i, j)) return false;
      }
    }
    return true;
  }

  // Sends `text` from device i as the user would; answers the message id.
  std::string send_text(std::size_t i, const std::string& text) {
    return with_room(i, [&](LocalRecords& local, RoomEntry&) {
      Result<Json> sent = send_message(local, node(i).room, Json{{"text", text}});
      if (!sent) throw std::runtime_error(sent.error());
      return (*sent)["id"].get<std::string>();
    });
  }

  // The delivery state of device i's own message.
  std::string delivery_state(std::size_t i, const std::string& message_id) {
    return with_room(i, [&](LocalRecords& local, RoomEntry&) {
      auto stored = read_message(local.store, node(i).room, node(i).id + ":" + message_id);
      if (!stored || !stored->has_value()) return std::string();
      return (**stored).value("deliveryState", std::string());
    });
  }

  // The texts of the messages device i received from `from`, in arrival order (at most the newest 100).
  std::vector<std::string> received_texts(std::size_t i, std::size_t from) {
    return with_room(i, [&](LocalRecords& local, RoomEntry&) {
      std::vector<std::string> texts;
      auto page = load_message_page(local.store, node(i).room, -1, std::nullopt, 100);
      if (!page) throw std::runtime_error(page.error());
      for (const StoredMessage& message : *page) {
        if (message.record.value("from", std::string()) == node(from).id) {
          texts.push_back(message.record.value("text", std::string()));
        }
      }
      return texts;
    });
  }

  // Declared in this order so that the network goes first, then the io_context with every coroutine frame,
  // then the devices.
  std::vector<std::unique_ptr<TransportNode>> nodes;
  boost::asio::io_context io;
  std::shared_ptr<MemoryNetwork> network;
};

}  // namespace morvel::fakes
