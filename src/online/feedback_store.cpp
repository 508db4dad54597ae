/*
 * Keeps the feedback letters as one JSON array in the record store and works out from them what
 * the front end shows. Reading turns the array into tickets and refuses it whole if one letter is
 * malformed; writing reads the array again, places one letter and stores everything back. What a
 * letter still needs (sending, reading, telling about) is not stored as such but derived from
 * `sent`, `outbox`, the cached thread and the two id lists. The same derivation decides which old
 * letters may leave a full list. JSON values that hold secrets are wiped after use.
 */
#include "online/feedback_store.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "morvel/record_store.h"
#include "morvel/text.h"

namespace morvel {

namespace {

// `out` is written only on success. A missing member and one of another type are both refused.
bool read_text(const Json& object, std::string_view key, std::string& out) {
  const Json* value = get_member(object, key);
  if (value == nullptr || !value->is_string()) return false;
  out = value->get<std::string>();
  return true;
}

// An optional member: absent keeps the default; present must be of its type.
template <class Read>
bool read_optional(const Json& object, std::string_view key, Read read) {
  const Json* value = get_member(object, key);
  return value == nullptr || read(*value);
}

// Appends as it goes, so a refused array can leave `out` partly filled; read_ticket then gives up
// the whole ticket.
bool read_text_array(const Json& value, std::vector<std::string>& out) {
  if (!value.is_array()) return false;
  for (const Json& item : value) {
    if (!item.is_string()) return false;
    out.push_back(item.get<std::string>());
  }
  return true;
}

Result<FeedbackMessage> read_feedback_message(const Json& value) {
  FeedbackMessage message;
  if (!value.is_object() || !read_text(value, "id", message.id) || !read_text(value, "text", message.text)) {
    return err_text(kFeedbackUnreadable);
  }
  // A follow-up needs its time as much as its id and text; unlike a letter's later members, none
  // of the three has a default.
  const Json* at = get_member(value, "at");
  std::optional<std::uint64_t> when = at == nullptr ? std::nullopt : feedback_time(*at);
  if (!when) return err_text(kFeedbackUnreadable);
  message.at = *when;
  return message;
}

Json text_array(std::span<const std::string> texts) {
  Json out = Json::array();
  for (const std::string& text : texts) out.push_back(text);
  return out;
}

bool contains(std::span<const std::string> texts, std::string_view text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// `cached.messages` when the thread answer holds one.
const Json* cached_messages(const FeedbackTicket& ticket) {
  if (!ticket.cached.is_object()) return nullptr;
  const Json* messages = get_member(ticket.cached, "messages");
  return messages != nullptr && messages->is_array() ? messages : nullptr;
}

// Gives null for a missing member, so each message of a view has the same keys whatever the
// service left out.
Json member_or_null(const Json& message, std::string_view key) {
  const Json* value = message.is_object() ? get_member(message, key) : nullptr;
  return value == nullptr ? Json(nullptr) : *value;
}

// Declared ahead because read_feedback_ticket, outside the unnamed namespace, calls it before its
// definition.
Result<FeedbackTicket> read_ticket(const Json& value, bool copy_cached);

// The ids come in thread order, so the last one is the latest reply.
Json latest_or_null(const std::vector<std::string>& ids) {
  return ids.empty() ? Json(nullptr) : Json(ids.back());
}

}  // namespace

// JSON libraries keep signed and unsigned integers apart, so both forms are accepted: 5 gives 5 in
// either form. A negative number, a fraction and even 5.0 give nothing.
std::optional<std::uint64_t> feedback_time(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

// The stored form of a letter, with the secret as plain text, so the result has to be wiped after
// use. The keys must stay those read_ticket asks for: a renamed required key makes the stored list
// unreadable, and a renamed optional one silently falls back to its default.
Json feedback_ticket_json(const FeedbackTicket& ticket) {
  Json out = Json::object();
  out["id"] = ticket.id;
  out["secret"] = std::string(ticket.secret.view());
  out["kind"] = ticket.kind;
  out["text"] = ticket.text;
  out["contact"] = ticket.contact;
  out["version"] = ticket.version;
  out["created"] = ticket.created;
  out["sent"] = ticket.sent;
  out["cached"] = ticket.cached;
  out["outbox"] = Json::array();
  for (const FeedbackMessage& message : ticket.outbox) {
    out["outbox"].push_back(Json::object({{"id", message.id}, {"text", message.text}, {"at", message.at}}));
  }
  out["error"] = ticket.error;
  out["read_team_ids"] = text_array(ticket.read_team_ids);
  out["notified_team_ids"] = text_array(ticket.notified_team_ids);
  return out;
}

// Copies the thread, because the caller's value is const and must stay whole.
Result<FeedbackTicket> read_feedback_ticket(const Json& value) { return read_ticket(value, true); }

namespace {

// `copy_cached` false leaves `cached` to the caller, who moves the thread over instead of copying it.
Result<FeedbackTicket> read_ticket(const Json& value, bool copy_cached) {
  FeedbackTicket ticket;
  std::string secret;
  if (!value.is_object() || !read_text(value, "id", ticket.id) || !read_text(value, "secret", secret) ||
      !read_text(value, "kind", ticket.kind) || !read_text(value, "text", ticket.text) ||
      !read_text(value, "contact", ticket.contact) || !read_text(value, "version", ticket.version)) {
    return err_text(kFeedbackUnreadable);
  }
  ticket.secret = SecretString(secret);
  std::fill(secret.begin(), secret.end(), '\0');
  const Json* created = get_member(value, "created");
  std::optional<std::uint64_t> when = created == nullptr ? std::nullopt : feedback_time(*created);
  if (!when) return err_text(kFeedbackUnreadable);
  ticket.created = *when;

  // The chain stops at the first member of the wrong type. The `, true` after an assignment is
  // needed because the assigned value would otherwise be the result, and a stored `sent` of false
  // would look like a failed read.
  bool readable =
      read_optional(value, "sent",
                    [&](const Json& v) { return v.is_boolean() && ((ticket.sent = v.get<bool>()), true); }) &&
      read_optional(value, "cached",
                    [&](const Json& v) {
                      // A thread of any JSON type is accepted here, so code that uses `cached` has
                      // to test its shape first, as cached_messages does.
                      if (copy_cached) ticket.cached = v;
                      return true;
                    }) &&
      read_optional(value, "outbox",
                    [&](const Json& v) {
                      if (!v.is_array()) return false;
                      for (const Json& item : v) {
                        Result<FeedbackMessage> message = read_feedback_message(item);
                        // One unreadable follow-up refuses the letter; skipping it would lose the
                        // user's text at the next save.
                        if (!message) return false;
                        ticket.outbox.push_back(std::move(*message));
                      }
                      return true;
                    }) &&
      read_optional(
          value, "error",
          [&](const Json& v) { return v.is_string() && ((ticket.error = v.get<std::string>()), true); }) &&
      read_optional(value, "read_team_ids",
                    [&](const Json& v) { return read_text_array(v, ticket.read_team_ids); }) &&
      read_optional(value, "notified_team_ids",
                    [&](const Json& v) { return read_text_array(v, ticket.notified_team_ids); });
  if (!readable) return err_text(kFeedbackUnreadable);
  return ticket;
}

}  // namespace

Result<std::vector<FeedbackTicket>> read_feedback_ticket_list(Json value) {
  if (!value.is_array()) return err_text(kFeedbackUnreadable);
  std::vector<FeedbackTicket> tickets;
  tickets.reserve(value.size());
  for (Json& item : value) {
    Result<FeedbackTicket> ticket = read_ticket(item, false);
    // One bad letter refuses the whole list. As write_feedback_tickets reads before it writes, a
    // list that cannot be read is never overwritten by a shorter one.
    if (!ticket) {
      wipe_json(value);
      return std::unexpected(std::move(ticket.error()));
    }
    // Moved only after read_ticket has accepted the item, which also proves it is an object and so
    // can be searched with find.
    if (auto cached = item.find("cached"); cached != item.end()) ticket->cached = std::move(*cached);
    tickets.push_back(std::move(*ticket));
  }
  // The secrets were copied into the tickets, so their plain texts are still in `value` at this
  // point.
  wipe_json(value);
  return tickets;
}

Json feedback_ticket_list_json(std::span<const FeedbackTicket> tickets) {
  Json out = Json::array();
  for (const FeedbackTicket& ticket : tickets) out.push_back(feedback_ticket_json(ticket));
  return out;
}

Result<void> place_feedback_ticket(std::vector<FeedbackTicket>& list, FeedbackTicket ticket) {
  for (FeedbackTicket& stored : list) {
    // A known letter is replaced where it stands, so saving it again neither changes the order nor
    // pushes another letter out, even when the list is full.
    if (stored.id == ticket.id) {
      stored = std::move(ticket);
      return {};
    }
  }
  // Find every letter that must leave before anything changes, so a refusal leaves the list as it was.
  std::vector<std::size_t> leaving;
  std::vector<bool> gone(list.size(), false);
  // Makes room for the new letter, not just for the stored ones: with 100 letters and a limit of
  // 100, one leaves and the new one brings the count back to 100. A stored list of 102 would lose
  // three.
  while (list.size() - leaving.size() >= kMaxFeedbackTickets) {
    std::optional<std::size_t> oldest;
    for (std::size_t i = 0; i < list.size(); ++i) {
      // Only settled letters may leave. One that is unsent, has a waiting follow-up or has an
      // unread reply stays however old it is.
      if (gone[i] || !feedback_settled(list[i])) continue;
      // The strict comparison makes the letter nearer the front leave first when two have the same
      // `created`.
      if (!oldest || list[i].created < list[*oldest].created) oldest = i;
    }
    if (!oldest) return err_text(kFeedbackListFull);
    gone[*oldest] = true;
    leaving.push_back(*oldest);
  }
  // Nothing can be refused from here on, so the letters may now be moved out of `list`. Those that
  // stay keep their order and the new one goes last.
  std::vector<FeedbackTicket> kept;
  kept.reserve(list.size() - leaving.size() + 1);
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!gone[i]) kept.push_back(std::move(list[i]));
  }
  kept.push_back(std::move(ticket));
  list = std::move(kept);
  return {};
}

std::string feedback_text_invalid(std::size_t limit) {
  return std::string(kFeedbackTextInvalidHead) + std::to_string(limit) +
         std::string(kFeedbackTextInvalidTail);
}

// Returns the trimmed text, and that is what callers must store and compare. White space alone
// counts as empty: an error when `required`, otherwise an empty text.
Result<std::string> check_feedback_text(std::string_view text, std::size_t limit, bool required) {
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) {
    if (required) return err_text(feedback_text_invalid(limit));
    return std::string();
  }
  std::size_t units = 0;
  for (std::size_t at = 0; at < trimmed.size();) {
    // Bytes that are not valid UTF-8 refuse the text instead of being replaced.
    std::optional<Utf8Char> c = utf8_at(trimmed, at);
    if (!c) return err_text(feedback_text_invalid(limit));
    units += c->code_point > 0xFFFF ? 2 : 1;
    // Tested after each character, so an overlong text is refused without reading it to its end.
    // With a limit of 800, 400 emoji make exactly 800 units and pass; one more makes 802 and
    // fails.
    if (units > limit) return err_text(feedback_text_invalid(limit));
    // Tab and both line-break characters are allowed because letters can have several lines; the
    // other control characters below 0x20 are refused.
    if (c->code_point < 0x20 && c->code_point != U'\t' && c->code_point != U'\n' && c->code_point != U'\r') {
      return err_text(feedback_text_invalid(limit));
    }
    at += c->length;
  }
  return std::string(trimmed);
}

