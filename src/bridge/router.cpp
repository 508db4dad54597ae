/*
 * Takes a channel name and its arguments from the front end, decides which checks apply and runs
 * the operation registered for it. The table is built once: each channel starts with a placeholder
 * that answers "not connected", then the connect functions are given the table to put real
 * operations in. dispatch_legacy_channel derives the group from name and argument, applies the
 * privacy gate, and either awaits a lock-free operation or goes through run_record_path. That path
 * holds the bridge lock and then the records lock; follow-up work waits until both are released.
 */
#include "bridge/router.h"

#include <array>
#include <utility>

#include "bridge/emoji_channels.h"
#include "bridge/identity_channels.h"
#include "bridge/local_model.h"
#include "bridge/message_channels.h"
#include "bridge/room_cards.h"
#include "bridge/room_channels.h"
#include "bridge/saved_rooms.h"
#include "bridge/settings_channels.h"
#include "bridge/sticker_channels.h"
#include "bridge/update_channels.h"
#include "channel/transport_registry.h"
#include "common/signals.h"
#include "control/policy.h"
#include "records/model.h"
#include "rooms/domain.h"
#include "system/recovery.h"

namespace morvel {
namespace {

using boost::asio::awaitable;

constexpr std::string_view kRoomUnlock = "room-unlock";
constexpr std::string_view kRoomSetConcealed = "room-set-concealed";
// Must equal the "room-stop" entry in kRecord, because privacy_gated exempts the channel by this
// name.
constexpr std::string_view kRoomStop = "room-stop";

// The channels of each group, in the order the front end's catalogue lists them. The two channels before
// every gate are added by hand ("room-set-concealed" also has its session form).
constexpr std::array<std::string_view, 3> kEmoji{"emoji-search", "emoji-preview", "emoji-image"};
constexpr std::array<std::string_view, 2> kStickerImport{"stickers-import", "stickers-save-image"};
// The dispatcher checks the session id for these but takes neither lock for the operation.
constexpr std::array<std::string_view, 3> kLockFreeSession{"room-notification-status", "room-verify-local",
                                                           "emoji-system"};
// Being lock-free does not exempt a name from the privacy gate: "room-card-create" is refused
// while privacy is locked, "sound-state" is not. Keep the array size equal to the number of names;
// a larger size would compile, fill the rest with empty names and register those as channels.
constexpr std::array<std::string_view, 45> kLockFree{"room-modes",
                                                     "room-diagnostics-copy",
                                                     "invitation-pending",
                                                     "invitation-decode",
                                                     "invitation-create",
                                                     "invitation-qr",
                                                     "notification-pending",
                                                     "room-card-create",
                                                     "room-card-decode",
                                                     "room-card-copy",
                                                     "room-card-save",
                                                     "protection-state",
                                                     "protection-select",
                                                     "legacy-import",
                                                     "safety-state",
                                                     "safety-refresh",
                                                     "network-recover",
                                                     "privacy-state",
                                                     "capture-mode-set",
                                                     "capture-screen",
                                                     "sound-state",
                                                     "sound-set",
                                                     "sound-test",
                                                     "desktop-notification-status",
                                                     "desktop-notification-set",
                                                     "desktop-notification-test",
                                                     "wake-state",
                                                     "wake-set",
                                                     "window-drag-start",
                                                     "get-window-active",
                                                     "get-system-idle-time",
                                                     "diagnostics-open",
                                                     "show-emoji-panel",
                                                     "update-check",
                                                     "update-state",
                                                     "update-download",
                                                     "update-install",
                                                     "update-transfer-state",
                                                     "update-open-file",
                                                     "local-ai-state",
                                                     "local-ai-retry",
                                                     "local-ai-pause",
                                                     "local-ai-source",
                                                     "local-ai-license",
                                                     "room-card-catalog"};
// Run under both locks but ahead of the service gate and the session check, so they answer even
// when that gate would refuse. "room-generate-code" still passes the privacy gate because of its
// prefix.
constexpr std::array<std::string_view, 3> kRecordEarly{"onboarding-state", "onboarding-complete",
                                                       "room-generate-code"};
// Pass the service gate but need no open session, and get an empty room in their RecordCall.
constexpr std::array<std::string_view, 9> kRecord{"room-start",
                                                  "room-stop",
                                                  "saved-rooms",
                                                  "saved-room-last",
                                                  "saved-room-code",
                                                  "saved-room-delete",
                                                  "saved-room-unlock-retry",
                                                  "unread-state",
                                                  "room-discard-code"};
// "room-set-concealed" is also a session channel (any argument but `concealed` true); it sits in the table
// once, among the channels before every gate.
constexpr std::array<std::string_view, 28> kSession{"room-leave",          "room-state",
                                                    "room-profiles",       "room-retry-discovery",
                                                    "text-display-get",    "text-display-set",
                                                    "room-send",           "room-send-sticker",
                                                    "room-retry-send",     "room-withdraw",
                                                    "room-mark-read",      "room-mark-all-read",
                                                    "room-ack-destroy",    "room-check-draft",
                                                    "room-history",        "room-history-page",
                                                    "room-history-media",  "room-rename",
                                                    "room-update-profile", "room-avatar-set",
                                                    "room-identity",       "room-identity-confirm",
                                                    "room-transparency",   "emoji-favorites",
                                                    "emoji-favorite",      "stickers-list",
                                                    "stickers-save",       "stickers-update"};
constexpr std::string_view kStickersDelete = "stickers-delete";

// The sending channels: a transport wake and a room-change mark, no publication.
constexpr std::array<std::string_view, 3> kSending{"room-send", "room-retry-send", "room-send-sticker"};
// The receipt and withdrawal channels: a transport wake, then the publication.
constexpr std::array<std::string_view, 3> kWakeAndPublish{"room-withdraw", "room-mark-read",
                                                          "room-mark-all-read"};
// The three "saved-room-" names behind the privacy gate.
constexpr std::array<std::string_view, 3> kPrivacySavedRooms{"saved-room-code", "saved-room-unlock-retry",
                                                             "saved-room-delete"};
// The channels outside "room-" and "saved-room" that pass the version gate instead of the usage gate.
constexpr std::array<std::string_view, 9> kVersionGated{
    "stickers-list",   "stickers-get",   "stickers-save",    "stickers-update", "stickers-delete",
    "emoji-favorites", "emoji-favorite", "text-display-get", "text-display-set"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::string_view candidate : names) {
    if (candidate.size() == name.size() && candidate == name) return true;
  }
  return false;
}

// Only a boolean true counts: {"concealed": 1}, {"concealed": false} and a missing key all select
// the session form. contains has to come first, since operator[] on a const Json must not be used
// with an absent key.
bool concealing(const Json& argument) {
  return argument.is_object() && argument.contains("concealed") && argument["concealed"].is_boolean() &&
         argument["concealed"].get<bool>();
}

Result<Json> not_connected(std::string_view name) { return std::unexpected(not_connected_error(name)); }

// The lambda owns a copy of the name because it outlives the view it was made from. It is also a
// coroutine that reads its capture after the call returns, so the stored function must stay in
// place until the awaitable has finished.
LockFreeOperation lock_free_placeholder(std::string_view name) {
  return [name = std::string(name)](const BridgeApp&, Json) -> awaitable<Result<Json>> {
    co_return not_connected(name);
  };
}

RecordOperation record_placeholder(std::string_view name) {
  return [name = std::string(name)](const RecordCall&) { return not_connected(name); };
}

// Leaves the record operation empty. The dispatcher picks the operation by group and calls it
// without testing it, so `group` must be one of those served lock-free.
template <std::size_t N>
void add_lock_free(std::vector<Channel>& channels, const std::array<std::string_view, N>& names,
                   ChannelGroup group) {
  for (std::string_view name : names) {
    channels.push_back({std::string(name), group, lock_free_placeholder(name), nullptr});
  }
}

// The counterpart for the record path: `group` must be one that run_record_path serves, as
// lock_free stays empty.
template <std::size_t N>
void add_record(std::vector<Channel>& channels, const std::array<std::string_view, N>& names,
                ChannelGroup group) {
  for (std::string_view name : names) {
    channels.push_back({std::string(name), group, nullptr, record_placeholder(name)});
  }
}

// Lists every channel with its group and a placeholder. ChannelTable offers no way to add a
// channel later, so a new one has to be entered here before a connect function can give it an
// operation.
std::vector<Channel> program_channels() {
  std::vector<Channel> channels;
  channels.push_back(
      {std::string(kRoomUnlock), ChannelGroup::before_gates, lock_free_placeholder(kRoomUnlock), nullptr});
  // The one channel with both operations: the lock-free one serves a conceal request, the record
  // one everything else, as channel_group decides per call.
  channels.push_back({std::string(kRoomSetConcealed), ChannelGroup::before_gates,
                      lock_free_placeholder(kRoomSetConcealed), record_placeholder(kRoomSetConcealed)});
  add_lock_free(channels, kEmoji, ChannelGroup::emoji);
  add_lock_free(channels, kStickerImport, ChannelGroup::sticker_import);
  add_lock_free(channels, kLockFreeSession, ChannelGroup::lock_free_session);
  add_lock_free(channels, kLockFree, ChannelGroup::lock_free);
  add_record(channels, kRecordEarly, ChannelGroup::record_early);
  add_record(channels, kRecord, ChannelGroup::record);
  add_record(channels, kSession, ChannelGroup::session);
  add_record(channels, std::array{kStickersDelete}, ChannelGroup::session);
  return channels;
}

// The record path (step 8): both locks, the service gate, the session check, the operation. Answers the
// operation's outcome and, for a session channel that ran, its room.
struct RecordOutcome {
  Result<Json> result;
  // Set only when a session operation succeeded; the dispatcher takes its presence as the sign to
  // run step 9.
  std::optional<std::string> session_room;
  AfterUnlock after_unlock;
};

// Returns at the first check that fails, in the order bridge lock, records, records lock, service
// gate, session, room. The early and plain record groups leave before the session check. No
// operation here may wait on work that needs either lock, since both are held while it runs.
RecordOutcome run_record_path(const BridgeApp& app, const Channel* channel, std::string_view name,
                              const Json& argument) {
  // Declared before the locks: it runs once both are released.
  AfterUnlock after;
  auto bridge = app.bridge.lock(kFrontSessionBusy);
  if (!bridge) return {std::unexpected(bridge.error()), std::nullopt, {}};
  // `shared` is declared before the records lock and so outlives it, keeping the records in
  // existence until that lock is released.
  Result<SharedRecords> shared = records_unavailable_error(app.records);
  if (!shared) return {std::unexpected(shared.error()), std::nullopt, {}};
  auto records = (*shared)->lock(kRecordsBusy);
  if (!records) return {std::unexpected(records_busy_error()), std::nullopt, {}};
  // Declared after `bridge`, `records` is released first whatever the outcome.
  const ChannelGroup group = channel == nullptr ? ChannelGroup::unknown : channel->group;
  if (group == ChannelGroup::record_early) {
    // Braced initialisers are evaluated left to right, so the operation has filled `after` before
    // it is moved into the outcome.
    return {channel->record(RecordCall{app, **bridge, **records, {}, argument, &after}), std::nullopt,
            std::move(after)};
  }
  // In the program's own table every record and session name is version-gated, so
  // ensure_software_usable is reached only by names the table does not know, and of those only by
  // ones version_gated rejects.
  Result<void> gate = version_gated(name) ? ensure_version_allowed() : ensure_software_usable();
  if (!gate) return {std::unexpected(gate.error()), std::nullopt, {}};
  // "room-set-concealed" in its session form arrives here with its table group, before_gates. It
  // matches neither this test nor the one above and so goes on to the session check, as intended
  // for that form.
  if (group == ChannelGroup::record) {
    Result<Json> result = channel->record(RecordCall{app, **bridge, **records, {}, argument, &after});
    return {std::move(result), std::nullopt, std::move(after)};
  }
  const Json* session =
      argument.is_object() && argument.contains("sessionId") ? &argument["sessionId"] : nullptr;
  // An empty stored id is refused before the comparison; otherwise an argument with an empty
  // sessionId would match it.
  if ((*bridge)->session_id.empty() || session == nullptr || !session->is_string() ||
      session->get_ref<const std::string&>() != (*bridge)->session_id) {
    return {err_text(kSessionEndedReenter), std::nullopt, {}};
  }
  // A copy, because the name is returned and used after the bridge lock is gone, and the operation
  // may change the bridge state.
  const std::string room = (*bridge)->room_id;
  if (auto found = find_room(**records, room, app.clock); !found) {
    return {std::unexpected(found.error()), std::nullopt, {}};
  }
  // Tested this late, so an unknown channel first meets the service gate and the session check:
  // without a valid session it gets the session error, not "not connected".
  if (channel == nullptr || !channel->record) return {not_connected(name), std::nullopt, {}};
  Result<Json> result = channel->record(RecordCall{app, **bridge, **records, room, argument, &after});
  // A failed operation returns no room, which skips step 9, but whatever it put into `after` is
  // still handed over.
  if (!result) return {std::move(result), std::nullopt, std::move(after)};
  return {std::move(result), room, std::move(after)};
}

// Step 9: what follows a session channel that succeeded, with no lock held.
void after_session_channel(const BridgeApp& app, std::string_view name, std::string_view room) {
  // Three cases: sending channels wake the transport and mark the room, receipts and withdrawals
  // wake it and publish, and all other session channels, reads such as "room-history" included,
  // only publish.
  const bool sending = one_of(kSending, name);
  if (sending || one_of(kWakeAndPublish, name)) {
    nudge_route_tasks();
    wake_room_transport(room);
  }
  if (sending) {
    // The mark leaves the new views to the periodic room state task, so a send returns without
    // building them.
    mark_room_changed(room, 0);
    return;
  }
  // Reached by everything but the sends. It runs without the locks.
  app.shell.clear_settled_notifications(room);
  room_event_signal().notify();
  publish_room_views(app, room);
}

}  // namespace

