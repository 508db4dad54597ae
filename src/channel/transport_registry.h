// The process-wide transport registry: room id -> the wake handle of the room's running transport task, so
// that code outside the task (the front-end bridge after a user action, the native services reader after a
// system wake, the diagnostics retry, the inbound frame handler) can make it run a pump pass at once. The
// registry holds handles weakly: it never keeps a finished task's handle alive. Any thread; nothing waits.
#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "common/signals.h"

namespace morvel {

// One-permit wake signal: a wake while the task is busy is stored, later wakes before its next wait count as
// one.
using WakeHandle = WakeSignal;

// Held by a transport task for its life. Releasing it removes the registry entry only while that entry is
// still this task's own handle, so the entry of a newer task for the same room stays. Move-only.
class TransportRegistration {
 public:
  TransportRegistration(TransportRegistration&& other) noexcept;
  TransportRegistration& operator=(TransportRegistration&& other) noexcept;
  TransportRegistration(const TransportRegistration&) = delete;
  TransportRegistration& operator=(const TransportRegistration&) = delete;
  ~TransportRegistration();

  const std::string& room_id() const { return room_id_; }
  // The task's wake handle, to wait on.
  WakeHandle& wake() const { return *handle_; }

 private:
  friend TransportRegistration register_room_transport(std::string_view room_id);
  TransportRegistration(std::string room_id, std::shared_ptr<WakeHandle> handle);
  void release() noexcept;

  std::string room_id_;
  std::shared_ptr<WakeHandle> handle_;
};

// Makes a new wake handle and enters it for `room_id`, replacing any entry of that room.
TransportRegistration register_room_transport(std::string_view room_id);

// Wakes the room's transport task when one is registered and alive; otherwise does nothing. The handle is
// notified after the registry lock is released.
void wake_room_transport(std::string_view room_id);

// Wakes every registered live transport task; entries of finished tasks are skipped.
void wake_all_room_transports();

}  // namespace morvel