// Collects the ids in thread order, which latest_or_null depends on. Entries of another shape are
// skipped, since a stored thread is not checked when it is read back.
std::vector<std::string> team_reply_ids(const FeedbackTicket& ticket) {
  std::vector<std::string> ids;
  const Json* messages = cached_messages(ticket);
  if (messages == nullptr) return ids;
  for (const Json& message : *messages) {
    if (!message.is_object()) continue;
    const Json* author = get_member(message, "author");
    const Json* id = get_member(message, "id");
    if (author != nullptr && author->is_string() && author->get_ref<const std::string&>() == "team" &&
        id != nullptr && id->is_string()) {
      ids.push_back(id->get<std::string>());
    }
  }
  return ids;
}

std::vector<std::string> unread_reply_ids(const FeedbackTicket& ticket) {
  std::vector<std::string> ids = team_reply_ids(ticket);
  std::erase_if(ids, [&](const std::string& id) { return contains(ticket.read_team_ids, id); });
  return ids;
}

// Starts from the unread replies, so a reply that was read is not announced either. For replies
// r1, r2 and r3 with r1 read and r1 and r2 notified, r2 and r3 are unread and only r3 is left to
// announce.
std::vector<std::string> notification_reply_ids(const FeedbackTicket& ticket) {
  std::vector<std::string> ids = unread_reply_ids(ticket);
  std::erase_if(ids, [&](const std::string& id) { return contains(ticket.notified_team_ids, id); });
  return ids;
}