ChannelTable::ChannelTable(std::vector<Channel> channels) : channels_(std::move(channels)) {}

// Linear search; the first entry with the name wins and null means there is none. The pointer
// stays valid because no method adds or removes entries.
Channel* ChannelTable::find_mutable(std::string_view name) {
  for (Channel& channel : channels_) {
    if (channel.name.size() == name.size() && channel.name == name) return &channel;
  }
  return nullptr;
}

// The cast only shares the loop: find_mutable changes nothing itself, and the result is const
// again.
const Channel* ChannelTable::find(std::string_view name) const {
  return const_cast<ChannelTable*>(this)->find_mutable(name);
}

// Replaces the operation and leaves the group alone, so it has an effect only if the channel's
// group is dispatched lock-free. False means the name is not in the table, for example after a
// spelling mistake.
bool ChannelTable::set_lock_free(std::string_view name, LockFreeOperation operation) {
  Channel* channel = find_mutable(name);
  if (channel == nullptr) return false;
  channel->lock_free = std::move(operation);
  return true;
}

// Replaces the record operation in the same way; for "room-set-concealed" this is the session
// form, and its lock-free operation stays untouched.
bool ChannelTable::set_record(std::string_view name, RecordOperation operation) {
  Channel* channel = find_mutable(name);
  if (channel == nullptr) return false;
  channel->record = std::move(operation);
  return true;
}

