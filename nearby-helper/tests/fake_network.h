// A network and a scheduler that move only when a test tells them to: listener, browser and connection
// reports are delivered by hand, send completions are held until released, and time advances by hand. Test
// code only.
#pragma once
#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include "network.h"

namespace tovra::nearby::fakes {

// What a fake listener was told, shared between it and the test. It outlives the listener object,
// so a test can still send a report after the code under test has let go.
struct ListenerProbe {
  StateHandler on_state;
  std::function<void(std::shared_ptr<Connection>)> on_connection;
  std::optional<Advertisement> advertised;
  bool cancelled = false;
};

// Each browse() adds a new one and keeps the old, which lets a test report through a browser that
// has been replaced.
struct BrowserProbe {
  StateHandler on_state;
  std::function<void(std::vector<BrowseResult>)> on_results;
  bool cancelled = false;
};

// Calls nothing back by itself. Cancel only sets a flag and keeps the held reads and sends, so a
// test can complete them afterwards as a late completion would.
class FakeConnection final : public Connection {
 public:
  explicit FakeConnection(std::optional<Endpoint> endpoint = std::nullopt) : endpoint(std::move(endpoint)) {}
  void start(StateHandler handler) override { on_state = std::move(handler); }
  void receive(std::size_t max_bytes,
               std::function<void(morvel::Bytes, bool, std::optional<NetError>)> done) override {
    last_read_limit = max_bytes;
    reads.push_back(std::move(done));
  }
  void send(morvel::Bytes bytes, std::function<void(std::optional<NetError>)> done) override {
    sends.push_back({std::move(bytes), std::move(done)});
  }
  void cancel() override { cancelled = true; }

  // Completes the oldest held send.
  void complete_send(std::optional<NetError> error = std::nullopt) {
    // Taken out of the vector before the call, because the callback may send again and move the
    // elements. At least one send must be held.
    auto send = std::move(sends.front());
    sends.erase(sends.begin());
    send.second(error);
  }
  // Completes the pending read.
  void deliver(morvel::Bytes bytes, bool complete = false, std::optional<NetError> error = std::nullopt) {
    // The callback usually asks for the next read at once; removing this one first keeps the new
    // request in the queue. A read must be pending.
    auto read = std::move(reads.front());
    reads.erase(reads.begin());
    read(std::move(bytes), complete, error);
  }

  // Set for connections made by connect; empty for those a test builds as inbound.
  std::optional<Endpoint> endpoint;
  StateHandler on_state;
  std::vector<std::function<void(morvel::Bytes, bool, std::optional<NetError>)>> reads;
  std::vector<std::pair<morvel::Bytes, std::function<void(std::optional<NetError>)>>> sends;
  std::size_t last_read_limit = 0;
  bool cancelled = false;
};

class FakeNetwork final : public Network {
 public:
  std::expected<std::unique_ptr<Listener>, NetError> listen() override {
    // The error stays set, so every listen fails until the test clears it, and no probe is added.
    if (listen_error) return std::unexpected(*listen_error);
    auto probe = std::make_shared<ListenerProbe>();
    listeners.push_back(probe);
    return std::make_unique<FakeListener>(probe);
  }
  std::unique_ptr<Browser> browse() override {
    auto probe = std::make_shared<BrowserProbe>();
    browsers.push_back(probe);
    return std::make_unique<FakeBrowser>(probe);
  }
  std::shared_ptr<Connection> connect(const Endpoint& endpoint) override {
    auto connection = std::make_shared<FakeConnection>(endpoint);
    outbound.push_back(connection);
    return connection;
  }

  // Refers to the newest listener, so listen must have succeeded once before; browser() likewise
  // needs an earlier browse.
  ListenerProbe& listener() { return *listeners.back(); }
  BrowserProbe& browser() { return *browsers.back(); }

  std::optional<NetError> listen_error;
  std::vector<std::shared_ptr<ListenerProbe>> listeners;
  std::vector<std::shared_ptr<BrowserProbe>> browsers;
  std::vector<std::shared_ptr<FakeConnection>> outbound;

 private:
  class FakeListener final : public Listener {
   public:
    explicit FakeListener(std::shared_ptr<ListenerProbe> probe) : probe_(std::move(probe)) {}
    void start(StateHandler on_state,
               std::function<void(std::shared_ptr<Connection>)> on_connection) override {
      probe_->on_state = std::move(on_state);
      probe_->on_connection = std::move(on_connection);
    }
    void advertise(const Advertisement& advertisement) override { probe_->advertised = advertisement; }
    void withdraw() override { probe_->advertised.reset(); }
    void cancel() override { probe_->cancelled = true; }

   private:
    std::shared_ptr<ListenerProbe> probe_;
  };

  class FakeBrowser final : public Browser {
   public:
    explicit FakeBrowser(std::shared_ptr<BrowserProbe> probe) : probe_(std::move(probe)) {}
    void start(StateHandler on_state, std::function<void(std::vector<BrowseResult>)> on_results) override {
      probe_->on_state = std::move(on_state);
      probe_->on_results = std::move(on_results);
    }
    void cancel() override { probe_->cancelled = true; }

   private:
    std::shared_ptr<BrowserProbe> probe_;
  };
};

// Time that moves only by `advance`; due tasks run in the order of their deadlines.
class FakeScheduler final : public Scheduler {
 public:
  std::uint64_t schedule(std::chrono::milliseconds delay, std::function<void()> task) override {
    const std::uint64_t token = next_token_++;
    // Deadlines are kept as absolute fake time, so later steps of the clock need not touch them.
    tasks_.emplace(token, Task{now_ + delay, std::move(task)});
    return token;
  }
  void cancel(std::uint64_t token) override { tasks_.erase(token); }

  // Tasks scheduled by a task run in the same call if they fall due in time. With advance(100ms),
  // a task due at 30 that schedules another 50 later sees the clock at 30, so the second runs at
  // 80 and the clock ends at 100.
  void advance(std::chrono::milliseconds by) {
    const auto until = now_ + by;
    for (;;) {
      // Among equal deadlines the first element wins, and the map is ordered by token, so they run
      // in the order they were scheduled.
      auto next = std::min_element(tasks_.begin(), tasks_.end(),
                                   [](const auto& a, const auto& b) { return a.second.due < b.second.due; });
      // A task due exactly at the end of the step still runs.
      if (next == tasks_.end() || next->second.due > until) break;
      now_ = next->second.due;
      // Moved out and erased first, so the task may schedule or cancel freely and is not found
      // again by the loop.
      auto task = std::move(next->second.run);
      tasks_.erase(next);
      task();
    }
    now_ = until;
  }
  // Lets a test check that no timer was left behind.
  std::size_t armed() const { return tasks_.size(); }

 private:
  struct Task {
    std::chrono::milliseconds due;
    std::function<void()> run;
  };
  std::chrono::milliseconds now_{0};
  std::uint64_t next_token_ = 1;
  std::map<std::uint64_t, Task> tasks_;
};

}  // namespace tovra::nearby::fakes
