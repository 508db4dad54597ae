// libFuzzer target: what a relay sends one connection: its welcome, then any messages (`peer-up` members,
// `peer-down`, receipts of sends). An input is {"welcome": value, "sent": [send texts], "messages": [values]}
// (also the oracle's single "sent" text and "message"); the own id and expiry are those of the vectors.
// Invariants: the peer table never holds the own id, an invalid id or more than 63 members; a receipt takes
// exactly one pending send when it yields a check and leaves the table unchanged otherwise.
#include <cstddef>
#include <cstdint>

#include "morvel/crypto.h"
#include "routes/relay_receipts.h"
#include "routes/relay_welcome.h"

namespace {

using namespace morvel;

constexpr std::string_view kOwn = "own-member-0000000001";
constexpr std::uint64_t kExpiry = 1'900'000'000'000;

void check_table(const RelayPeerTable& table) {
  if (table.size() > kRelayPeerLimit || table.contains(kOwn)) __builtin_trap();
  for (const auto& [member, connection] : table)
    if (!relay_id_is_valid(member) || !relay_id_is_valid(connection)) __builtin_trap();
}

void record_send(PendingSends& pending, std::string_view text) {
  std::optional<Json> send = parse_json(text);
  if (!send || !send->is_object()) return;
  const Json* id = get_member(*send, "id");
  const Json* packet = get_member(*send, "packet");
  if (id == nullptr || !id->is_number_unsigned() || packet == nullptr) return;
  const std::optional<std::string_view> to = get_string(*send, "to");
  const std::optional<std::string_view> connection = get_string(*send, "toConnection");
  record_relay_send(pending, id->get<std::uint64_t>(), text, *packet, to.value_or(""),
                    connection.value_or(""));
}

void on_message(const Json& message, RelayPeerTable& table, PendingSends& pending) {
  const std::optional<std::string_view> type =
      message.is_object() ? get_string(message, "type") : std::nullopt;
  if (type && *type == "peer-up") {
    const Json* member = get_member(message, "peer");
    const RelayPeerTable before = table;
    Result<std::pair<std::string, std::string>> admitted =
        admit_relay_peer(member != nullptr ? *member : message, kOwn, table);
    if (!admitted && table != before) __builtin_trap();
  } else if (type && *type == "peer-down") {
    (void)remove_relay_peer(table, get_string(message, "peerId").value_or(""),
                            get_string(message, "connectionId").value_or(""));
  } else {
    const std::size_t before = pending.size();
    RelayReceiptOutcome outcome = check_relay_receipt(pending, message);
    if (outcome.check ? pending.size() != before - 1 : pending.size() != before) __builtin_trap();
    if (outcome.check) (void)compact(*outcome.check);
  }
  check_table(table);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::optional<Json> input = parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!input || !input->is_object()) return 0;
  RelayPeerTable table;
  PendingSends pending;
  if (const Json* welcome = get_member(*input, "welcome")) {
    if (welcome_is_valid(*welcome, kExpiry, kOwn)) {
      for (const Json& member : (*welcome)["peers"]) {
        if (!admit_relay_peer(member, kOwn, table)) __builtin_trap();  // a valid welcome's members pass
      }
      check_table(table);
    }
  }
  if (const Json* sent = get_member(*input, "sent")) {
    if (sent->is_string()) record_send(pending, sent->get_ref<const std::string&>());
    if (sent->is_array())
      for (const Json& text : *sent)
        if (text.is_string()) record_send(pending, text.get_ref<const std::string&>());
  }
  if (pending.size() > kPendingSendLimit) __builtin_trap();
  if (const Json* message = get_member(*input, "message")) on_message(*message, table, pending);
  if (const Json* messages = get_member(*input, "messages"); messages != nullptr && messages->is_array())
    for (const Json& message : *messages) on_message(message, table, pending);
  return 0;
}
