/*
 * Sends one mailbox command for a room and returns the service's reply. send_mailbox_command waits
 * for its permits, checks the usage gate, the service backoff, the action and the address, builds
 * one body, then offers that same body to the room's hosts in order until an answer settles the
 * command. The permits and the body's wiper live in the coroutine's frame, so the permits go back
 * and the body is wiped on every way out. Commands share the two limiters, whose mutexes guard a
 * count and a queue; a finishing command passes its permit to the longest waiter.
 */
#include "channel/mailbox_command.h"

#include <algorithm>
#include <array>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <deque>
#include <functional>
#include <mutex>

#include "channel/offline_delivery.h"
#include "channel/route_event.h"
#include "control/policy.h"
#include "morvel/encoding.h"
#include "morvel/random.h"
#include "morvel/record_store.h"
#include "morvel/relay.h"
#include "morvel/secret.h"
#include "system/https.h"
#include "system/recovery.h"
#include "system/transparency.h"

namespace morvel {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// A status listed here stops the walk over the hosts; any other except 200, such as 502, lets the
// next host be tried. The array's size has to match the list, because a larger size would add a
// status 0.
constexpr std::array<unsigned, 6> kFinalStatuses = {400, 403, 409, 429, 503, 507};
constexpr std::string_view kSecureScheme = "wss://";
constexpr std::string_view kHttpsScheme = "https://";
constexpr std::string_view kMailboxPath = "/v1/mailboxes/";

// A path segment made only of URL-safe base64 characters: nothing in it can change what the path names.
bool is_path_segment(std::string_view text) { return !text.empty() && !has_invalid_id_char(text); }

// Whether the item under `key` is still due: false also for a broken lock, a room not open, or an item gone.
bool upload_still_due(const MailboxUploadCheck& check, const Clock& clock) {
  // The lock is held until the function returns, across mailbox_upload_view as well, because
  // `item` and `online` point into the records.
  auto guard = check.records->lock(kRecordsBusy);
  if (!guard) return false;
  const LocalRecords& records = **guard;
  const auto entry = records.rooms.find(check.room_id);
  if (entry == records.rooms.end()) return false;
  const Json& extra = entry->second.meta.extra;
  const Json* outbox = get_member(extra, "wireOutbox");
  if (outbox == nullptr || !outbox->is_object()) return false;
  const Json* item = get_member(*outbox, check.key);
  if (item == nullptr) return false;
  static const Json kNone;
  const Json* online = get_member(extra, "onlinePeers");
  const std::optional<std::uint64_t> wait =
      mailbox_upload_view(*item, online != nullptr ? *online : kNone, clock.wall_ms());
  // No wait at all and a wait above zero both mean not due. Testing only whether a value is
  // present would let an item with a wait of 5000 through.
  return wait == std::optional<std::uint64_t>(0);
}

// Wipes a body's two forms (they carry the relay token) when the command ends, however it ends.
struct BodyWiper {
  MailboxCommandBody& body;
  ~BodyWiper() {
    wipe_json(body.object);
    wipe_string(body.text);
  }
};

}  // namespace

std::string mailbox_status_error(unsigned status) {
  return std::string(kMailboxUnavailableStatusOpen) + std::to_string(status) +
         std::string(kMailboxUnavailableStatusClose);
}

bool ends_mailbox_command(unsigned status) {
  return std::ranges::find(kFinalStatuses, status) != kFinalStatuses.end();
}

std::string mailbox_command_signed_text(std::string_view action, std::string_view room_id,
                                        std::string_view address, std::uint64_t at, std::string_view nonce,
                                        const Json& ids) {
  Json values = Json::array();
  values.push_back(action);
  values.push_back(room_id);
  values.push_back(address);
  values.push_back(at);
  values.push_back(nonce);
  values.push_back(ids);
  std::string text(kMailboxCommandLabel);
  text.push_back('\0');
  text += compact(values);
  return text;
}

MailboxCommandBody build_mailbox_command(const RoomInvite& invite, const OfflineKeys& keys,
                                         std::string_view action, std::string_view address,
                                         const Json& fields, std::uint64_t at, std::string_view nonce) {
  MailboxCommandBody body;
  Json& object = body.object;
  object = Json::object();
  object["v"] = 1;
  object["action"] = action;
  object["roomId"] = invite.relay_room_id;
  object["address"] = address;
  object["expiresAt"] = invite.expires_at;
  object["at"] = at;
  object["nonce"] = nonce;
  // The fields go in after the fixed keys, so one with the same name would replace that value.
  // `at` must not be among them, because the signature takes it from the parameter and the other
  // values from the object.
  for (const auto& [key, value] : fields.items()) object[key] = value;
  if (action != kMailboxPut) {
    object["publicKey"] = offline_capability(keys)["signing"];
    static const Json kNoIds = Json::array();
    // This points into the object, so it is used before `signature` is added: adding a key may
    // move the members.
    const Json* ids = get_member(object, "ids");
    // The array holds copies of the very values in the body, so the service rebuilds the same text.
    const std::string signed_text = mailbox_command_signed_text(
        object["action"].get_ref<const std::string&>(), object["roomId"].get_ref<const std::string&>(),
        object["address"].get_ref<const std::string&>(), at, object["nonce"].get_ref<const std::string&>(),
        ids ? *ids : kNoIds);
    object["signature"] = sign_text(keys, signed_text);
  }
  // The token is not part of the signed array. The text is made last, so a key set after it would
  // not be sent.
  object["token"] = std::string(invite.relay_token.view());
  body.text = compact(object);
  return body;
}

