// The room's mailbox task `run_mailbox_watch`: one long-lived task per open room, started and stopped with
// the room's transport task, that decides when the room deposits due envelopes (upload passes) and collects
// its own mailbox (fetch passes), reacting to the relay's mailbox watch, the wire-order signal, route nudges,
// recovery, the usage gate and its own timers, and that publishes the room's `mailboxStatus`. The timing
// rules are the pure MailboxSchedule; this module only waits and wires. Started by the shell's room tasks.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>

#include "channel/offline_delivery.h"
#include "morvel/clock.h"
#include "records/model.h"

namespace morvel {

class ServiceRecovery;  // system/recovery.h

// What the task asks of the layers around it. The defaults are the application's own.
struct MailboxTaskHooks {
  // The front-end bridge's window-active flag (the bridge lies above this layer); none: never active.
  std::function<bool()> window_active;
  // The usage gate; none: usage_confirmed_recently of the application's policy.
  std::function<bool()> usage_gate;
  // The recovery state; null: the application's.
  ServiceRecovery* recovery = nullptr;
  // One pass; none: deliver_offline_outbox.
  std::function<boost::asio::awaitable<Result<MailboxPassDone>>(SharedRecords, std::string, RoomChanged,
                                                                MailboxPass)>
      pass;
  const Clock* clock = nullptr;  // null: the system clock
};

// The task body: returns when it is cancelled (its passes in flight are abandoned with it), when the room's
// mailbox-watch channel closes (its entry was dropped or replaced), or when a refresh finds the room no
// longer open, left, or with a code that no longer decodes. It never fails; a failed pass backs off. Takes
// the records lock only for its start lookup, each snapshot and each status write. `mailboxStatus` and
// `mailboxStatusEpoch` are written in memory only (never persisted) and stay as they were when it ends.
boost::asio::awaitable<void> run_mailbox_watch(std::string room_id, RoomChanged room_changed,
                                               SharedRecords records, MailboxTaskHooks hooks = {});

}  // namespace morvel