// Built on first use; C++ guarantees that concurrent first calls wait for the one initialisation.
// Afterwards the table is const and needs no lock. If two connect functions set the same operation
// of a channel, the later one wins.
const ChannelTable& legacy_channels() {
  static const ChannelTable table = [] {
    ChannelTable connected(program_channels());
    connect_room_channels(connected);
    connect_identity_channels(connected);
    connect_saved_room_channels(connected);
    connect_room_card_channels(connected);
    connect_message_channels(connected);
    connect_settings_channels(connected);
    connect_update_channels(connected);
    connect_local_model_channels(connected);
    connect_sticker_channels(connected);
    connect_emoji_channels(connected);
    return connected;
  }();
  return table;
}

std::string not_connected_error(std::string_view name) {
  return std::string(kNotConnectedPrefix) + std::string(name);
}

// The argument matters for one channel only: "room-set-concealed" with {"concealed": true} stays
// before_gates, with anything else it becomes a session channel.
ChannelGroup channel_group(const ChannelTable& table, std::string_view channel, const Json& argument) {
  const Channel* found = table.find(channel);
  if (found == nullptr) return ChannelGroup::unknown;
  if (found->name == kRoomSetConcealed && !concealing(argument)) return ChannelGroup::session;
  return found->group;
}

// Goes by name alone. The two exemptions keep stopping and concealing available while privacy is
// locked, the latter in its session form too. "room-unlock" yields true here, yet the dispatcher
// has already answered it before asking. "saved-rooms" and "saved-room-last" match neither test
// and stay open.
bool privacy_gated(std::string_view channel) {
  if (channel == kRoomStop || channel == kRoomSetConcealed) return false;
  return channel.starts_with("room-") || one_of(kPrivacySavedRooms, channel);
}

