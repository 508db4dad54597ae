/*
 * Announces and finds services through the Avahi daemon and carries the connections themselves
 * over plain TCP. Two threads meet here: Avahi's own, which runs the callbacks under Avahi's lock,
 * and the executor, which runs the callers' handlers and takes that lock for its calls into Avahi.
 * Callbacks never call a handler directly; they post a task that holds only a weak pointer, so a
 * task arriving after its target is gone does nothing. One daemon connection is shared by the
 * listener and browsers, which follow its state as watchers and publish or browse once it runs.
 */
#include "avahi_network.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/address.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <boost/asio/post.hpp>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "tcp.h"

namespace tovra::nearby {

namespace asio = boost::asio;

namespace {

// Avahi names the domain without the trailing dot.
constexpr const char* kAvahiDomain = "local";

NetError dns_error(int avahi_error) { return NetError{NetError::Kind::dns, avahi_error}; }

// Holds Avahi's lock for the scope: every call into Avahi from the executor happens under it.
class AvahiLock {
 public:
  // The lock is not recursive and Avahi's thread already holds it during a callback, so this must
  // not be used inside one, nor twice in nested calls on the executor.
  explicit AvahiLock(AvahiThreadedPoll* poll) : poll_(poll) { avahi_threaded_poll_lock(poll_); }
  ~AvahiLock() { avahi_threaded_poll_unlock(poll_); }
  AvahiLock(const AvahiLock&) = delete;
  AvahiLock& operator=(const AvahiLock&) = delete;

 private:
  AvahiThreadedPoll* poll_;
};

// Something on the executor that follows the daemon connection's state.
class ClientWatcher {
 public:
  virtual ~ClientWatcher() = default;
  virtual void on_client_state(AvahiClientState state, int error) = 0;
};

// The daemon connection, shared by the network, its listener and its browsers.
class AvahiCore : public std::enable_shared_from_this<AvahiCore> {
 public:
  explicit AvahiCore(asio::io_context& io) : io_(io) {}

  // Must be called once the core is owned by a shared_ptr, because post() relies on
  // weak_from_this(). A failure is not returned: it stays in state_ and error_, and watchers hear
  // of it when they start.
  void open() {
    poll_ = avahi_threaded_poll_new();
    if (poll_ == nullptr) {
      state_ = AVAHI_CLIENT_FAILURE;
      error_ = AVAHI_ERR_NO_MEMORY;
      return;
    }
    int error = 0;
    // Waits for a daemon that is not running yet instead of failing at once.
    client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL,
                               &AvahiCore::client_callback, this, &error);
    if (client_ == nullptr) {
      state_ = AVAHI_CLIENT_FAILURE;
      error_ = error;
      return;
    }
    // Avahi's thread is not running yet, so the state can be read and stored here without the
    // lock. The thread starts last, when both members are in place.
    state_ = avahi_client_get_state(client_);
    if (state_ == AVAHI_CLIENT_CONNECTING) error_ = AVAHI_ERR_NO_DAEMON;
    avahi_threaded_poll_start(poll_);
  }

  // Stopping the thread first means that no callback can run while the client is taken down. The
  // poll goes last because the client is still attached to it when freed.
  ~AvahiCore() {
    if (poll_ != nullptr) avahi_threaded_poll_stop(poll_);
    if (client_ != nullptr) avahi_client_free(client_);
    if (poll_ != nullptr) avahi_threaded_poll_free(poll_);
  }

  asio::io_context& io() { return io_; }
  AvahiThreadedPoll* poll() { return poll_; }
  AvahiClient* client() { return client_; }
  // The executor's copy of the state. It changes only when a posted change is handled, so it can
  // lag behind what Avahi already knows.
  AvahiClientState state() const { return state_; }
  int error() const { return error_; }

  // Held weakly, so watching does not keep a listener or browser alive; expired entries are
  // dropped at the next state change. Only later changes are told, which is why each start() also
  // posts the current state.
  void watch(const std::shared_ptr<ClientWatcher>& watcher) { watchers_.push_back(watcher); }

  // Posts `task` to the executor, to run only while this core exists. Any thread.
  template <class Task>
  void post(Task task) {
    // asio::post never runs the task inside the call, so it can be used with Avahi's lock held.
    // The locked pointer keeps the core alive until the task returns.
    asio::post(io_, [weak = weak_from_this(), task = std::move(task)]() mutable {
      if (auto self = weak.lock()) task(*self);
    });
  }

