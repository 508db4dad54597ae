/*
 * Serves the local model channels from a JSON record kept as text. Each handler that needs the
 * record holds its own copy and parses it on every call, so an unreadable record shows up as an
 * error answer and not while the channels are connected. The state mixes fields copied from the
 * record with constants, and opening the source address is handed to the blocking pool while the
 * coroutine waits.
 */
#include "bridge/local_model.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "bridge/blocking_job.h"

namespace morvel {
namespace {

using boost::asio::awaitable;

Result<Json> parse_record(std::string_view text) {
  std::optional<Json> record = parse_json(text);
  if (!record || !record->is_object()) return err_text(kModelRecordUnreadable);
  return std::move(*record);
}

// Returns a copy, with null for a missing key, so a record without a `name` yields a state whose
// `name` is null.
Json member(const Json& record, std::string_view key) {
  auto found = record.find(key);
  return found == record.end() ? Json() : *found;
}

// The sum of the files' sizes, counting only sizes that are non-negative integers.
std::uint64_t total_bytes(const Json& record) {
  std::uint64_t total = 0;
  auto files = record.find("files");
  if (files == record.end() || !files->is_array()) return 0;
  for (const Json& file : *files) {
    if (!file.is_object()) continue;
    auto size = file.find("size");
    if (size == file.end()) continue;
    // The JSON library keeps signed and unsigned integers apart, so both kinds are tried. Sizes
    // 100, -5 and 2.5 add up to 100.
    if (size->is_number_unsigned()) {
      total += size->get<std::uint64_t>();
    } else if (size->is_number_integer() && size->get<std::int64_t>() >= 0) {
      total += static_cast<std::uint64_t>(size->get<std::int64_t>());
    }
  }
  return total;
}

// The first `count` characters of a UTF-8 text (never cut inside a character).
std::string first_characters(const std::string& text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t seen = 0; at < text.size() && seen < count; ++seen) {
    // Steps over the character's first byte; the inner loop then takes its continuation bytes,
    // whose top two bits are 10. For "é1" and a count of 1, `at` ends at 2, after both bytes of
    // "é".
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  }
  return text.substr(0, at);
}

// Wraps a finished value as a coroutine, the form a lock-free handler returns; nothing is waited
// for.
awaitable<Result<Json>> answer(Result<Json> value) { co_return value; }

}  // namespace

Result<Json> local_model_state(std::string_view record_text) {
  Result<Json> record = parse_record(record_text);
  if (!record) return std::unexpected(record.error());
  const Json revision = member(*record, "revision");
  Json out = Json::object();
  out["status"] = "disabled";
  out["name"] = member(*record, "name");
  out["architecture"] = member(*record, "architecture");
  // Unlike the fields copied as they are, a missing or non-text revision becomes an empty text,
  // not null.
  out["revision"] = revision.is_string() ? first_characters(revision.get<std::string>(), kModelRevisionShown)
                                         : std::string();
  out["license"] = member(*record, "license");
  out["source"] = member(*record, "source");
  out["totalBytes"] = total_bytes(*record);
  out["downloadedBytes"] = 0;
  out["ready"] = false;
  out["paused"] = false;
  out["policy"] = "disabled";
  out["error"] = "";
  return out;
}

awaitable<Result<Json>> local_model_source(BridgeApp app, std::string record_text) {
  Result<Json> record = parse_record(record_text);
  if (!record) co_return std::unexpected(record.error());
  const Json source = member(*record, "source");
  if (!source.is_string()) co_return err_text(kModelSourceNotOpened);
  // The opener waits for its program: on the blocking pool, not on a worker of the run time.
  const std::function<Result<Json>()> open = [&app, address = source.get<std::string>()]() -> Result<Json> {
    // `app` is captured by reference, which holds because the coroutine awaits the job before its
    // frame ends.
    Result<bool> opened = app.shell.open_address(address);
    if (!opened) return err_text(kModelSourceNotOpened);
    return Json(*opened);
  };
  std::optional<Result<Json>> outcome = co_await run_blocking_job(app.blocking, open);
  // An empty outcome means the job gave no result, and is reported like an opener that failed.
  if (!outcome) co_return err_text(kModelSourceNotOpened);
  co_return std::move(*outcome);
}

void connect_local_model_channels(ChannelTable& table) {
  connect_local_model_channels(table, compiled_local_model_record());
}

void connect_local_model_channels(ChannelTable& table, std::string_view record_text) {
  // The handlers are called after this function has returned, so they capture an owned text and
  // not the caller's view.
  const std::string record(record_text);
  // Nothing is retried or paused: every one of the three answers the state rebuilt from the record.
  for (std::string_view name : {"local-ai-state", "local-ai-retry", "local-ai-pause"}) {
    table.set_lock_free(name, [record](const BridgeApp&, Json) { return answer(local_model_state(record)); });
  }
  table.set_lock_free("local-ai-source",
                      [record](const BridgeApp& app, Json) { return local_model_source(app, record); });
  table.set_lock_free("local-ai-license", [](const BridgeApp&, Json) {
    return answer(Json(std::string(compiled_local_model_terms())));
  });
}

}  // namespace morvel
