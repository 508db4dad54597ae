// In-memory routes for the transport's tests: every device whose route task attached to a route gets a link
// to every other device attached to the same route; the test decides each route's link capacity, how many
// frames are lost, duplicated or delayed (so later ones overtake them), and can cut a link at any time. The
// carriers run as coroutines on the test's io_context. Test code only.
#pragma once
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "channel/channel_frame.h"
#include "channel/route_event.h"
#include "channel/transport.h"

namespace morvel::fakes {

// What happens to frames on a route's links; changed at any time, applied to each frame as it is carried.
struct LinkControls {
  std::size_t capacity = kLocalLinkCapacity;  // of links made from then on
  double loss = 0;                            // share of frames dropped
  double duplicate = 0;                       // share of frames delivered twice
  double reorder = 0;                         // share of frames delayed up to 30 ms, so later ones overtake
};

class MemoryNetwork : public std::enable_shared_from_this<MemoryNetwork> {
 public:
  struct Counters {
    std::size_t carried = 0;
    std::size_t lost = 0;
    std::size_t duplicated = 0;
    std::size_t delayed = 0;
  };

  static std::shared_ptr<MemoryNetwork> make(boost::asio::any_io_executor executor, std::uint32_t seed = 7) {
    return std::shared_ptr<MemoryNetwork>(new MemoryNetwork(std::move(executor), seed));
  }

  void set_controls(const std::string& route, LinkControls controls) {
    std::lock_guard<std::mutex> lock(mutex_);
    controls_[route] = controls;
  }

  // A route task of `member` attached to `route`: links come up between it and every other attached member.
  void attach(const std::string& route, const std::string& member, RouteEventSender events) {
    std::vector<std::string> others;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto& members = attached_[route];
      members.insert_or_assign(member, events);
      for (const auto& [other, sender] : members) {
        if (other != member) others.push_back(other);
      }
    }
    for (const std::string& other : others) connect(route, member, other);
  }

