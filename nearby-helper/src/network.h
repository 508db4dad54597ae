// What the nearby service needs of the network, behind one interface with two implementations: DNS-SD through
// Avahi with TCP sockets, and a loopback rendezvous directory for tests and two instances on one machine.
// Every object here lives on the service executor; every callback is delivered there, one at a time.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "morvel/bytes.h"
#include "morvel/result.h"
#include "protocol.h"

namespace tovra::nearby {

enum class LinkState { ready, waiting, failed, cancelled };

// One address a discovered service can be reached at. `host` is an IP literal; an IPv6 link-local literal
// carries its interface as "%<index>".
struct SocketAddress {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const SocketAddress&) const = default;
};

// A discovered advertisement. `key` identifies it (instance name and where it was seen) for as long as it is
// present; its addresses may change while the key stays.
struct Endpoint {
  std::string key;
  std::vector<SocketAddress> addresses;
};

// One entry of the complete set of browse results. `txt` is absent when the result carries no TXT record.
struct BrowseResult {
  Endpoint endpoint;
  std::optional<TxtEntries> txt;
};

using StateHandler = std::function<void(LinkState, std::optional<NetError>)>;

// A TCP connection. `start` reports its states (ready once connected; failed with the system error;
// cancelled after `cancel`). Reads and writes are started only after ready.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual void start(StateHandler on_state) = 0;
  // Reads 1 to `max_bytes` bytes. The completion gets the bytes, whether the peer ended its data, and an
  // error.
  virtual void receive(std::size_t max_bytes,
                       std::function<void(morvel::Bytes, bool complete, std::optional<NetError>)> done) = 0;
  // Writes all of `bytes` as one message after the writes before it; `done` runs when the system has taken
  // them.
  virtual void send(morvel::Bytes bytes, std::function<void(std::optional<NetError>)> done) = 0;
  // Closes the connection; completions still pending may run afterwards with an error.
  virtual void cancel() = 0;
};

// The advertisement of the listener: instance name, the service type in "local." and the TXT entries.
struct Advertisement {
  std::string name;
  TxtEntries txt;
};

// A TCP listener and its advertisement.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual void start(StateHandler on_state,
                     std::function<void(std::shared_ptr<Connection>)> on_connection) = 0;
  // Publishes the advertisement, or replaces the published one.
  virtual void advertise(const Advertisement& advertisement) = 0;
  // Withdraws the published advertisement; the listener keeps accepting.
  virtual void withdraw() = 0;
  virtual void cancel() = 0;
};

// A browser for the service. `on_results` always gets the complete current set of results.
class Browser {
 public:
  virtual ~Browser() = default;
  virtual void start(StateHandler on_state, std::function<void(std::vector<BrowseResult>)> on_results) = 0;
  virtual void cancel() = 0;
};

class Network {
 public:
  virtual ~Network() = default;
  // A listener bound to a free port. Fails with the system error when no socket can be bound.
  virtual std::expected<std::unique_ptr<Listener>, NetError> listen() = 0;
  virtual std::unique_ptr<Browser> browse() = 0;
  // An outbound connection to a discovered endpoint, not started yet.
  virtual std::shared_ptr<Connection> connect(const Endpoint& endpoint) = 0;
};

// Deferred work on the service executor: the discovery window's expiry. Tests move time by hand.
class Scheduler {
 public:
  virtual ~Scheduler() = default;
  // Runs `task` after `delay` unless cancelled first; answers a token for `cancel`.
  virtual std::uint64_t schedule(std::chrono::milliseconds delay, std::function<void()> task) = 0;
  virtual void cancel(std::uint64_t token) = 0;
};

}  // namespace tovra::nearby
