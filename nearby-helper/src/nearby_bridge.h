// NearbyBridge: the network service of TovraNearby. It owns the listener and its advertisement, the browser
// and the discovered endpoints, the open connections with their unconfirmed bytes, and the discovery window,
// and reports everything through `emit`. Used by the command dispatcher (commands.h) and the program entry.
// Confined to the service executor: every method and every network callback runs there; no locks.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "network.h"
#include "protocol.h"

namespace tovra::nearby {

// Writes one event. Called only on the service executor.
using Emit = std::function<void(const Json&)>;

class NearbyBridge : public std::enable_shared_from_this<NearbyBridge> {
 public:
  // The network and the scheduler outlive the bridge.
  static std::shared_ptr<NearbyBridge> create(Network& network, Scheduler& scheduler, Emit emit);

  enum class StartOutcome { started, refused, listener_failed };
  // "start": refuses a second start or a bad `name` / `txt` (emits "INVALID_START" itself); otherwise marks
  // the service started, listens, advertises, browses and arms the 60 s window. `listener_failed` when no
  // listener could be made (the service stays started; the caller emits "LISTENER_START_FAILED").
  StartOutcome start(const Json& command);
  bool started() const { return started_; }

  // The id the next "discovery-window" event carries.
  void set_window_id(std::string window_id) { window_id_ = std::move(window_id); }
  // Opens (advertisement back, a browser, 60 s from now) or closes (browser gone, advertisement withdrawn,
  // endpoints forgotten without "lost") the discovery window; emits "discovery-window".
  void set_discovery(bool enabled);

  // "connect" after its `connectionId` check: "connection-closed" ENDPOINT_UNAVAILABLE when the id is in use,
  // 128 connections are open, or `endpoint_id` names no remembered endpoint; otherwise opens the connection.
  void connect(const std::string& connection_id, const Json* endpoint_id);

  bool has_connection(const std::string& id) const { return channels_.contains(id); }
  bool connection_ready(const std::string& id) const;

  // Hands `payload` (1 to 786,436 bytes) to a ready connection; closes it with QUEUE_FULL when a pending
  // limit would be exceeded. Its completion emits "sent" or closes the connection with the network code.
  void send(const std::string& connection_id, const std::string& request_id, morvel::Bytes payload);

  // Closes a registered connection and emits "connection-closed" (with `code` when given); unknown ids are
  // ignored.
  void close(const std::string& id, std::optional<std::string> code);

  // Stops everything without emitting: the window's expiry, the browser, the listener, every connection.
  void shutdown();

  // Counts, for tests and invariants.
  std::int64_t pending_bytes() const { return pending_bytes_; }
  std::size_t connection_count() const { return channels_.size(); }
  std::size_t endpoint_count() const { return endpoints_.size(); }
  bool discovery_open() const { return discovery_open_; }

 private:
  struct Channel {
    std::shared_ptr<Connection> connection;
    std::int64_t pending = 0;
    bool ready = false;
  };

  NearbyBridge(Network& network, Scheduler& scheduler, Emit emit);

  void start_browser();
  void arm_discovery_deadline();
  void cancel_discovery_deadline();
  void add_connection(std::shared_ptr<Connection> connection, const std::string& id, bool outbound);
  void receive(const std::string& id, const std::shared_ptr<Channel>& channel);
  bool is_current(const std::string& id, const std::shared_ptr<Channel>& channel) const;
  void report_state(std::string_view component, LinkState state, const std::optional<NetError>& error);
  void on_listener_state(LinkState state, const std::optional<NetError>& error);
  void on_inbound(std::shared_ptr<Connection> connection);
  void on_browser_state(std::uint64_t generation, LinkState state, const std::optional<NetError>& error);
  void on_browse_results(std::uint64_t generation, const std::vector<BrowseResult>& results);
  void on_connection_state(const std::string& id, const std::weak_ptr<Channel>& weak, bool outbound,
                           LinkState state, const std::optional<NetError>& error);

  Network& network_;
  Scheduler& scheduler_;
  Emit emit_;

  std::unique_ptr<Listener> listener_;
  std::unique_ptr<Browser> browser_;
  std::uint64_t browser_generation_ = 0;             // tells reports of a replaced browser apart
  std::map<std::string, Endpoint> endpoints_;        // endpoint id → endpoint
  std::map<std::string, std::string> endpoint_ids_;  // endpoint key → endpoint id; the exact inverse
  std::map<std::string, std::shared_ptr<Channel>> channels_;
  std::int64_t pending_bytes_ = 0;
  bool started_ = false;
  bool listener_ready_ = false;
  bool browser_ready_ = false;
  bool announced_ready_ = false;
  std::optional<Advertisement> published_service_;
  bool discovery_open_ = true;
  std::string window_id_;
  std::optional<std::uint64_t> discovery_deadline_;
};

}  // namespace tovra::nearby