Result<std::string> mailbox_command_path(std::string_view relay_room_id, std::string_view address) {
  if (!is_path_segment(relay_room_id) || !is_path_segment(address)) return err_text(kMailboxAddressInvalid);
  std::string path(kMailboxPath);
  path += relay_room_id;
  path += '/';
  path += address;
  return path;
}

std::string mailbox_command_url(std::string_view host, std::string_view room_id, std::string_view address) {
  std::string url;
  if (host.starts_with(kSecureScheme)) {
    url = std::string(kHttpsScheme) + std::string(host.substr(kSecureScheme.size()));
  } else {
    url = std::string(host);
  }
  url += kMailboxPath;
  url += room_id;
  url += '/';
  url += address;
  return url;
}

// ---- limiters ----

// A counting limiter: free permits, and the coroutines waiting for one in arrival order. A permit given back
// while someone waits passes straight to the longest waiter. Completions are posted to each waiter's own
// executor, never run inside the call that frees the permit. The limiter outlives its waiters: it belongs to
// the process (or to a test that drains its run time first). Its initiation captures a plain pointer: a
// temporary with a destructor inside a co_await expression is not safe with this compiler.
struct MailboxPermits::Limiter {
  using Completion = std::move_only_function<void(error_code)>;
  struct Waiter {
    std::uint64_t id;
    Completion complete;
  };

  explicit Limiter(std::size_t permits) : capacity(permits), free(permits) {}

  const std::size_t capacity;
  mutable std::mutex mutex;
  std::size_t free;
  std::deque<Waiter> waiters;
  std::uint64_t next_id = 0;

  template <class Handler>
  static Completion completion_for(Handler handler) {
    // The work guard keeps the handler's executor counted as busy while the waiter sits in the
    // queue; otherwise an io context with nothing else to do could stop and leave the coroutine
    // suspended. It is released only after the post, which by then has queued work of its own.
    auto work = asio::make_work_guard(handler);
    return [handler = std::move(handler), work = std::move(work)](error_code ec) mutable {
      asio::post(work.get_executor(), asio::append(std::move(handler), ec));
      work.reset();
    };
  }

  asio::awaitable<void> take() {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(error_code)>(
        [self = this](auto handler) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          Completion complete = completion_for(std::move(handler));
          std::unique_lock<std::mutex> lock(self->mutex);
          // give_back raises `free` only when the queue is empty, and a newcomer takes a free
          // permit only under the same condition, so nobody overtakes a waiter.
          if (self->free > 0 && self->waiters.empty()) {
            --self->free;
            lock.unlock();
            complete(error_code{});
            return;
          }
          const std::uint64_t id = self->next_id++;
          self->waiters.push_back({id, std::move(complete)});
          lock.unlock();
          if (slot.is_connected()) {
            slot.assign([self, id](asio::cancellation_type type) {
              if (type != asio::cancellation_type::none) self->cancel(id);
            });
          }
        },
        asio::use_awaitable);
  }

  void cancel(std::uint64_t id) {
    Completion aborted;
    {
      std::lock_guard<std::mutex> lock(mutex);
      const auto found = std::ranges::find(waiters, id, &Waiter::id);
      // The waiter is already gone from the queue, with its permit or aborted, so a late
      // cancellation does nothing and the completion runs only once.
      if (found == waiters.end()) return;
      aborted = std::move(found->complete);
      waiters.erase(found);
    }
    aborted(asio::error::operation_aborted);
  }

  void give_back() {
    Completion next;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (waiters.empty()) {
        ++free;
        return;
      }
      // `free` is left alone when a waiter takes over, so the permit still counts as in use: with
      // 3 permits out and one command waiting, in_use reads 3 before and after.
      next = std::move(waiters.front().complete);
      waiters.pop_front();
    }
    next(error_code{});
  }

  std::size_t in_use() const {
    std::lock_guard<std::mutex> lock(mutex);
    return capacity - free;
  }
};

MailboxPermits::MailboxPermits(std::size_t general, std::size_t listing)
    : general_(std::make_shared<Limiter>(general)), listing_(std::make_shared<Limiter>(listing)) {}

MailboxPermits::~MailboxPermits() = default;

// Moving a shared_ptr leaves it null, so the source's destructor gives nothing back and the permit
// is returned once.
MailboxPermits::Held::Held(Held&& other) noexcept
    : general_(std::move(other.general_)), listing_(std::move(other.listing_)) {}

MailboxPermits::Held& MailboxPermits::Held::operator=(Held&& other) noexcept {
  if (this != &other) {
    // The target's own permits go back first; overwriting the pointers would lose them for good.
    release();
    general_ = std::move(other.general_);
    listing_ = std::move(other.listing_);
  }
  return *this;
}

