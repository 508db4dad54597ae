// libFuzzer target: the answer of a mailbox "list" command as the service sends it, walked as the fetch pass
// walks it. Each listed envelope is taken, refused, kept or ends the walk, chosen from the envelope itself so
// the walk is deterministic. Invariants: an answer that is not a listing is refused with its text; otherwise
// every acknowledged id belongs to an envelope of the listing that was taken or refused, in listing order,
// and no more ids are acknowledged than were listed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "channel/offline_delivery.h"

namespace {

using namespace morvel;

const std::string kWalkEnded = "walk ended";

// The fate of one envelope: from the length of its id's text, so inputs choose it.
Result<ListedEnvelope> fate_of(const Json& element) {
  const Json* id = element.is_object() ? get_member(element, "id") : nullptr;
  const std::size_t length = id != nullptr && id->is_string() ? id->get_ref<const std::string&>().size() : 0;
  switch (length % 4) {
    case 0:
      return ListedEnvelope::taken;
    case 1:
      return ListedEnvelope::refused;
    case 2:
      return ListedEnvelope::kept;
    default:
      return std::unexpected(kWalkEnded);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::optional<Json> answer = parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  std::vector<Json> handed;
  Result<MailboxListingWalk> walk = walk_mailbox_listing(answer, [&](const Json& element) {
    handed.push_back(element);
    return fate_of(element);
  });
  const Json* messages = answer ? get_member(*answer, "messages") : nullptr;
  const bool is_listing =
      messages != nullptr && messages->is_array() && messages->size() <= kMaxListedEnvelopes;
  if (!is_listing) {
    if (walk || walk.error() != kMailboxListingInvalid || !handed.empty()) __builtin_trap();
    return 0;
  }
  if (!walk) {
    // Only the walk's own end stops it, and at the envelope that chose it.
    if (walk.error() != kWalkEnded || handed.empty() || fate_of(handed.back())) __builtin_trap();
    return 0;
  }
  if (walk->listed != messages->size() || handed.size() != messages->size()) __builtin_trap();
  if (walk->changed != !messages->empty()) __builtin_trap();
  if (!walk->ack_ids.is_array() || walk->ack_ids.size() > walk->listed) __builtin_trap();
  // The acknowledged ids, matched in order against the envelopes that were taken or refused.
  std::size_t next = 0;
  for (const Json& element : *messages) {
    const Json* id = element.is_object() ? get_member(element, "id") : nullptr;
    if (id == nullptr || *fate_of(element) == ListedEnvelope::kept) continue;
    if (next >= walk->ack_ids.size() || walk->ack_ids[next] != *id) __builtin_trap();
    ++next;
  }
  if (next != walk->ack_ids.size()) __builtin_trap();
  return 0;
}