bool feedback_pending(const FeedbackTicket& ticket) { return !ticket.sent || !ticket.outbox.empty(); }

// True when nothing is left to send and no reply is unread. place_feedback_ticket drops letters by
// this rule, so loosening it would let unseen replies or unsent texts disappear.
bool feedback_settled(const FeedbackTicket& ticket) {
  return !feedback_pending(ticket) && unread_reply_ids(ticket).empty();
}

Json feedback_ticket_view(const FeedbackTicket& ticket) {
  const bool pending = feedback_pending(ticket);
  // The letter's own creation time stands in until the cached thread gives a usable `updatedAt`.
  Json updated = ticket.created;
  // Work still waiting on this machine outranks the service's word: a letter with a follow-up in
  // its outbox shows "pending" even if the cached status is "replied".
  Json status = pending ? Json("pending") : Json("open");
  if (ticket.cached.is_object()) {
    const Json* at = get_member(ticket.cached, "updatedAt");
    if (at != nullptr && feedback_time(*at)) updated = *at;
    const Json* given = get_member(ticket.cached, "status");
    if (!pending && given != nullptr && given->is_string()) status = *given;
  }

  // The thread as the service holds it (or the letter alone), then the follow-ups it has not taken yet.
  Json alone = Json::array();
  const Json* base = cached_messages(ticket);
  if (base == nullptr) {
    alone.push_back(Json::object(
        {{"id", ticket.id}, {"author", "user"}, {"content", ticket.text}, {"createdAt", ticket.created}}));
    // `base` points into this local from here on, so `alone` has to live until the messages are
    // built.
    base = &alone;
  }
  auto in_base = [&](std::string_view id) {
    for (const Json& message : *base) {
      const Json* known = message.is_object() ? get_member(message, "id") : nullptr;
      if (known != nullptr && known->is_string() && known->get_ref<const std::string&>() == id) return true;
    }
    return false;
  };
  Json waiting = Json::array();
  for (const FeedbackMessage& message : ticket.outbox) {
    // The service may have taken a follow-up whose answer was lost. A later poll then brings it
    // into the thread while it is still in the outbox, and without this test it would be shown
    // twice.
    if (in_base(message.id)) continue;
    waiting.push_back(Json::object({{"id", message.id},
                                    {"author", "user"},
                                    {"content", message.text},
                                    {"createdAt", message.at},
                                    {"pending", true}}));
  }
  Json messages = Json::array();
  // The cast gives both elements the type const Json*, without which the braced list has no single
  // type to deduce. The thread comes first, so waiting follow-ups stand at the end.
  for (const Json* list : {base, static_cast<const Json*>(&waiting)}) {
    for (const Json& message : *list) {
      // The output renames `content` to `text`. Entries from the service usually need no flag:
      // anything but a boolean true reads as not pending.
      const Json flag = member_or_null(message, "pending");
      messages.push_back(Json::object({{"id", member_or_null(message, "id")},
                                       {"author", member_or_null(message, "author")},
                                       {"text", member_or_null(message, "content")},
                                       {"createdAt", member_or_null(message, "createdAt")},
                                       {"pending", flag.is_boolean() && flag.get<bool>()}}));
    }
  }

  const std::vector<std::string> unread = unread_reply_ids(ticket);
  const std::vector<std::string> notify = notification_reply_ids(ticket);
  // The secret is left out on purpose of the keys below, since this value goes to the front end.
  Json view = Json::object();
  view["id"] = ticket.id;
  view["kind"] = ticket.kind;
  view["text"] = ticket.text;
  view["contact"] = ticket.contact;
  view["createdAt"] = ticket.created;
  view["updatedAt"] = std::move(updated);
  view["status"] = std::move(status);
  view["messages"] = std::move(messages);
  view["pending"] = pending;
  view["error"] = ticket.error;
  view["unreadCount"] = unread.size();
  view["unreadMessageIds"] = text_array(unread);
  view["notificationMessageIds"] = text_array(notify);
  view["latestUnreadMessageId"] = latest_or_null(unread);
  view["latestNotificationMessageId"] = latest_or_null(notify);
  return view;
}

