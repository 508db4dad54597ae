// Commands over sealed records and the record store. Store commands open the database named by "db" with the
// record key "key" (URL-safe base64 of 32 bytes) for one operation.
#include <limits>

#include "command.h"
#include "morvel/encoding.h"
#include "morvel/record_store.h"

namespace morvel::tool {
namespace {

// Turns a JSON request into one call on the record functions and the outcome back into JSON.
// Sealing and opening a record work from the key alone; the room, message, page and vault commands
// first go through open_store and keep the store in a local, so what one command leaves for the
// next is in the database. A member that signed_number cannot read is thrown as BadRequest, while
// a failed open, save or load is returned as the operation's own error.
SecretBytes record_key(const Json& request) {
  Bytes key = bytes(request, "key");
  SecretBytes secret = secret_bytes(key);
  // The wipe has to come after secret_bytes has taken the key: this plain buffer would otherwise
  // be freed with the key still in it, and wiping earlier would return a blank key.
  cleanse(key.data(), key.size());
  return secret;
}

std::int64_t signed_number(const Json& request, std::string_view key) {
  auto value = safe_integer(member(request, key));
  if (!value) throw BadRequest("\"" + std::string(key) + "\" must be an integer");
  return *value;
}

Result<RecordStore> open_store(const Json& request) {
  std::string path = text(request, "db");
  SecretBytes key = record_key(request);
  // The quota holds for this opening only, so a request can set a small one to reach the limit
  // with little data.
  std::uint64_t quota = has(request, "quota") ? unsigned_number(request, "quota") : kRoomQuotaBytes;
  return open_record_store(path, view(key), quota);
}

// The answer's text can be given to run_record_open as "sealed", with the same key and label.
Result<Json> run_record_seal(const Json& request) {
  SecretBytes key = record_key(request);
  Result<Bytes> sealed = seal_record(view(key), text(request, "label"), member(request, "record"));
  if (!sealed) return std::unexpected(sealed.error());
  return Json{{"sealed", encode_base64url(*sealed)}};
}

Result<Json> run_record_open(const Json& request) {
  SecretBytes key = record_key(request);
  Bytes sealed = bytes(request, "sealed");
  Result<Json> record = open_record(view(key), text(request, "label"), sealed);
  if (!record) return std::unexpected(record.error());
  return Json{{"record", std::move(*record)}};
}

Result<Json> run_save_room(const Json& request) {
  Result<RecordStore> store = open_store(request);
  if (!store) return std::unexpected(store.error());
  Result<void> saved = save_room(*store, text(request, "room"), member(request, "record"));
  if (!saved) return std::unexpected(saved.error());
  return Json(nullptr);
}

Result<Json> run_save_message(const Json& request) {
  Result<RecordStore> store = open_store(request);
  if (!store) return std::unexpected(store.error());
  std::optional<MessageToSave> message;
  // Declared outside the if so the text is still alive when save_message runs, whether
  // MessageToSave copies it or only refers to it.
  std::string id;
  // "messageId" is read only along with a message; without one, save_message gets an empty
  // optional and just the room record.
  if (has(request, "message")) {
    id = text(request, "messageId");
    message.emplace(MessageToSave{id, member(request, "message")});
  }
  Result<void> saved = save_message(*store, text(request, "room"), member(request, "roomRecord"), message);
  if (!saved) return std::unexpected(saved.error());
  return Json(nullptr);
}

Result<Json> run_page(const Json& request) {
  Result<RecordStore> store = open_store(request);
  if (!store) return std::unexpected(store.error());
  std::int64_t after = has(request, "after") ? signed_number(request, "after") : 0;
  // No "before" stays an empty optional instead of some large number, so having no upper bound
  // differs from every real arrival.
  std::optional<std::int64_t> before;
  if (has(request, "before")) before = signed_number(request, "before");
  std::uint64_t limit = unsigned_number(request, "limit");
  Result<std::vector<StoredMessage>> page =
      load_message_page(*store, text(request, "room"), after, before, limit);
  if (!page) return std::unexpected(page.error());
  // Starts as an array so that a page without rows answers [] and not null.
  Json rows = Json::array();
  for (StoredMessage& row : *page) {
    rows.push_back(Json{{"arrival", row.arrival}, {"id", row.id}, {"record", std::move(row.record)}});
  }
  return rows;
}

Result<Json> run_vault_put(const Json& request) {
  Result<RecordStore> store = open_store(request);
  if (!store) return std::unexpected(store.error());
  Result<void> put = vault_put(*store, text(request, "name"), member(request, "value"));
  if (!put) return std::unexpected(put.error());
  return Json(nullptr);
}

Result<Json> run_vault_get(const Json& request) {
  Result<RecordStore> store = open_store(request);
  if (!store) return std::unexpected(store.error());
  Result<std::optional<Json>> value = vault_get(*store, text(request, "name"));
  if (!value) return std::unexpected(value.error());
  // The outer Result tells failure, the inner optional tells whether the name was ever written. A
  // stored null answers {"value": null}, a name never written answers plain null.
  if (!*value) return Json(nullptr);
  return Json{{"value", std::move(**value)}};
}

}  // namespace

MORVEL_TOOL_COMMANDS(Command{"record-seal", R"({"key", "label", "record"})",
                             R"({"sealed"}: base64url nonce+ciphertext+tag)", run_record_seal},
                     Command{"record-open", R"({"key", "label", "sealed"})", R"({"record"})",
                             run_record_open},
                     Command{"store-save-room", R"({"db", "key", "room", "record", "quota"?})", "null",
                             run_save_room},
                     Command{"store-save-message",
                             R"({"db", "key", "room", "roomRecord", "messageId"?, "message"?, "quota"?})",
                             "null", run_save_message},
                     Command{"store-page", R"({"db", "key", "room", "after"?, "before"?, "limit"})",
                             R"([{"arrival", "id", "record"}] oldest first)", run_page},
                     Command{"vault-put", R"({"db", "key", "name", "value"})", "null", run_vault_put},
                     Command{"vault-get", R"({"db", "key", "name"})",
                             R"({"value"}, or null when never written)", run_vault_get});

}  // namespace morvel::tool
