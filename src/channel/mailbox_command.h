// Mailbox commands: one signed HTTPS POST to the mailbox service ("put" an envelope into a member's mailbox,
// "list" and "ack" this device's own), walking the room's entry hosts, logged in the transparency log, under
// two process-wide limiters. The offline delivery passes are the only caller; the body builder is pure and
// also serves the core test program. Like https.h this header brings in Asio's coroutine type only.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "morvel/clock.h"
#include "morvel/invite.h"
#include "morvel/json.h"
#include "morvel/offline.h"
#include "morvel/result.h"
#include "records/model.h"

namespace morvel {

inline constexpr std::string_view kMailboxCommandLabel = "Morvel-mailbox-command-v1";
inline constexpr std::string_view kMailboxPut = "put";
inline constexpr std::string_view kMailboxList = "list";
inline constexpr std::string_view kMailboxAck = "ack";

inline constexpr std::string_view kMailboxAwaitingRecovery = "投递正在等待服务恢复";
inline constexpr std::string_view kMailboxUnavailable = "投递暂不可用";
inline constexpr std::string_view kMailboxUnavailableStatusOpen = "投递暂不可用（";
inline constexpr std::string_view kMailboxUnavailableStatusClose = "）";
inline constexpr std::string_view kMailboxResponseInvalid = "投递响应无效";
// An address that would change the request's path (a peer writes `toBox`); the delivery pass's own text.
inline constexpr std::string_view kMailboxAddressInvalid = "投递地址无效";
// An action other than "put", "list" and "ack".
inline constexpr std::string_view kMailboxActionInvalid = "投递操作无效";

inline constexpr std::uint64_t kMailboxResponseLimit = 4'194'304;
inline constexpr std::uint64_t kMailboxRequestSeconds = 20;
// The whole walk over the hosts: a slow host is left after kMailboxRequestSeconds and the next one tried, but
// the hosts after it share what remains, so a command holds its permit at most this long whatever the hosts.
inline constexpr std::uint64_t kMailboxWalkSeconds = 2 * kMailboxRequestSeconds;
inline constexpr std::size_t kMailboxGeneralPermits = 3;
inline constexpr std::size_t kMailboxListPermits = 2;
inline constexpr std::size_t kMailboxNonceBytes = 16;

// The path of a command: "/v1/mailboxes/" + the room's relay id + "/" + the address. Errors:
// kMailboxAddressInvalid when either is not made only of URL-safe base64 characters (then something in it
// could change what the path names).
Result<std::string> mailbox_command_path(std::string_view relay_room_id, std::string_view address);

// "投递暂不可用（" + the status in decimal + "）".
std::string mailbox_status_error(unsigned status);
// Whether a status ends the command at once (400, 403, 409, 429, 503, 507).
bool ends_mailbox_command(unsigned status);

// The signed text of a "list" or "ack": the label, one NUL byte, then the compact array [action, roomId,
// address, at, nonce, ids] (`ids` the empty array when the body has none).
std::string mailbox_command_signed_text(std::string_view action, std::string_view room_id,
                                        std::string_view address, std::uint64_t at, std::string_view nonce,
                                        const Json& ids);

// One command body, as an object in its fixed key order and as the compact text sent to every host.
struct MailboxCommandBody {
  Json object;
  std::string text;
};

// Builds the body: v, action, roomId, address, expiresAt, at, nonce, the caller's `fields` in their order,
// then (not for "put") publicKey and signature, and token last. `fields` must be an object. Never fails. The
// body carries the relay token: wipe both forms (wipe_json_value, and the text) when done.
MailboxCommandBody build_mailbox_command(const RoomInvite& invite, const OfflineKeys& keys,
                                         std::string_view action, std::string_view address,
                                         const Json& fields, std::uint64_t at, std::string_view nonce);

// The URL of a command on one entry host: the host with "wss://" replaced by "https://", then
// "/v1/mailboxes/", the relay room id, "/", the address.
std::string mailbox_command_url(std::string_view host, std::string_view room_id, std::string_view address);

// The two process-wide counting limiters: a general one that every command holds for its whole run, and a
// listing one that a "list" takes first and holds as well. Waiting is unbounded and first come, first served.
class MailboxPermits {
  struct Limiter;

 public:
  MailboxPermits(std::size_t general, std::size_t listing);
  ~MailboxPermits();
  MailboxPermits(const MailboxPermits&) = delete;
  MailboxPermits& operator=(const MailboxPermits&) = delete;

  // The permits of one command, given back when released.
  class Held {
   public:
    Held() = default;
    Held(Held&& other) noexcept;
    Held& operator=(Held&& other) noexcept;
    ~Held();
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    friend class MailboxPermits;
    void release() noexcept;
    std::shared_ptr<Limiter> general_;
    std::shared_ptr<Limiter> listing_;
  };

  // Waits for one listing permit (when `listing`) and then one general permit. Cancelled through the
  // coroutine's cancellation slot it throws boost::system::system_error and holds nothing.
  boost::asio::awaitable<Held> acquire(bool listing);
  // Permits in use now, for tests and diagnostics.
  std::size_t general_in_use() const;
  std::size_t listing_in_use() const;

 private:
  std::shared_ptr<Limiter> general_;
  std::shared_ptr<Limiter> listing_;
};

// The process's limiters (3 general, 2 listing).
MailboxPermits& mailbox_permits();

// The check made before each host of a "put": the item under `key` in the room's wire outbox must still be
// due (upload wait exactly zero against the room's `onlinePeers`).
struct MailboxUploadCheck {
  SharedRecords records;
  std::string room_id;
  std::string key;
};

// Sends one command. Answers the parsed JSON of a 200 answer; nullopt (Cancelled) when the upload check
// found the item no longer due before a host was tried (nothing was sent to it or a later host). Errors: the
// usage gate's text (kSoftwareUnusable) before, during or after an attempt, kMailboxAwaitingRecovery,
// kMailboxAddressInvalid (an address or room id that is not made of URL-safe base64 characters),
// mailbox_status_error(status) for a status that ends the command, kMailboxResponseInvalid (200 that is not
// JSON), kMailboxUnavailable (every host tried failed or answered another status, or the walk's
// kMailboxWalkSeconds ran out before the next host). `invite` and `keys` must
// outlive the wait. The caller holds no lock; the upload check takes the records lock only for its lookup.
boost::asio::awaitable<Result<std::optional<Json>>> send_mailbox_command(
    const RoomInvite& invite, const OfflineKeys& keys, std::string action, std::string address, Json fields,
    std::optional<MailboxUploadCheck> upload_check, const Clock& clock = system_clock());

}  // namespace morvel
