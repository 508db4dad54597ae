// Delays that run only when the test moves time forward, on the test's own thread, in the order they fall
// due. Test code only.
#pragma once
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "shell/window_state.h"

namespace morvel::fakes {

class FakeDelays final : public Delays {
 public:
  void after(std::chrono::milliseconds delay, std::function<void()> fn) override {
    std::lock_guard<std::mutex> lock(mutex_);
    due_.emplace(std::make_pair(now_ + delay, next_++), std::move(fn));
  }
  // Moves time forward by `by`, running every call that falls due on the way (those it queues too).
  void advance(std::chrono::milliseconds by) {
    const std::chrono::milliseconds end = now() + by;
    for (int guard = 0; guard < 100000; ++guard) {
      std::function<void()> fn;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (due_.empty() || due_.begin()->first.first > end) break;
        auto first = due_.begin();
        now_ = first->first.first;
        fn = std::move(first->second);
        due_.erase(first);
      }
      fn();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    now_ = end;
  }
  std::chrono::milliseconds now() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
  }
  std::size_t pending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return due_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::chrono::milliseconds now_{0};
  std::uint64_t next_ = 0;
  std::map<std::pair<std::chrono::milliseconds, std::uint64_t>, std::function<void()>> due_;
};

}  // namespace morvel::fakes
