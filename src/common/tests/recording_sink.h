// A recording event sink for tests: every event sent, in order, with the channels of the "native-event"s
// read out. Thread-safe. Test code only.
#pragma once
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/events.h"
#include "morvel/json.h"
#include "morvel/result.h"

namespace morvel::fakes {

class RecordingSink final : public EventSink {
 public:
  struct Event {
    std::string name;
    Json payload;
  };
  Result<void> emit(std::string_view event, const Json& payload) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back({std::string(event), payload});
    return {};
  }
  std::vector<Event> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  // The channels of the "native-event"s, in order.
  std::vector<std::string> channels() const {
    std::vector<std::string> out;
    for (const Event& event : events()) {
      if (event.name == kNativeEvent) out.push_back(event.payload["channel"].get<std::string>());
    }
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

}  // namespace morvel::fakes