MailboxPermits::Held::~Held() { release(); }

void MailboxPermits::Held::release() noexcept {
  if (general_) std::exchange(general_, nullptr)->give_back();
  if (listing_) std::exchange(listing_, nullptr)->give_back();
}

asio::awaitable<MailboxPermits::Held> MailboxPermits::acquire(bool listing) {
  Held held;
  // The listing permit comes first so that a list waiting for one holds no general permit. With 2
  // listing and 3 general permits, lists occupy at most 2 general ones, which leaves one for puts
  // and acks.
  if (listing) {
    co_await listing_->take();
    // Stored at once: if the wait for the general permit is cancelled, the destructor of `held`
    // gives the listing one back.
    held.listing_ = listing_;
  }
  co_await general_->take();
  held.general_ = general_;
  co_return held;
}

std::size_t MailboxPermits::general_in_use() const { return general_->in_use(); }
std::size_t MailboxPermits::listing_in_use() const { return listing_->in_use(); }

MailboxPermits& mailbox_permits() {
  static MailboxPermits permits(kMailboxGeneralPermits, kMailboxListPermits);
  return permits;
}

// ---- the command ----

asio::awaitable<Result<std::optional<Json>>> send_mailbox_command(
    const RoomInvite& invite, const OfflineKeys& keys, std::string action, std::string address, Json fields,
    std::optional<MailboxUploadCheck> upload_check, const Clock& clock) {
  if (Result<void> usable = ensure_software_usable(); !usable) co_return std::unexpected(usable.error());
  MailboxPermits::Held permits = co_await mailbox_permits().acquire(action == kMailboxList);
  // Asked again because the wait for a permit is unbounded and the gate may have closed meanwhile.
  if (Result<void> usable = ensure_software_usable(); !usable) co_return std::unexpected(usable.error());

  const std::vector<std::string> hosts = relay_endpoints_for(invite.relay_url);
  if (service_backoff_remaining(hosts).count() > 0) co_return err_text(kMailboxAwaitingRecovery);
  if (action != kMailboxPut && action != kMailboxList && action != kMailboxAck) {
    co_return err_text(kMailboxActionInvalid);
  }
  // Only the check matters here: the path is dropped, and mailbox_command_url builds the full
  // address for each host.
  if (Result<std::string> path = mailbox_command_path(invite.relay_room_id, address); !path) {
    co_return std::unexpected(std::move(path.error()));
  }

  // `at` is read after the wait for permits, so queueing does not age the command. Every host
  // tried gets the same time, nonce and signature.
  MailboxCommandBody body = build_mailbox_command(invite, keys, action, address, fields, clock.wall_ms(),
                                                  random_token(kMailboxNonceBytes));
  BodyWiper wiper{body};
  const std::string& room_id = invite.discovery_tag;

  const MonoInstant walk_ends = clock.monotonic() + std::chrono::seconds(kMailboxWalkSeconds);
  for (const std::string& host : hosts) {
    if (Result<void> usable = ensure_software_usable(); !usable) co_return std::unexpected(usable.error());
    if (upload_check && !upload_still_due(*upload_check, clock)) co_return std::optional<Json>();
    // Cut down to whole seconds, so less than one second left ends the walk. If the first host
    // uses its full 20 seconds, just under 20 remain and the second gets 19; if it uses those too,
    // less than one is left and a third host is not tried.
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(walk_ends - clock.monotonic());
    if (left.count() < 1) break;
    const std::uint64_t limit = std::min<std::uint64_t>(kMailboxRequestSeconds, left.count());

    std::string url = mailbox_command_url(host, invite.relay_room_id, address);
    std::string method = "POST";
    std::optional<std::string> text = body.text;
    Result<HttpAnswer> answer = co_await http_get_json(std::move(url), std::move(method), std::move(text),
                                                       kMailboxResponseLimit, limit);
    if (!answer) continue;  // a transport failure: the next host, nothing logged

    record_transparency(room_id, kRouteInternet, kDirectionOutgoing, kStageTransportSent, body.text,
                        body.object);
    // An answer that arrives after the gate has closed is dropped before it is parsed or logged.
    if (Result<void> usable = ensure_software_usable(); !usable) co_return std::unexpected(usable.error());
    std::optional<Json> parsed = parse_json(answer->body);
    record_transparency(room_id, kRouteInternet, kDirectionIncoming,
                        answer->status == 200 ? kStageTransportReceived : kStageServerRejected, answer->body,
                        parsed ? *parsed : Json());

    // The status decides before the content: 429 ends the command even if its body parses, 502
    // moves on to the next host, and a 200 that is not JSON ends the command without asking
    // another host.
    if (ends_mailbox_command(answer->status)) co_return err_text(mailbox_status_error(answer->status));
    if (answer->status != 200) continue;
    if (!parsed) co_return err_text(kMailboxResponseInvalid);
    co_return std::optional<Json>(std::move(*parsed));
  }
  co_return err_text(kMailboxUnavailable);
}

}  // namespace morvel