 private:
  static void client_callback(AvahiClient* client, AvahiClientState state, void* userdata) {
    auto* core = static_cast<AvahiCore*>(userdata);
    // Uses the client passed in, since Avahi can call this from within avahi_client_new, before
    // client_ is set. The error is read now, as the client's last error may be another one by the
    // time the task runs.
    const int error =
        state == AVAHI_CLIENT_FAILURE || state == AVAHI_CLIENT_CONNECTING
            ? (state == AVAHI_CLIENT_CONNECTING ? AVAHI_ERR_NO_DAEMON : avahi_client_errno(client))
            : 0;
    core->post([state, error](AvahiCore& self) { self.on_state(state, error); });
  }

  void on_state(AvahiClientState state, int error) {
    state_ = state;
    error_ = error;
    // Strong references are collected before the first call, so a handler that adds a watcher or
    // drops one cannot disturb the iteration or destroy a watcher still to be called.
    std::vector<std::shared_ptr<ClientWatcher>> live;
    for (auto it = watchers_.begin(); it != watchers_.end();) {
      if (auto watcher = it->lock()) {
        live.push_back(std::move(watcher));
        ++it;
      } else {
        it = watchers_.erase(it);
      }
    }
    for (const auto& watcher : live) watcher->on_client_state(state, error);
  }

  asio::io_context& io_;
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  AvahiClientState state_ = AVAHI_CLIENT_CONNECTING;
  int error_ = 0;
  std::vector<std::weak_ptr<ClientWatcher>> watchers_;
};

// What the listener reports, from the daemon connection's state.
void report_client_state(const StateHandler& on_state, AvahiClientState state, int error) {
  switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
      on_state(LinkState::ready, std::nullopt);
      break;
    case AVAHI_CLIENT_FAILURE:
      on_state(LinkState::failed, dns_error(error));
      break;
    case AVAHI_CLIENT_CONNECTING:
      on_state(LinkState::waiting, dns_error(error));
      break;
    default:
      break;  // registering a host name: a passing state
  }
}