Json feedback_ticket_views(std::span<const FeedbackTicket> tickets) {
  std::vector<const FeedbackTicket*> order;
  order.reserve(tickets.size());
  for (const FeedbackTicket& ticket : tickets) order.push_back(&ticket);
  // Newest first, by sorting pointers so that no letter is copied. The stable sort keeps the
  // stored order for letters created in the same millisecond.
  std::stable_sort(order.begin(), order.end(),
                   [](const FeedbackTicket* a, const FeedbackTicket* b) { return a->created > b->created; });
  Json views = Json::array();
  for (const FeedbackTicket* ticket : order) views.push_back(feedback_ticket_view(*ticket));
  return views;
}

Result<void> feedback_locked_error(SessionLock& lock) {
  if (privacy_locked(lock)) return err_text(kFeedbackLocked);
  return {};
}

Result<std::vector<FeedbackTicket>> read_feedback_tickets(RecordsSlot& slot) {
  Result<SharedRecords> records = records_unavailable_error(slot);
  if (!records) return std::unexpected(std::move(records.error()));
  std::optional<Json> stored;
  {
    // The store is locked only for the fetch; turning the JSON into tickets happens after the
    // guard is gone.
    auto guard = (*records)->lock(kFeedbackRecordsBusy);
    if (!guard) return std::unexpected(std::move(guard.error()));
    Result<std::optional<Json>> value = vault_get((*guard)->store, kFeedbackTicketsItem);
    if (!value) return std::unexpected(std::move(value.error()));
    stored = std::move(*value);
  }
  // No stored item means that no letter was written yet, which is an empty list and not an error.
  if (!stored) return std::vector<FeedbackTicket>{};
  return read_feedback_ticket_list(std::move(*stored));
}