// The prefix has no trailing dash, so it covers "saved-rooms" as well as "saved-room-last". The
// name need not be in the table.
bool version_gated(std::string_view channel) {
  return channel.starts_with("room-") || channel.starts_with("saved-room") || channel == "unread-state" ||
         one_of(kVersionGated, channel);
}

// States the dispatcher's decisions as data without running anything. It must be kept in step with
// the dispatcher by hand. "room-send" gives group "session", privacy true, serviceGate "version"
// and afterStep "wake-mark".
Json describe_legacy_channel(const ChannelTable& table, std::string_view channel, const Json& argument) {
  const ChannelGroup group = channel_group(table, channel, argument);
  // Indexed by the enum value, so the texts must stand in the order of ChannelGroup, and a new
  // group needs its text here.
  static constexpr std::array<std::string_view, 9> kGroupNames{
      "before-gates", "emoji",  "sticker-import", "lock-free", "lock-free-session",
      "record-early", "record", "session",        "unknown"};
  Json out = Json::object();
  out["group"] = std::string(kGroupNames[static_cast<std::size_t>(group)]);
  out["privacy"] = group != ChannelGroup::before_gates && privacy_gated(channel);
  const bool service_gate =
      group == ChannelGroup::record || group == ChannelGroup::session || group == ChannelGroup::unknown;
  // Null for groups that never reach the service gate, among them "record-early", which takes the
  // locks but returns before it.
  out["serviceGate"] = service_gate ? Json(version_gated(channel) ? "version" : "usable") : Json();
  // Stays null outside the session group; for a session channel it names the branch
  // after_session_channel takes on success.
  Json after;
  if (group == ChannelGroup::session) {
    after = one_of(kSending, channel)          ? "wake-mark"
            : one_of(kWakeAndPublish, channel) ? "wake-publish"
                                               : "publish";
  }
  out["afterStep"] = std::move(after);
  return out;
}