// The listener: a TCP acceptor plus an entry group that publishes it while advertised.
class AvahiListenerState final : public ClientWatcher,
                                 public std::enable_shared_from_this<AvahiListenerState> {
 public:
  AvahiListenerState(std::shared_ptr<AvahiCore> core, std::shared_ptr<TcpAcceptor> acceptor)
      : core_(std::move(core)), acceptor_(std::move(acceptor)) {}

  ~AvahiListenerState() override { cancel(); }

  // The object must already be owned by a shared_ptr. Accepting connections begins at once,
  // whatever the daemon's state; the posted task then reports that state, which watch() alone
  // would not do until it changed.
  void start(StateHandler on_state, std::function<void(std::shared_ptr<Connection>)> on_connection) {
    on_state_ = std::move(on_state);
    acceptor_->start(std::move(on_connection));
    core_->watch(shared_from_this());
    core_->post([weak = weak_from_this()](AvahiCore& core) {
      if (auto self = weak.lock(); self && !self->cancelled_)
        self->on_client_state(core.state(), core.error());
    });
  }

  // Can be called before the daemon runs: publish() then returns without doing anything, and the
  // stored advertisement goes out when the running state arrives. Setting name_ again also drops
  // an alternative name taken after an earlier collision.
  void advertise(const Advertisement& advertisement) {
    advertisement_ = advertisement;
    name_ = advertisement.name;
    publish();
  }

  // Clearing the advertisement keeps a later return of the daemon from publishing it again. The
  // group is emptied but kept for the next advertise().
  void withdraw() {
    advertisement_.reset();
    if (group_ != nullptr) {
      AvahiLock lock(core_->poll());
      avahi_entry_group_reset(group_);
    }
  }

  // Runs from the handle and again from the destructor, so a second call returns at once. Once the
  // group is freed under the lock, no group callback can reach this object through its raw
  // pointer.
  void cancel() {
    if (cancelled_) return;
    cancelled_ = true;
    acceptor_->cancel();
    if (group_ != nullptr) {
      AvahiLock lock(core_->poll());
      avahi_entry_group_free(group_);
      group_ = nullptr;
    }
    on_state_ = nullptr;
  }

  void on_client_state(AvahiClientState state, int error) override {
    if (cancelled_) return;
    if (state == AVAHI_CLIENT_S_RUNNING) {
      publish();
    } else if (state == AVAHI_CLIENT_S_COLLISION || state == AVAHI_CLIENT_S_REGISTERING) {
      // The host name changes: the records are published again once the daemon runs.
      if (group_ != nullptr) {
        AvahiLock lock(core_->poll());
        avahi_entry_group_reset(group_);
      }
    } else if (state == AVAHI_CLIENT_FAILURE) {
      // The group belongs to the failed connection; with the pointer null, a later publish() makes
      // a new one.
      if (group_ != nullptr) {
        AvahiLock lock(core_->poll());
        avahi_entry_group_free(group_);
        group_ = nullptr;
      }
    }
    // A state can arrive twice, from the task posted by start() and from the watch itself. The
    // handler is told once, while publish() above may run again, since it resets the group first.
    if (on_state_ && state != last_reported_) {
      last_reported_ = state;
      report_client_state(on_state_, state, error);
    }
  }

 private:
  // Called by Avahi with its lock held, so it only picks out the two bad outcomes and hands them
  // to the executor. The client's error is read here, before another call can replace it.
  static void group_callback(AvahiEntryGroup*, AvahiEntryGroupState state, void* userdata) {
    auto* self = static_cast<AvahiListenerState*>(userdata);
    if (state != AVAHI_ENTRY_GROUP_COLLISION && state != AVAHI_ENTRY_GROUP_FAILURE) return;
    const int error = state == AVAHI_ENTRY_GROUP_FAILURE ? avahi_client_errno(self->core_->client()) : 0;
    self->core_->post([weak = self->weak_from_this(), state, error](AvahiCore&) {
      if (auto listener = weak.lock()) listener->on_group_state(state, error);
    });
  }

  void on_group_state(AvahiEntryGroupState state, int error) {
    if (cancelled_) return;
    if (state == AVAHI_ENTRY_GROUP_COLLISION) {
      // Another device took the instance name: publish under the next alternative.
      char* alternative = avahi_alternative_service_name(name_.c_str());
      // Avahi counts up, so "lamp" becomes "lamp #2" and then "lamp #3". The string is allocated
      // for the caller and is copied before being freed.
      name_ = alternative;
      avahi_free(alternative);
      publish();
    } else if (on_state_) {
      on_state_(LinkState::failed, dns_error(error));
    }
  }

  // Called on each event that might allow publishing; it returns quietly unless there is an
  // advertisement and the daemon runs. It takes Avahi's lock itself, so callers must not hold it.
  void publish() {
    if (cancelled_ || !advertisement_ || core_->state() != AVAHI_CLIENT_S_RUNNING) return;
    AvahiLock lock(core_->poll());
    if (group_ == nullptr) {
      group_ = avahi_entry_group_new(core_->client(), &AvahiListenerState::group_callback, this);
      if (group_ == nullptr) {
        report_failure(avahi_client_errno(core_->client()));
        return;
      }
    }
    // Removes what an earlier call added, so repeated publishing leaves one service in the group,
    // under the current name.
    avahi_entry_group_reset(group_);
    AvahiStringList* txt = nullptr;
    for (const auto& [key, value] : advertisement_->txt) {
      txt = avahi_string_list_add_pair(txt, key.c_str(), value.c_str());
    }
    // The unspecified interface and protocol announce the service on every one the daemon uses,
    // and the null host stands for this machine's own name. The call does not take over the TXT
    // list, which is freed right after.
    int result = avahi_entry_group_add_service_strlst(
        group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0), name_.c_str(),
        std::string(kServiceType).c_str(), kAvahiDomain, nullptr, acceptor_->port(), txt);
    avahi_string_list_free(txt);
    // A name already used by a service on this machine is refused at once, whereas a clash with
    // another device arrives later through group_callback. The retry is posted because this call
    // still holds the lock that publish() would take again.
    if (result == AVAHI_ERR_COLLISION) {
      char* alternative = avahi_alternative_service_name(name_.c_str());
      name_ = alternative;
      avahi_free(alternative);
      core_->post([weak = weak_from_this()](AvahiCore&) {
        if (auto self = weak.lock()) self->publish();
      });
      return;
    }
    // Adding only fills the group; nothing is announced until it is committed.
    if (result >= 0) result = avahi_entry_group_commit(group_);
    if (result < 0) report_failure(result);
  }

  // Posted instead of called, because publish() holds Avahi's lock here and the handler may well
  // call cancel(), which takes it too.
  void report_failure(int error) {
    core_->post([weak = weak_from_this(), error](AvahiCore&) {
      if (auto self = weak.lock(); self && !self->cancelled_ && self->on_state_) {
        self->on_state_(LinkState::failed, dns_error(error));
      }
    });
  }

  std::shared_ptr<AvahiCore> core_;
  std::shared_ptr<TcpAcceptor> acceptor_;
  StateHandler on_state_;
  // Set while the service should be visible, even if the daemon is not running at the moment.
  std::optional<Advertisement> advertisement_;
  // The name in use, which differs from the advertised one after a collision.
  std::string name_;
  AvahiEntryGroup* group_ = nullptr;
  std::optional<AvahiClientState> last_reported_;
  bool cancelled_ = false;
};

