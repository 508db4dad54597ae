/*
 * Answers a room's identity, confirmation, transparency and local verification requests.
 * Confirming a device compares the given fingerprint with the member's current one and adds it to
 * a list in the vault. A local verification is a coroutine: it stores a check with a new nonce in
 * the room's record, queues one message per online member, then polls that record, locking it anew
 * each time, until as many members have acknowledged as were online at the start. The nonce ties
 * the polls to their own check, and the session is checked again after every wait.
 */
#include "bridge/identity_channels.h"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <utility>

#include "bridge/room_views.h"
#include "morvel/random.h"
#include "morvel/record_store.h"
#include "records/model.h"
#include "records/records_open.h"
#include "rooms/domain.h"
#include "rooms/outbox.h"
#include "system/transparency.h"

namespace morvel {
namespace {

using boost::asio::awaitable;

constexpr std::string_view kLocalCheckKind = "local-check";
constexpr std::size_t kNonceBytes = 24;

// A missing key and a value that is no object both read as one shared null, so lookups can be
// nested without checks between them. The result refers into `object` and must not outlive it.
const Json& field(const Json& object, std::string_view key) {
  static const Json kNull;
  if (!object.is_object()) return kNull;
  auto found = object.find(key);
  return found == object.end() ? kNull : *found;
}

bool is_text(const Json& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

// A value that is not an array lists nothing, and entries that are not texts never match.
bool listed(const Json& list, std::string_view text) {
  return list.is_array() &&
         std::any_of(list.begin(), list.end(), [&](const Json& v) { return is_text(v, text); });
}

// Step 3 to 8 of a local verification, under the records lock: the check stored in the room and queued for
// every online member. Answers how many members must answer.
Result<std::size_t> begin_local_check(const BridgeApp& app, std::string_view room, const std::string& nonce) {
  Result<SharedRecords> shared = records_unavailable_error(app.records);
  if (!shared) return std::unexpected(shared.error());
  auto records = (*shared)->lock(kRecordsBusy);
  if (!records) return std::unexpected(records_busy_error());
  if (auto found = find_room(**records, room, app.clock); !found) return std::unexpected(found.error());
  // All changes go to this copy, so an early return below leaves the stored room as it was. The
  // lookup needs no check of its own because find_room has just succeeded under the same lock.
  Meta meta = (*records)->rooms.find(room)->second.meta;
  // Copied because the list is read again after `localCheck` is written into the same object;
  // `routes` stays a reference and is read only before that write.
  const Json online = field(meta.extra, "onlinePeers");
  if (!online.is_array() || online.empty()) return err_text(kLocalCheckAlone);
  const Json& routes = field(meta.extra, "routes");
  for (const Json& member : online) {
    // A member id that is not a text is refused below, when its check would be queued.
    if (!member.is_string()) continue;
    const Json& route = field(routes, member.get_ref<const std::string&>());
    // A member without a route reads as null and is refused too: with routes {"a": "lan"} and "a"
    // and "b" online, "b" ends the request here.
    if (!is_text(route, "lan") && !is_text(route, "offline")) return err_text(kLocalCheckPublicPath);
  }
  Json check = Json::object();
  check["nonce"] = nonce;
  check["expected"] = online;
  check["acked"] = Json::array();
  // Replaces an earlier check together with its acknowledgements. A request still polling for that
  // one finds a different nonce and ends with kLocalCheckChanged.
  meta.extra["localCheck"] = std::move(check);
  Json payload = Json::object();
  payload["t"] = std::string(kLocalCheckKind);
  payload["nonce"] = nonce;
  for (const Json& member : online) {
    if (!member.is_string()) return err_text(kMemberIdInvalid);
    RoomResult<bool> queued =
        queue_wire_message(meta, member.get_ref<const std::string&>(), payload, app.clock);
    if (!queued) return std::unexpected(queued.error().text);
  }
  // The check and its messages are saved in one step, after the last message was queued, so a
  // failure halfway through the members saves neither.
  if (auto saved = persist_room(**records, room, std::move(meta)); !saved)
    return std::unexpected(saved.error());
  return online.size();
}

// One poll: the answer once every member answered, nullopt while some are missing.
Result<std::optional<Json>> poll_local_check(const BridgeApp& app, std::string_view room,
                                             const std::string& nonce, std::size_t expected,
                                             MonoInstant started) {
  Result<SharedRecords> shared = records_unavailable_error(app.records);
  if (!shared) return std::unexpected(shared.error());
  auto records = (*shared)->lock(kRecordsBusy);
  if (!records) return std::unexpected(records_busy_error());
  auto entry = (*records)->rooms.find(room);
  if (entry == (*records)->rooms.end()) return err_text(kSessionEnded);
  const Json& check = field(entry->second.meta.extra, "localCheck");
  // Compared before anything else is read, since an error or acknowledgements under another nonce
  // belong to another request.
  if (!is_text(field(check, "nonce"), nonce)) return err_text(kLocalCheckChanged);
  if (const Json& error = field(check, "error"); error.is_string()) return err_text(error.get<std::string>());
  const Json& acked = field(check, "acked");
  // Only the number of acknowledgements counts here, against the number online when the check
  // began: with three expected, two keep the caller waiting.
  if (!acked.is_array() || acked.size() != expected) return std::optional<Json>();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(app.clock.monotonic() - started);
  Json answer = Json::object();
  answer["verified"] = true;
  answer["peerCount"] = expected;
  // Measured when a poll sees the last answer, not when it arrived: with a 50 ms poll, answers
  // that were in after 10 ms still read as about 50 ms or more. A negative difference becomes 0.
  answer["roundTripMs"] = std::max<std::int64_t>(elapsed.count(), 0);
  answer["internetUnavailableVerified"] = false;
  answer["at"] = app.clock.wall_ms();
  return std::optional<Json>(std::move(answer));
}

}  // namespace

Result<Json> room_identity(const RecordCall& call) { return identity_view(call.records, call.room); }

Result<Json> room_identity_confirm(const RecordCall& call) {
  const Json& peer = field(call.argument, "peerId");
  if (!peer.is_string()) return err_text(kMemberIdInvalid);
  const Json& fingerprint = field(call.argument, "fingerprint");
  if (!fingerprint.is_string()) return err_text(kFingerprintInvalid);
  const std::string& member_id = peer.get_ref<const std::string&>();
  const std::string& print = fingerprint.get_ref<const std::string&>();
  // The lookup is not checked, so `call.room` must name a room in the map.
  const Meta& meta = call.records.rooms.find(call.room)->second.meta;
  auto member = meta.members.find(member_id);
  if (member == meta.members.end()) return err_text(kMemberNotSecured);
  // The member must be online and still carry the fingerprint the user compared; both failures
  // give the same error.
  if (!is_text(field(field(member->second, "identity"), "fingerprint"), print) ||
      !listed(field(meta.extra, "onlinePeers"), member_id)) {
    return err_text(kDeviceIdentityChanged);
  }
  Result<std::optional<Json>> stored = vault_get(call.records.store, kVerifiedDevicesItem);
  if (!stored) return std::unexpected(stored.error());
  // No stored item means an empty list, while an item of another type is refused below instead of
  // being overwritten.
  Json verified = stored->has_value() ? std::move(**stored) : Json::array();
  if (!verified.is_array()) return err_text(kVerifiedDevicesInvalid);
  // Confirming a listed fingerprint again writes nothing, and so succeeds even when the list
  // already holds its 512 entries.
  if (!listed(verified, print)) {
    if (verified.size() >= kMaxVerifiedDevices) return err_text(kVerifiedDevicesFull);
    verified.push_back(print);
    if (auto written = vault_put(call.records.store, kVerifiedDevicesItem, verified); !written) {
      return std::unexpected(written.error());
    }
  }
  return identity_view(call.records, call.room);
}

Result<Json> room_transparency(const RecordCall& call) { return transparency_summary(call.room); }

// `app` and `argument` are taken by value so that they live in the coroutine's frame across its
// waits.
awaitable<Result<Json>> room_verify_local(BridgeApp app, Json argument, LocalCheckTiming timing) {
  Result<std::string> room = check_session_id(app, argument);
  if (!room) co_return std::unexpected(room.error());
  const std::string nonce = random_token(kNonceBytes);
  Result<std::size_t> expected = begin_local_check(app, *room, nonce);
  if (!expected) co_return std::unexpected(expected.error());
  const MonoInstant started = app.clock.monotonic();
  // Bounded twice: by the clock the application reads and by the time actually waited.
  std::chrono::milliseconds waited{0};
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (true) {
    timer.expires_after(timing.poll);
    co_await timer.async_wait(boost::asio::use_awaitable);
    // Adds the planned interval, not a measured one, so the loop ends even if the application's
    // clock stands still. With 50 ms and a limit of 10,000 ms, the 200th poll reaches the limit
    // exactly and the 201st exceeds it.
    waited += timing.poll;
    Result<std::string> still = check_session_id(app, argument);
    if (!still) co_return std::unexpected(still.error());
    // The session may have moved to another room during the wait; the check belongs to the first
    // one.
    if (*still != *room) co_return err_text(kSessionEnded);
    Result<std::optional<Json>> polled = poll_local_check(app, *room, nonce, *expected, started);
    if (!polled) co_return std::unexpected(polled.error());
    // Looked at before the limits, so a complete answer found by the last poll still counts.
    if (polled->has_value()) co_return std::move(**polled);
    if (app.clock.monotonic() - started > timing.limit || waited > timing.limit) {
      co_return err_text(kLocalCheckTimedOut);
    }
  }
}

awaitable<Result<Json>> room_diagnostics_copy(BridgeApp app, Json) {
  if (auto copied = app.shell.copy_diagnostics(); !copied) co_return std::unexpected(copied.error());
  co_return Json();
}

void connect_identity_channels(ChannelTable& table) {
  table.set_record("room-identity", room_identity);
  table.set_record("room-identity-confirm", room_identity_confirm);
  table.set_record("room-transparency", room_transparency);
  // The lambda supplies the default timing, because a default argument is not part of a function's
  // type and would be lost if the function were passed itself.
  table.set_lock_free("room-verify-local", [](const BridgeApp& app, Json argument) {
    return room_verify_local(app, std::move(argument));
  });
  table.set_lock_free("room-diagnostics-copy", room_diagnostics_copy);
}

}  // namespace morvel
