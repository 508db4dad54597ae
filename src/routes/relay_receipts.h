// Relay receipts: per relay connection, the sends that wait for the relay's receipt, the check of each
// receipt against the digests this device computed itself (the `RelayReceiptCheck` that goes into the
// transparency log), and the removal of a member whose send the relay refused because the member is gone.
// Owned by one relay session; pure, no locks.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "morvel/json.h"
#include "routes/relay_welcome.h"

namespace morvel {

inline constexpr std::size_t kPendingSendLimit = 512;

inline constexpr std::string_view kReceiptSent = "sent";
inline constexpr std::string_view kReceiptRejected = "rejected";
inline constexpr std::string_view kPeerUnavailableCode = "PEER_UNAVAILABLE";
inline constexpr std::string_view kStageServerConfirmed = "server-confirmed";
inline constexpr std::string_view kStageServerReported = "server-reported";
inline constexpr std::string_view kVerificationMatching = "matching-server-report";
inline constexpr std::string_view kVerificationMismatch = "mismatch";
// The relay's reports of what it did with a frame.
inline constexpr std::string_view kActionSocketSend = "socket-send";
inline constexpr std::string_view kActionPeerUnavailable = "peer-unavailable";
inline constexpr std::string_view kActionSendFailed = "send-failed";

// One sent frame waiting for its receipt.
struct PendingSend {
  std::string frame_digest;   // SHA-256 hex of the frame text as sent
  std::string packet_digest;  // SHA-256 hex of the compact JSON of its `packet`
  std::string member_id;      // the send's `to`
  std::uint64_t byte_count = 0;
  std::string connection_id;  // the send's `toConnection`
};

// The pending-send table of one connection: send id -> PendingSend, at most 512 entries.
using PendingSends = std::map<std::uint64_t, PendingSend>;

// Records a send: both digests of `frame_text` (the serialised send message) and of `packet`, under `id`;
// then, above 512 entries, drops the entry with the smallest id.
void record_relay_send(PendingSends& table, std::uint64_t id, std::string_view frame_text, const Json& packet,
                       std::string_view member_id, std::string_view connection_id);

// What checking one relay message yields.
struct RelayReceiptOutcome {
  std::string_view stage;     // the transparency stage to log the message with
  std::optional<Json> check;  // the RelayReceiptCheck, for a matched receipt
  std::optional<std::pair<std::string, std::string>> unavailable;  // member, connection of a PEER_UNAVAILABLE
};

// The RelayReceiptCheck of the relay's report `receipt` (any value) against a pending send: {v, verified,
// verification, frameDigest, packetDigest, forwardedPacketMatches, serverFrameDigest, serverPacketDigest,
// receivedBytes, receivedAt, action}.
Json relay_receipt_check(const PendingSend& sent, const Json* receipt);

// Checks one parsed relay message. A "sent" or "rejected" message whose `id` names a pending send is a
// matched receipt: the send leaves the table and the answer carries its check and its stage
// ("server-rejected", "server-confirmed" or "server-reported"); any other message is "transport-received"
// without a check.
RelayReceiptOutcome check_relay_receipt(PendingSends& table, const Json& message);

// Removes the member when it is recorded with exactly `connection_id`; true when removed.
bool remove_relay_peer(RelayPeerTable& table, std::string_view member_id, std::string_view connection_id);

}  // namespace morvel
