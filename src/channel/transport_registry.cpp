/*
 * Keeps one process-wide map from room id to a weak wake handle, guarded by one mutex. Registering
 * enters a fresh handle and gives the owning reference to the returned registration; waking takes
 * a strong reference under the lock and notifies after it. Destroying or overwriting a
 * registration takes its entry out again.
 */
#include "channel/transport_registry.h"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace morvel {
namespace {

// A plain mutex: it has no poisoned state, so a holder that failed never locks the registry for the others;
// only map operations run under it, which leave the map whole.
struct TransportRegistry {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<WakeHandle>, std::less<>> entries;
};

TransportRegistry& registry() {
  // Never deleted, so a registration released during static destruction still finds the mutex and
  // the map.
  static TransportRegistry* instance = new TransportRegistry();  // lives for the process
  return *instance;
}

std::unique_lock<std::mutex> lock_transport_registry() {
  return std::unique_lock<std::mutex>(registry().mutex);
}

}  // namespace

TransportRegistration::TransportRegistration(std::string room_id, std::shared_ptr<WakeHandle> handle)
    : room_id_(std::move(room_id)), handle_(std::move(handle)) {}

// The moved-from handle is null afterwards, so the other object's release() returns at once and
// the entry stays.
TransportRegistration::TransportRegistration(TransportRegistration&& other) noexcept
    : room_id_(std::move(other.room_id_)), handle_(std::move(other.handle_)) {}

TransportRegistration& TransportRegistration::operator=(TransportRegistration&& other) noexcept {
  if (this != &other) {
    // Must come first: release() finds the old entry by the old room id and handle.
    release();
    room_id_ = std::move(other.room_id_);
    handle_ = std::move(other.handle_);
  }
  return *this;
}

TransportRegistration::~TransportRegistration() { release(); }

void TransportRegistration::release() noexcept {
  if (!handle_) return;
  {
    auto lock = lock_transport_registry();
    auto& entries = registry().entries;
    auto found = entries.find(room_id_);
    if (found != entries.end()) {
      // Compares the control blocks, which also works once the handle is gone elsewhere.
      const std::weak_ptr<WakeHandle>& entry = found->second;
      // Equal when neither orders before the other. If A and then B register the same room, A's
      // release finds B's entry, `own` is false and the entry stays.
      const bool own = !entry.owner_before(handle_) && !handle_.owner_before(entry);
      if (own) entries.erase(found);
    }
  }
  handle_.reset();
  room_id_.clear();
}

TransportRegistration register_room_transport(std::string_view room_id) {
  auto handle = std::make_shared<WakeHandle>();
  {
    auto lock = lock_transport_registry();
    // A replaced task keeps its own handle, but wakes by room id no longer reach it.
    registry().entries.insert_or_assign(std::string(room_id), std::weak_ptr<WakeHandle>(handle));
  }
  return TransportRegistration(std::string(room_id), std::move(handle));
}

void wake_room_transport(std::string_view room_id) {
  std::shared_ptr<WakeHandle> live;
  {
    auto lock = lock_transport_registry();
    auto& entries = registry().entries;
    auto found = entries.find(room_id);
    // Gives null when the task's handle is already gone, which the check below skips.
    if (found != entries.end()) live = found->second.lock();
  }
  if (live) live->notify();
}

void wake_all_room_transports() {
  std::vector<std::shared_ptr<WakeHandle>> live;
  {
    auto lock = lock_transport_registry();
    for (const auto& [room, entry] : registry().entries) {
      if (auto handle = entry.lock()) live.push_back(std::move(handle));
    }
  }
  // The collected references keep each signal alive here, even if its task ends after the unlock.
  for (const auto& handle : live) handle->notify();
}

}  // namespace morvel