// Reading and storing take the store's lock separately, so another write could slip in between and
// be lost. The commands prevent this by holding `letters_lock` around the call.
Result<void> write_feedback_tickets(RecordsSlot& slot, const FeedbackTicket& ticket) {
  Result<std::vector<FeedbackTicket>> list = read_feedback_tickets(slot);
  if (!list) return std::unexpected(std::move(list.error()));
  // A full list with no settled letter ends here, with the stored array untouched.
  if (Result<void> placed = place_feedback_ticket(*list, ticket); !placed) return placed;
  Json value = feedback_ticket_list_json(*list);
  // A list nested deeper than the reader takes back would be stored and then never read again.
  if (!nesting_within_limit(value)) {
    wipe_json(value);
    return err_text(kFeedbackNotSaved);
  }
  Result<SharedRecords> records = records_unavailable_error(slot);
  if (!records) {
    wipe_json(value);
    return std::unexpected(std::move(records.error()));
  }
  // The outcome is kept in a variable instead of being returned from the block, so the wipe below
  // runs whether the store was busy, failed or took the value.
  Result<void> stored;
  {
    auto guard = (*records)->lock(kFeedbackRecordsBusy);
    if (!guard) {
      stored = std::unexpected(std::move(guard.error()));
    } else {
      stored = vault_put((*guard)->store, kFeedbackTicketsItem, value);
    }
  }
  wipe_json(value);
  return stored;
}

Result<Json> feedback_list(RecordsSlot& records, SessionLock& lock) {
  // Asked here so that nothing is read while locked, and again after the views are built, because
  // the lock may come on during the read and the finished views must then not be returned.
  if (Result<void> locked = feedback_locked_error(lock); !locked) return std::unexpected(locked.error());
  Result<std::vector<FeedbackTicket>> tickets = read_feedback_tickets(records);
  if (!tickets) return std::unexpected(std::move(tickets.error()));
  Json views = feedback_ticket_views(*tickets);
  if (Result<void> locked = feedback_locked_error(lock); !locked) return std::unexpected(locked.error());
  return views;
}

}  // namespace morvel