  // The route task ended: its links go down on both sides.
  void detach(const std::string& route, const std::string& member) {
    std::vector<std::string> others;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      attached_[route].erase(member);
      for (const auto& [key, link] : links_) {
        if (std::get<0>(key) != route) continue;
        if (std::get<1>(key) == member) others.push_back(std::get<2>(key));
        if (std::get<2>(key) == member) others.push_back(std::get<1>(key));
      }
    }
    for (const std::string& other : others) cut(route, member, other);
  }

  // Makes (or makes again) the link between two attached members on `route`; an existing one is cut first.
  void connect(const std::string& route, const std::string& a, const std::string& b) {
    cut(route, a, b);
    std::shared_ptr<Link> link;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto members = attached_.find(route);
      if (members == attached_.end()) return;
      auto from_a = members->second.find(a);
      auto from_b = members->second.find(b);
      if (from_a == members->second.end() || from_b == members->second.end()) return;
      link = std::make_shared<Link>();
      link->route = route;
      link->connection_id = route + "-" + std::to_string(++connections_);
      const std::size_t capacity = controls_[route].capacity;
      link->ends[0] = End{a, from_a->second, make_link_queue(capacity)};
      link->ends[1] = End{b, from_b->second, make_link_queue(capacity)};
      links_[key_of(route, a, b)] = link;
    }
    for (int side = 0; side < 2; ++side) {
      const End& end = link->ends[side];
      end.events.post(
          LinkUpEvent{link->ends[1 - side].member, route, link->connection_id, end.queue.second, false});
      boost::asio::co_spawn(executor_, carry(shared_from_this(), link, side), boost::asio::detached);
    }
  }

  // Closes the link between `a` and `b` on `route`: both link tasks end and both sides see it go down.
  void cut(const std::string& route, const std::string& a, const std::string& b) {
    std::shared_ptr<Link> link;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto found = links_.find(key_of(route, a, b));
      if (found == links_.end()) return;
      link = found->second;
      links_.erase(found);
    }
    for (int side = 0; side < 2; ++side) {
      link->ends[side].queue.first->close();
      link->ends[side].events.post(LinkDownEvent{link->ends[1 - side].member, route, link->connection_id});
    }
  }

  // Cuts every link, so that every carrier ends; call it, and let the io_context run, before it is destroyed.
  void shutdown() {
    std::vector<std::tuple<std::string, std::string, std::string>> keys;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& [key, link] : links_) keys.push_back(key);
    }
    for (const auto& [route, a, b] : keys) cut(route, a, b);
  }

  Counters counters(const std::string& route) {
    std::lock_guard<std::mutex> lock(mutex_);
    return counters_[route];
  }

  // A factory of route tasks on `route`: each attaches the room's member and stays until it is cancelled.
  RouteFactory factory(std::string route) {
    std::weak_ptr<MemoryNetwork> weak = shared_from_this();
    return [weak, route](RouteTaskContext context) { return run_route(weak, route, std::move(context)); };
  }

 private:
  struct End {
    std::string member;
    RouteEventSender events{nullptr};
    std::pair<std::shared_ptr<BoundedQueue<LinkMessage>>, LinkHandle> queue;
  };
  struct Link {
    std::string route;
    std::string connection_id;
    End ends[2];
  };

  MemoryNetwork(boost::asio::any_io_executor executor, std::uint32_t seed)
      : executor_(std::move(executor)), random_(seed) {}

  // One route task; its arguments live in its own frame, whatever becomes of the factory.
  static boost::asio::awaitable<void> run_route(std::weak_ptr<MemoryNetwork> weak, std::string route,
                                                RouteTaskContext context) {
    auto network = weak.lock();
    if (!network) co_return;
    network->attach(route, context.own_member_id, context.events);
    WakeSignal never;
    try {
      co_await never.wait();
    } catch (...) {
    }
    network->detach(route, context.own_member_id);
  }

  static std::tuple<std::string, std::string, std::string> key_of(const std::string& route,
                                                                  const std::string& a,
                                                                  const std::string& b) {
    return a < b ? std::tuple(route, a, b) : std::tuple(route, b, a);
  }

  // Carries what side `side` offers to its link to the other side's route-event queue.
  static boost::asio::awaitable<void> carry(std::shared_ptr<MemoryNetwork> self, std::shared_ptr<Link> link,
                                            int side) {
    const auto queue = link->ends[side].queue.first;
    const End& to = link->ends[1 - side];
    const std::string from = link->ends[side].member;
    for (;;) {
      std::optional<LinkMessage> message = co_await queue->receive();
      if (!message) break;
      // The member dropped the session on this link: like a real link task, the link ends and comes up
      // again as a new connection.
      if (is_reconnect_marker_frame(message->frame)) {
        boost::asio::post(self->executor_, [self, route = link->route, a = from, b = to.member] {
          self->connect(route, a, b);
        });
        break;
      }
      double lose = 0, twice = 0, late = 0;
      {
        std::lock_guard<std::mutex> lock(self->mutex_);
        const LinkControls controls = self->controls_[link->route];
        std::uniform_real_distribution<double> draw(0.0, 1.0);
        lose = draw(self->random_) < controls.loss ? 1 : 0;
        twice = draw(self->random_) < controls.duplicate ? 1 : 0;
        late = draw(self->random_) < controls.reorder ? 1 + static_cast<double>(self->random_() % 30) : 0;
        Counters& counters = self->counters_[link->route];
        ++counters.carried;
        if (lose != 0) ++counters.lost;
        if (twice != 0) ++counters.duplicated;
        if (late != 0) ++counters.delayed;
      }
      if (lose != 0) continue;
      FrameEvent event{from, link->route, link->connection_id, std::move(message->frame)};
      for (int copy = 0; copy < (twice != 0 ? 2 : 1); ++copy) {
        if (late == 0) {
          to.events.post(event);
          continue;
        }
        boost::asio::co_spawn(
            self->executor_,
            [](RouteEventSender events, FrameEvent delayed,
               std::chrono::milliseconds wait) -> boost::asio::awaitable<void> {
              boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, wait);
              co_await timer.async_wait(boost::asio::use_awaitable);
              events.post(std::move(delayed));
            }(to.events, event, std::chrono::milliseconds(static_cast<int>(late))),
            boost::asio::detached);
      }
    }
  }

  boost::asio::any_io_executor executor_;
  std::mutex mutex_;
  std::mt19937 random_;
  std::map<std::string, LinkControls> controls_;
  std::map<std::string, std::map<std::string, RouteEventSender>> attached_;
  std::map<std::tuple<std::string, std::string, std::string>, std::shared_ptr<Link>> links_;
  std::map<std::string, Counters> counters_;
  std::uint64_t connections_ = 0;
};

}  // namespace morvel::fakes