class AvahiListener final : public Listener {
 public:
  explicit AvahiListener(std::shared_ptr<AvahiListenerState> state) : state_(std::move(state)) {}
  // A posted task can keep the state alive a little longer than this handle, so cancelling cannot
  // wait for the state's own destructor.
  ~AvahiListener() override { state_->cancel(); }
  void start(StateHandler on_state, std::function<void(std::shared_ptr<Connection>)> on_connection) override {
    state_->start(std::move(on_state), std::move(on_connection));
  }
  void advertise(const Advertisement& advertisement) override { state_->advertise(advertisement); }
  void withdraw() override { state_->withdraw(); }
  void cancel() override { state_->cancel(); }

 private:
  std::shared_ptr<AvahiListenerState> state_;
};

// One resolution of a service on one interface and protocol.
struct Resolution {
  // Null if Avahi could not create it; the entry then stays in the table without an address.
  AvahiServiceResolver* resolver = nullptr;
  // Empty until the service is resolved and again after a failed resolution; such entries are left
  // out of the results.
  std::optional<SocketAddress> address;
  TxtEntries txt;
};

using ResolutionKey = std::tuple<std::string, AvahiIfIndex, AvahiProtocol>;  // name, interface, protocol

// The most service instances a browser resolves at once (each name counts once per interface and protocol):
// four times the endpoints the bridge remembers, so a genuine device among them still has room on the usual
// two protocols and a few interfaces.
constexpr std::size_t kMaxResolutions = 4 * kMaxEndpoints;

// The part of a browser that Avahi's thread touches, always under Avahi's lock.
struct BrowseTable {
  std::map<ResolutionKey, Resolution> resolutions;
};

// The browser: a service browser whose finds are resolved; every change posts the complete set.
class AvahiBrowserState final : public ClientWatcher, public std::enable_shared_from_this<AvahiBrowserState> {
 public:
  explicit AvahiBrowserState(std::shared_ptr<AvahiCore> core) : core_(std::move(core)) {}
  ~AvahiBrowserState() override { cancel(); }

  void start(StateHandler on_state, std::function<void(std::vector<BrowseResult>)> on_results) {
    on_state_ = std::move(on_state);
    on_results_ = std::move(on_results);
    core_->watch(shared_from_this());
    core_->post([weak = weak_from_this()](AvahiCore& core) {
      if (auto self = weak.lock(); self && !self->cancelled_)
        self->on_client_state(core.state(), core.error());
    });
  }

  void cancel() {
    if (cancelled_) return;
    cancelled_ = true;
    free_browser();
    on_state_ = nullptr;
    on_results_ = nullptr;
  }

