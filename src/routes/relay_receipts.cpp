/*
 * Matches the relay's receipts with the sends that wait for them. record_relay_send stores what
 * was sent under its id; check_relay_receipt later takes that entry out, compares the relay's
 * report with it and picks the log stage. The id is the only tie between the two, so it must not
 * repeat while its send is pending. A refused send can also name a member and connection, which
 * are what remove_relay_peer takes.
 */
#include "routes/relay_receipts.h"

#include "morvel/crypto.h"
#include "system/transparency.h"

namespace morvel {

void record_relay_send(PendingSends& table, std::uint64_t id, std::string_view frame_text, const Json& packet,
                       std::string_view member_id, std::string_view connection_id) {
  // The values follow PendingSend's field order. The frame is hashed exactly as sent, the packet
  // in its compact form, and the size counts bytes, not characters.
  PendingSend sent{sha256_hex(as_bytes(frame_text)), sha256_hex(as_bytes(compact(packet))),
                   std::string(member_id), frame_text.size(), std::string(connection_id)};
  table.insert_or_assign(id, std::move(sent));
  // The map is sorted by id, so begin() is the smallest. One insertion exceeds the limit by at
  // most one: the 513th entry pushes one out, and a later receipt for that one finds no match.
  if (table.size() > kPendingSendLimit) table.erase(table.begin());
}

namespace {

// A missing value becomes JSON null, so the check has the same keys whatever the relay sent.
Json copied(const Json* report, std::string_view key) {
  if (report == nullptr || !report->is_object()) return nullptr;
  const Json* value = get_member(*report, key);
  return value == nullptr ? Json(nullptr) : *value;
}

bool text_equals(const Json* report, std::string_view key, std::string_view expected) {
  return report != nullptr && report->is_object() && get_string(*report, key) == expected;
}

bool report_verified(const PendingSend& sent, const Json* report) {
  if (report == nullptr || !report->is_object()) return false;
  const Json* version = get_member(*report, "v");
  // The version must be the integer 1; the text "1" or the number 1.0 fails.
  if (version == nullptr || !version->is_number_integer() || version->get<std::int64_t>() != 1) return false;
  if (!text_equals(report, "frameDigest", sent.frame_digest)) return false;
  if (!text_equals(report, "packetDigest", sent.packet_digest)) return false;
  const Json* bytes = get_member(*report, "receivedBytes");
  if (bytes == nullptr || !is_unsigned_integer(*bytes) || bytes->get<std::uint64_t>() != sent.byte_count)
    return false;
  const Json* at = get_member(*report, "receivedAt");
  // The time only has to be an unsigned integer; it is not compared with a clock.
  if (at == nullptr || !is_unsigned_integer(*at)) return false;
  const std::optional<std::string_view> action = get_string(*report, "action");
  // Verified means that the report describes this very send, not that it was delivered: a matching
  // report with "send-failed" passes too.
  return action == kActionSocketSend || action == kActionPeerUnavailable || action == kActionSendFailed;
}

}  // namespace

Json relay_receipt_check(const PendingSend& sent, const Json* receipt) {
  const bool verified = report_verified(sent, receipt);
  Json check = Json::object();
  check["v"] = 1;
  check["verified"] = verified;
  check["verification"] = verified ? kVerificationMatching : kVerificationMismatch;
  check["frameDigest"] = sent.frame_digest;
  check["packetDigest"] = sent.packet_digest;
  // Reported on its own: it does not influence `verified`, which can be true while this is false.
  check["forwardedPacketMatches"] = text_equals(receipt, "forwardedPacketDigest", sent.packet_digest);
  // The relay's own values are copied even on a mismatch, so the log shows both sides.
  check["serverFrameDigest"] = copied(receipt, "frameDigest");
  check["serverPacketDigest"] = copied(receipt, "packetDigest");
  check["receivedBytes"] = copied(receipt, "receivedBytes");
  check["receivedAt"] = copied(receipt, "receivedAt");
  check["action"] = copied(receipt, "action");
  return check;
}

RelayReceiptOutcome check_relay_receipt(PendingSends& table, const Json& message) {
  // The answer for each early return below; in those cases the table stays unchanged.
  RelayReceiptOutcome outcome{kStageTransportReceived, std::nullopt, std::nullopt};
  if (!message.is_object()) return outcome;
  const std::optional<std::string_view> type = get_string(message, "type");
  if (type != kReceiptSent && type != kReceiptRejected) return outcome;
  const Json* id = get_member(message, "id");
  if (id == nullptr || !is_unsigned_integer(*id)) return outcome;
  const auto found = table.find(id->get<std::uint64_t>());
  if (found == table.end()) return outcome;
  // Moved out before the erase, which destroys the entry. A second receipt with the same id then
  // counts as an ordinary message.
  const PendingSend sent = std::move(found->second);
  table.erase(found);
  const bool rejected = type == kReceiptRejected;
  // Does not depend on the check: the member is named even when the report's digests do not match.
  if (rejected && get_string(message, "code") == kPeerUnavailableCode) {
    outcome.unavailable = std::pair<std::string, std::string>{sent.member_id, sent.connection_id};
  }
  // A message without a receipt gives a null pointer here, hence an unverified check with null
  // server values.
  Json check = relay_receipt_check(sent, get_member(message, "receipt"));
  const bool verified = check["verified"].get<bool>();
  // A rejection wins over the check: "rejected" gives server-rejected even when verified, while
  // "sent" gives server-confirmed or, unverified, server-reported.
  outcome.stage = rejected ? kStageServerRejected : verified ? kStageServerConfirmed : kStageServerReported;
  outcome.check = std::move(check);
  return outcome;
}

bool remove_relay_peer(RelayPeerTable& table, std::string_view member_id, std::string_view connection_id) {
  const auto found = table.find(member_id);
  // The connection must match as well: when the member has come back as `c2`, a late refusal for
  // `c1` leaves the new entry alone.
  if (found == table.end() || found->second != connection_id) return false;
  table.erase(found);
  return true;
}

}  // namespace morvel