// Uses the program's table, whose static lifetime lets the coroutine keep a reference to it.
awaitable<Result<Json>> dispatch_legacy_channel(BridgeApp app, std::string channel, Json args) {
  co_return co_await dispatch_legacy_channel(std::move(app), legacy_channels(), std::move(channel),
                                             std::move(args));
}

// The coroutine holds `table` by reference, so the caller must keep it alive until the result
// arrives; the other parameters are copies in its own frame.
awaitable<Result<Json>> dispatch_legacy_channel(BridgeApp app, const ChannelTable& table, std::string channel,
                                                Json args) {
  // Step 1: the argument.
  Json argument = args.is_array() && !args.empty() ? args[0] : Json();
  // Null exactly when the group is unknown. That is why the lock-free branches below use `found`
  // without a test, while the record path checks it.
  const Channel* found = table.find(channel);
  const ChannelGroup group = channel_group(table, channel, argument);

  // Steps 2 and 3: before every gate.
  if (group == ChannelGroup::before_gates) co_return co_await found->lock_free(app, std::move(argument));

  // Step 4: the privacy gate.
  if (privacy_gated(channel) && privacy_locked(app.session_lock)) co_return err_text(kPrivacyLockedUnlock);

  // The cases that return need no lock from the dispatcher; record_early, record, session and
  // unknown leave the switch for step 8.
  switch (group) {
    case ChannelGroup::emoji: {  // step 5
      const Json* session =
          argument.is_object() && argument.contains("sessionId") ? &argument["sessionId"] : nullptr;
      if (session == nullptr || !session->is_string()) co_return err_text(kSessionEnded);
      // Copied because `argument` is moved into the operation, while the second session check
      // still needs the id.
      const std::string token = session->get<std::string>();
      if (auto guard = check_bridge_session(app, token); !guard) co_return std::unexpected(guard.error());
      Result<Json> result = co_await found->lock_free(app, std::move(argument));
      // An error goes back as it is, without the second session check.
      if (!result) co_return result;
      // A session that ended during the request gets no answer.
      if (auto guard = check_bridge_session(app, token); !guard) co_return std::unexpected(guard.error());
      co_return result;
    }
    case ChannelGroup::sticker_import:  // step 6
    case ChannelGroup::lock_free_session: {
      // Only the check is wanted; the room it yields is not passed on.
      if (auto room = check_session_id(app, argument); !room) co_return std::unexpected(room.error());
      co_return co_await found->lock_free(app, std::move(argument));
    }
    case ChannelGroup::lock_free:  // step 7
      co_return co_await found->lock_free(app, std::move(argument));
    default:
      break;
  }

  // Step 8: the record path; step 9 after both locks are released.
  RecordOutcome outcome = run_record_path(app, found, channel, argument);
  // Runs whether or not the operation succeeded. Its error replaces a success only, so an earlier
  // failure keeps its own text.
  if (outcome.after_unlock) {
    Result<void> after = outcome.after_unlock();
    if (!after && outcome.result) outcome.result = std::unexpected(after.error());
  }
  // Depends on session_room alone, so it also follows when after_unlock has just turned the answer
  // into an error.
  if (outcome.session_room) after_session_channel(app, channel, *outcome.session_room);
  // The explicit move is needed: a member of a local object is not moved implicitly on return.
  co_return std::move(outcome.result);
}

}  // namespace morvel
