/*
 * Runs a service that advertises itself, finds peers and carries their byte streams, turning what
 * the network reports into JSON events. After start, work is driven by callbacks that hold weak
 * pointers and check that their browser or channel is still the current one. Browse results fill
 * the endpoint maps that connect reads; inbound and outbound connections meet in add_connection
 * and then share one path for reading, sending and closing. Per-channel and total pending bytes
 * move together, so a channel that leaves the map must take its bytes out of the total.
 */
#include "nearby_bridge.h"

#include <utility>

#include "morvel/encoding.h"

namespace tovra::nearby {

namespace {

std::string_view state_text(LinkState state) {
  switch (state) {
    case LinkState::ready:
      return kStateReady;
    case LinkState::waiting:
      return kStateWaiting;
    case LinkState::failed:
      return kStateFailed;
    case LinkState::cancelled:
      return kStateCancelled;
  }
  return kStateFailed;
}

Json event(std::string_view name) { return Json{{"event", name}}; }

}  // namespace

// A shared_ptr must own the bridge: weak_from_this is empty otherwise, and the callbacks built
// from it would do nothing. The private constructor rules out make_shared.
std::shared_ptr<NearbyBridge> NearbyBridge::create(Network& network, Scheduler& scheduler, Emit emit) {
  return std::shared_ptr<NearbyBridge>(new NearbyBridge(network, scheduler, std::move(emit)));
}

NearbyBridge::NearbyBridge(Network& network, Scheduler& scheduler, Emit emit)
    : network_(network), scheduler_(scheduler), emit_(std::move(emit)) {}

NearbyBridge::StartOutcome NearbyBridge::start(const Json& command) {
  const auto refuse = [&] {
    Json answer = event(kEventError);
    answer["code"] = kInvalidStart;
    emit_(answer);
    return StartOutcome::refused;
  };
  // These checks precede any change of state, so a corrected command can follow a refused first
  // start.
  if (started_) return refuse();
  const auto name = morvel::get_string(command, "name");
  if (!name || !is_valid_service_name(*name)) return refuse();
  const Json* txt_value = morvel::get_member(command, "txt");
  if (txt_value == nullptr) return refuse();
  auto txt = start_txt(*txt_value);
  if (!txt) return refuse();

  // Set before the listener and browser start, because their handlers drop whatever arrives while
  // started_ is false.
  started_ = true;
  auto listener = network_.listen();
  if (!listener) return StartOutcome::listener_failed;
  listener_ = std::move(*listener);
  // Kept after this call so that set_discovery can publish the same entries again after a
  // withdrawal.
  published_service_ = Advertisement{std::string(*name), std::move(*txt)};
  listener_->advertise(*published_service_);
  std::weak_ptr<NearbyBridge> weak = weak_from_this();
  listener_->start(
      [weak](LinkState state, std::optional<NetError> error) {
        if (auto self = weak.lock()) self->on_listener_state(state, error);
      },
      [weak](std::shared_ptr<Connection> connection) {
        if (auto self = weak.lock()) {
          self->on_inbound(std::move(connection));
        } else {
          connection->cancel();
        }
      });
  start_browser();
  arm_discovery_deadline();
  return StartOutcome::started;
}

void NearbyBridge::on_listener_state(LinkState state, const std::optional<NetError>& error) {
  if (!started_) return;
  // Updated before report_state, which tests both readiness flags to decide on the ready event.
  listener_ready_ = state == LinkState::ready;
  report_state(kComponentListener, state,
               state == LinkState::ready || state == LinkState::cancelled ? std::nullopt : error);
}

// The listener keeps accepting after the window closes, so peers arriving then are turned away
// here, as is one that finds 128 channels registered. Neither case emits an event.
void NearbyBridge::on_inbound(std::shared_ptr<Connection> connection) {
  if (!started_ || !discovery_open_ || channels_.size() >= kMaxConnections) {
    connection->cancel();
    return;
  }
  add_connection(std::move(connection), new_uuid_text(), false);
}

void NearbyBridge::start_browser() {
  browser_ = network_.browse();
  // Marks this browser's callbacks. The first browser gets 1; if the window closes and reopens,
  // the next gets 2, and a late result still carrying 1 is ignored instead of being taken for the
  // new set.
  const std::uint64_t generation = ++browser_generation_;
  std::weak_ptr<NearbyBridge> weak = weak_from_this();
  browser_->start(
      [weak, generation](LinkState state, std::optional<NetError> error) {
        if (auto self = weak.lock()) self->on_browser_state(generation, state, error);
      },
      [weak, generation](std::vector<BrowseResult> results) {
        if (auto self = weak.lock()) self->on_browse_results(generation, results);
      });
}

void NearbyBridge::on_browser_state(std::uint64_t generation, LinkState state,
                                    const std::optional<NetError>& error) {
  if (!started_ || browser_ == nullptr || generation != browser_generation_) return;
  browser_ready_ = state == LinkState::ready;
  report_state(kComponentBrowser, state,
               state == LinkState::ready || state == LinkState::cancelled ? std::nullopt : error);
}

// Compares the complete result set with the remembered endpoints. Losses go first, which frees
// places under the limit of 256 before new endpoints are admitted. A known endpoint keeps its id
// and is reported as found again with each set, so the client also sees changed TXT values.
void NearbyBridge::on_browse_results(std::uint64_t generation, const std::vector<BrowseResult>& results) {
  if (!started_ || !discovery_open_ || browser_ == nullptr || generation != browser_generation_) return;
  std::map<std::string, const BrowseResult*> present;
  for (const BrowseResult& result : results) present.emplace(result.endpoint.key, &result);

  for (auto it = endpoint_ids_.begin(); it != endpoint_ids_.end();) {
    if (present.contains(it->first)) {
      ++it;
      continue;
    }
    // Copied because erasing the map entry below destroys the string it refers to.
    const std::string id = it->second;
    endpoints_.erase(id);
    it = endpoint_ids_.erase(it);
    Json lost = event(kEventLost);
    lost["endpointId"] = id;
    emit_(lost);
  }

  for (const BrowseResult& result : results) {
    // An endpoint already known whose TXT record is now absent or unusable is still present, so it
    // is not lost; it just gets no found event and keeps its earlier addresses.
    if (!result.txt) continue;
    const auto txt = reported_txt(*result.txt);
    if (!txt) continue;
    std::string id;
    if (auto known = endpoint_ids_.find(result.endpoint.key); known != endpoint_ids_.end()) {
      id = known->second;
      endpoints_[id] = result.endpoint;  // the addresses may have moved
    } else {
      // Only new endpoints are held to the limit. One skipped here is tried again with the next
      // result set.
      if (endpoints_.size() >= kMaxEndpoints) continue;
      id = new_uuid_text();
      endpoints_.emplace(id, result.endpoint);
      endpoint_ids_.emplace(result.endpoint.key, id);
    }
    Json found = event(kEventFound);
    found["endpointId"] = id;
    found["txt"] = txt_object(*txt);
    emit_(found);
  }
}

void NearbyBridge::cancel_discovery_deadline() {
  if (discovery_deadline_) scheduler_.cancel(*discovery_deadline_);
  discovery_deadline_.reset();
}

void NearbyBridge::arm_discovery_deadline() {
  cancel_discovery_deadline();
  std::weak_ptr<NearbyBridge> weak = weak_from_this();
  discovery_deadline_ = scheduler_.schedule(std::chrono::milliseconds(kDiscoveryWindowMs), [weak] {
    if (auto self = weak.lock()) {
      // The task is already running, so its token is dropped first; otherwise set_discovery would
      // try to cancel it.
      self->discovery_deadline_.reset();
      self->set_discovery(false);
    }
  });
}

// Closing leaves open connections alone and stops only discovery and admission. Enabling an
// already open window keeps the current browser and restarts the full 60 seconds. The flag changes
// before a browser starts because on_browse_results ignores results while it is false.
void NearbyBridge::set_discovery(bool enabled) {
  cancel_discovery_deadline();
  discovery_open_ = enabled;
  if (!enabled) {
    if (browser_) browser_->cancel();
    browser_.reset();
    browser_ready_ = false;
    if (listener_) listener_->withdraw();
    endpoints_.clear();
    endpoint_ids_.clear();
  } else {
    if (listener_ && published_service_) listener_->advertise(*published_service_);
    if (!browser_) start_browser();
    arm_discovery_deadline();
  }
  Json answer = event(kEventDiscoveryWindow);
  answer["open"] = enabled;
  answer["windowId"] = window_id_;
  emit_(answer);
}

void NearbyBridge::connect(const std::string& connection_id, const Json* endpoint_id) {
  const Endpoint* endpoint = nullptr;
  // A missing, non-string or unknown id leaves endpoint null and is refused below. That includes
  // ids from earlier found events once the window has closed, since closing empties endpoints_.
  if (endpoint_id != nullptr && endpoint_id->is_string()) {
    if (auto found = endpoints_.find(endpoint_id->get<std::string>()); found != endpoints_.end()) {
      endpoint = &found->second;
    }
  }
  if (channels_.contains(connection_id) || channels_.size() >= kMaxConnections || endpoint == nullptr) {
    Json answer = event(kEventConnectionClosed);
    answer["connectionId"] = connection_id;
    answer["code"] = kEndpointUnavailable;
    emit_(answer);
    return;
  }
  add_connection(network_.connect(*endpoint), connection_id, true);
}

void NearbyBridge::add_connection(std::shared_ptr<Connection> connection, const std::string& id,
                                  bool outbound) {
  auto channel = std::make_shared<Channel>();
  channel->connection = std::move(connection);
  if (auto old = channels_.find(id); old != channels_.end()) {
    pending_bytes_ -= old->second->pending;
    old->second->connection->cancel();
  }
  // Registered before start, since on_connection_state ignores a channel that is not in the map.
  channels_[id] = channel;
  std::weak_ptr<NearbyBridge> weak = weak_from_this();
  // The channel owns the connection, so a strong pointer in the connection's own handler could
  // keep both alive forever.
  std::weak_ptr<Channel> weak_channel = channel;
  channel->connection->start(
      [weak, weak_channel, id, outbound](LinkState state, std::optional<NetError> error) {
        if (auto self = weak.lock()) self->on_connection_state(id, weak_channel, outbound, state, error);
      });
}

// Compares the channel itself and not just the id: after a close, connect may reuse the id, and a
// late callback of the old connection must not act on the new one.
bool NearbyBridge::is_current(const std::string& id, const std::shared_ptr<Channel>& channel) const {
  const auto found = channels_.find(id);
  return channel != nullptr && found != channels_.end() && found->second == channel;
}

void NearbyBridge::on_connection_state(const std::string& id, const std::weak_ptr<Channel>& weak,
                                       bool outbound, LinkState state, const std::optional<NetError>& error) {
  const std::shared_ptr<Channel> channel = weak.lock();
  if (!is_current(id, channel)) return;
  switch (state) {
    case LinkState::waiting: {
      Json waiting = event(kEventConnectionWaiting);
      waiting["connectionId"] = id;
      // Waiting does not close the channel. Without an error, the default NetError gives
      // NETWORK_ERROR.
      waiting["code"] = network_code(error.value_or(NetError{}));
      emit_(waiting);
      break;
    }
    case LinkState::failed:
      close(id, network_code(error.value_or(NetError{})));
      break;
    case LinkState::cancelled:
      close(id, std::nullopt);
      break;
    case LinkState::ready: {
      // A repeated ready must not start a second chain of reads beside the running one.
      if (channel->ready) break;
      channel->ready = true;
      Json ready = event(kEventConnectionReady);
      ready["connectionId"] = id;
      ready["outbound"] = outbound;
      emit_(ready);
      receive(id, channel);
      break;
    }
  }
}

// Keeps one read outstanding: its completion asks for the next until an error, the end of the data
// or a close. A full read of 65,536 bytes becomes at most 87,384 base64 characters, well below the
// output line limit.
void NearbyBridge::receive(const std::string& id, const std::shared_ptr<Channel>& channel) {
  std::weak_ptr<NearbyBridge> weak = weak_from_this();
  std::weak_ptr<Channel> weak_channel = channel;
  channel->connection->receive(
      kMaxRead, [weak, weak_channel, id](morvel::Bytes bytes, bool complete, std::optional<NetError> error) {
        const auto self = weak.lock();
        const auto channel = weak_channel.lock();
        if (!self || !self->is_current(id, channel)) return;
        // Bytes are reported before error and complete are looked at, so data arriving together
        // with the end of the stream still precedes connection-closed.
        if (!bytes.empty()) {
          Json data = event(kEventData);
          data["connectionId"] = id;
          data["data"] = morvel::encode_base64(bytes);
          self->emit_(data);
          // Writing the event may have ended the service.
          if (!self->is_current(id, channel)) return;
        }
        if (error) {
          self->close(id, network_code(*error));
        } else if (complete) {
          self->close(id, std::nullopt);
        } else {
          self->receive(id, channel);
        }
      });
}

bool NearbyBridge::connection_ready(const std::string& id) const {
  const auto found = channels_.find(id);
  return found != channels_.end() && found->second->ready;
}

// Only registration is checked here, so the caller must have asked connection_ready first. An
// unknown id is ignored without an event.
void NearbyBridge::send(const std::string& connection_id, const std::string& request_id,
                        morvel::Bytes payload) {
  const auto found = channels_.find(connection_id);
  if (found == channels_.end()) return;
  const std::shared_ptr<Channel> channel = found->second;
  const auto n = static_cast<std::int64_t>(payload.size());
  // Reaching a limit exactly is allowed. With 2,000,000 bytes pending, 97,152 more fit, while
  // 100,000 more would make 2,100,000 and close the connection.
  if (channel->pending + n > kMaxPendingPerConnection || pending_bytes_ + n > kMaxPendingTotal) {
    close(connection_id, std::string(kQueueFull));
    return;
  }
  channel->pending += n;
  pending_bytes_ += n;
  std::weak_ptr<NearbyBridge> weak = weak_from_this();
  std::weak_ptr<Channel> weak_channel = channel;
  channel->connection->send(
      std::move(payload), [weak, weak_channel, connection_id, request_id, n](std::optional<NetError> error) {
        const auto self = weak.lock();
        const auto channel = weak_channel.lock();
        // If the channel was closed meanwhile, close or shutdown has already settled its bytes;
        // subtracting again would corrupt the total. No sent event follows then.
        if (!self || !self->is_current(connection_id, channel)) return;
        channel->pending -= n;
        self->pending_bytes_ -= n;
        if (error) {
          self->close(connection_id, network_code(*error));
          return;
        }
        Json sent = event(kEventSent);
        sent["connectionId"] = connection_id;
        sent["requestId"] = request_id;
        self->emit_(sent);
      });
}

void NearbyBridge::close(const std::string& id, std::optional<std::string> code) {
  const auto found = channels_.find(id);
  if (found == channels_.end()) return;
  const std::shared_ptr<Channel> channel = found->second;
  // Erased before cancel and the event, so callbacks caused by the cancellation fail is_current
  // and cannot report a second close. The local pointer keeps the channel alive until the end.
  channels_.erase(found);
  pending_bytes_ -= channel->pending;
  channel->pending = 0;
  channel->connection->cancel();
  Json closed = event(kEventConnectionClosed);
  closed["connectionId"] = id;
  if (code) closed["code"] = *code;
  emit_(closed);
}

void NearbyBridge::report_state(std::string_view component, LinkState state,
                                const std::optional<NetError>& error) {
  Json status = event(kEventStatus);
  status["component"] = component;
  status["state"] = state_text(state);
  if (state == LinkState::waiting || state == LinkState::failed) {
    status["code"] = network_code(error.value_or(NetError{}));
  }
  emit_(status);
  // Whichever component becomes ready second triggers this, after its own status event. The flag
  // is not cleared when a component drops out, so a browser started for a reopened window yields
  // only status events.
  if (listener_ready_ && browser_ready_ && !announced_ready_) {
    announced_ready_ = true;
    Json ready = event(kEventReady);
    ready["protocol"] = kProtocolVersion;
    ready["peerToPeerEnabled"] = true;
    emit_(ready);
  }
}

void NearbyBridge::shutdown() {
  cancel_discovery_deadline();
  // Cleared before the cancellations so that listener and browser reports they cause are dropped.
  started_ = false;
  if (browser_) browser_->cancel();
  browser_.reset();
  if (listener_) listener_->cancel();
  listener_.reset();
  // Emptying the map first makes the connections' callbacks fail is_current, which keeps shutdown
  // free of connection-closed events.
  auto channels = std::move(channels_);
  channels_.clear();
  for (auto& [id, channel] : channels) {
    channel->pending = 0;
    channel->connection->cancel();
  }
  endpoints_.clear();
  endpoint_ids_.clear();
  pending_bytes_ = 0;
}

}  // namespace tovra::nearby