  void on_client_state(AvahiClientState state, int error) override {
    if (cancelled_) return;
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        // The running state can be reported more than once, and the test keeps that from opening a
        // second browser. After a failure the pointer is null, so a new one is opened.
        if (browser_ == nullptr) open_browser();
        break;
      case AVAHI_CLIENT_FAILURE:
        free_browser();
        on_state_(LinkState::failed, dns_error(error));
        break;
      case AVAHI_CLIENT_CONNECTING:
        on_state_(LinkState::waiting, dns_error(error));
        break;
      default:
        break;
    }
  }

 private:
  void open_browser() {
    AvahiLock lock(core_->poll());
    browser_ = avahi_service_browser_new(
        core_->client(), AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, std::string(kServiceType).c_str(), kAvahiDomain,
        static_cast<AvahiLookupFlags>(0), &AvahiBrowserState::browse_callback, this);
    const int error = browser_ == nullptr ? avahi_client_errno(core_->client()) : 0;
    // The outcome is posted so that the handler runs without Avahi's lock. The error was read
    // while the lock was still held, before another call could change it.
    core_->post([weak = weak_from_this(), error](AvahiCore&) {
      auto self = weak.lock();
      if (!self || self->cancelled_) return;
      if (error != 0) {
        self->on_state_(LinkState::failed, dns_error(error));
      } else {
        self->on_state_(LinkState::ready, std::nullopt);
      }
    });
  }

  // The callbacks hold a raw pointer to this object, so its resolvers and browser are freed under
  // the lock: none can be halfway through, and none comes afterwards.
  void free_browser() {
    AvahiLock lock(core_->poll());
    for (auto& [key, resolution] : table_.resolutions) {
      if (resolution.resolver != nullptr) avahi_service_resolver_free(resolution.resolver);
    }
    table_.resolutions.clear();
    if (browser_ != nullptr) avahi_service_browser_free(browser_);
    browser_ = nullptr;
  }

  // Avahi's thread, under its lock.
  static void browse_callback(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                              AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                              AvahiLookupResultFlags, void* userdata) {
    auto* self = static_cast<AvahiBrowserState*>(userdata);
    switch (event) {
      case AVAHI_BROWSER_NEW: {
        ResolutionKey key{name, interface, protocol};
        if (self->table_.resolutions.contains(key)) return;
        // Anyone on the network can announce services: past the bound, new ones are not resolved at all.
        if (self->table_.resolutions.size() >= kMaxResolutions) return;
        Resolution resolution;
        // Asks for an address of the same protocol the service was seen on. The resolver stays
        // open after its first answer, so later changes of address or TXT data arrive through
        // resolve_callback as well.
        resolution.resolver = avahi_service_resolver_new(
            self->core_->client(), interface, protocol, name, type, domain, protocol,
            static_cast<AvahiLookupFlags>(0), &AvahiBrowserState::resolve_callback, self);
        // Avahi's lock is held throughout, so the entry is in the table before the resolver can
        // deliver an answer to look up.
        self->table_.resolutions.emplace(std::move(key), std::move(resolution));
        return;
      }
      case AVAHI_BROWSER_REMOVE: {
        const auto found = self->table_.resolutions.find(ResolutionKey{name, interface, protocol});
        if (found == self->table_.resolutions.end()) return;
        if (found->second.resolver != nullptr) avahi_service_resolver_free(found->second.resolver);
        self->table_.resolutions.erase(found);
        // Only this interface and protocol are gone: a service also resolved on another one stays
        // in the results with that address.
        self->post_results();
        return;
      }
      case AVAHI_BROWSER_FAILURE: {
        const int error = avahi_client_errno(self->core_->client());
        self->core_->post([weak = self->weak_from_this(), error](AvahiCore&) {
          if (auto browser = weak.lock(); browser && !browser->cancelled_) {
            browser->on_state_(LinkState::failed, dns_error(error));
          }
        });
        return;
      }
      default:
        return;
    }
  }

  // Avahi's thread, under its lock.
  static void resolve_callback(AvahiServiceResolver*, AvahiIfIndex interface, AvahiProtocol protocol,
                               AvahiResolverEvent event, const char* name, const char*, const char*,
                               const char*, const AvahiAddress* address, uint16_t port, AvahiStringList* txt,
                               AvahiLookupResultFlags, void* userdata) {
    auto* self = static_cast<AvahiBrowserState*>(userdata);
    const auto found = self->table_.resolutions.find(ResolutionKey{name, interface, protocol});
    if (found == self->table_.resolutions.end()) return;
    Resolution& resolution = found->second;
    // The entry and its resolver are kept, so a later answer can fill in the address again; until
    // then the service is missing from the results.
    if (event != AVAHI_RESOLVER_FOUND || address == nullptr) {
      resolution.address.reset();
      self->post_results();
      return;
    }
    char text[AVAHI_ADDRESS_STR_MAX] = {};
    avahi_address_snprint(text, sizeof text, address);
    std::string host = text;
    // A link-local address means nothing without its link, so the interface is appended: on
    // interface 3 the host ends in "%3".
    if (address->proto == AVAHI_PROTO_INET6 && host.starts_with("fe80")) {
      host += "%" + std::to_string(interface);
    }
    resolution.address = SocketAddress{host, port};
    // emplace below never overwrites, so without clearing, the values of an earlier answer would
    // win over the new ones.
    resolution.txt.clear();
    for (AvahiStringList* entry = txt; entry != nullptr; entry = avahi_string_list_get_next(entry)) {
      char* key = nullptr;
      char* value = nullptr;
      size_t size = 0;
      // On success the key and value are allocated for the caller, hence the two frees. An entry
      // without "=" has a null value and is stored as an empty string.
      if (avahi_string_list_get_pair(entry, &key, &value, &size) != 0) continue;
      // The first entry of a key counts, as DNS-SD readers do.
      resolution.txt.emplace(key, value != nullptr ? std::string(value, size) : std::string());
      avahi_free(key);
      avahi_free(value);
    }
    self->post_results();
  }

  // Avahi's thread or the executor, under Avahi's lock: one result per instance name, with every address it
  // was resolved at.
  void post_results() {
    std::map<std::string, BrowseResult> by_name;
    for (const auto& [key, resolution] : table_.resolutions) {
      if (!resolution.address) continue;
      const std::string& name = std::get<0>(key);
      auto [entry, inserted] = by_name.try_emplace(name);
      if (inserted) {
        entry->second.endpoint.key = name;
        entry->second.txt = resolution.txt;
      }
      entry->second.endpoint.addresses.push_back(*resolution.address);
    }
    std::vector<BrowseResult> results;
    for (auto& [name, result] : by_name) {
      // IPv4 first: a link-local IPv6 address is the less likely one to be reachable.
      std::stable_partition(result.endpoint.addresses.begin(), result.endpoint.addresses.end(),
                            [](const SocketAddress& a) { return a.host.find(':') == std::string::npos; });
      results.push_back(std::move(result));
    }
    // The task owns a full copy of the results, so the executor needs neither the table nor the
    // lock. An empty set is posted too, which is how the receiver learns that the last service has
    // gone.
    core_->post([weak = weak_from_this(), results = std::move(results)](AvahiCore&) mutable {
      if (auto self = weak.lock(); self && !self->cancelled_ && self->on_results_) {
        self->on_results_(std::move(results));
      }
    });
  }

  std::shared_ptr<AvahiCore> core_;
  StateHandler on_state_;
  std::function<void(std::vector<BrowseResult>)> on_results_;
  AvahiServiceBrowser* browser_ = nullptr;
  BrowseTable table_;
  bool cancelled_ = false;
};

class AvahiBrowser final : public Browser {
 public:
  explicit AvahiBrowser(std::shared_ptr<AvahiBrowserState> state) : state_(std::move(state)) {}
  // Ends the browsing with the handle, even if a posted task still holds the state for a moment.
  ~AvahiBrowser() override { state_->cancel(); }
  void start(StateHandler on_state, std::function<void(std::vector<BrowseResult>)> on_results) override {
    state_->start(std::move(on_state), std::move(on_results));
  }
  void cancel() override { state_->cancel(); }

 private:
  std::shared_ptr<AvahiBrowserState> state_;
};

class AvahiNetwork final : public Network {
 public:
  // The core is owned by core_ before open() runs, as the tasks posted during opening need a weak
  // pointer to it.
  explicit AvahiNetwork(asio::io_context& io) : core_(std::make_shared<AvahiCore>(io)) { core_->open(); }

  std::expected<std::unique_ptr<Listener>, NetError> listen() override {
    auto acceptor = TcpAcceptor::open(core_->io(), asio::ip::address_v6::any(), {});
    // IPv4 is tried only if the IPv6 acceptor cannot be opened; when both fail, the caller gets
    // the error of the IPv4 attempt.
    if (!acceptor) acceptor = TcpAcceptor::open(core_->io(), asio::ip::address_v4::any(), {});
    if (!acceptor) return std::unexpected(acceptor.error());
    return std::make_unique<AvahiListener>(std::make_shared<AvahiListenerState>(core_, std::move(*acceptor)));
  }

  std::unique_ptr<Browser> browse() override {
    return std::make_unique<AvahiBrowser>(std::make_shared<AvahiBrowserState>(core_));
  }

  // Needs no daemon: the addresses were resolved while browsing and are passed on in the
  // endpoint's order, which post_results() arranged with IPv4 first.
  std::shared_ptr<Connection> connect(const Endpoint& endpoint) override {
    return TcpConnection::outbound(core_->io(), endpoint.addresses, {});
  }

 private:
  // Listeners and browsers hold the core as well, so the daemon connection lasts until the last of
  // them is gone, even after the network itself.
  std::shared_ptr<AvahiCore> core_;
};

}  // namespace

std::unique_ptr<Network> make_avahi_network(asio::io_context& io) {
  return std::make_unique<AvahiNetwork>(io);
}

}  // namespace tovra::nearby
