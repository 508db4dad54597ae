// libFuzzer target: the nearby helper's output as the program reads it: lines (any bytes, one event a line)
// handed to a fresh manager of a fixed room. A `found` whose `txt.m` is "VALID" is given the right code for
// its `p`, so announcements can pass. Invariants: every command for the helper is a "discovery", "connect" or
// "close" object; a connect names an endpoint of 8..64 identifier bytes and follows an announcement that
// passed; the manager never holds more than 128 dials and connections.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_room.h"
#include "morvel/random.h"
#include "morvel/record_store.h"
#include "records/model.h"
#include "rooms/domain.h"
#include "routes/nearby_helper_io.h"
#include "routes/nearby_route.h"

namespace {

using namespace morvel;
using namespace morvel::fuzz;

// One store for the whole run: opening a store per input would be most of the work.
struct Room {
  Room() {
    folder = (std::filesystem::temp_directory_path() / "morvel-nearby-fuzz-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) __builtin_trap();
    records = share_local_records(LocalRecords(
        open_record_store(folder + "/chat.sqlite", view(random_secret(32))).value(), random_secret(32)));
    room_id = fuzz_invite().discovery_tag;
    Meta meta;
    meta.code = std::string(kFuzzRoomCode);
    meta.peer = std::string(kOwnMember);
    meta.name = "room";
    meta.extra = Json::object();
    auto guard = records->lock(kRecordsBusy);
    (*guard)->rooms.insert_or_assign(room_id, RoomEntry(std::move(meta)));
  }
  ~Room() {
    records.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  std::string folder;
  SharedRecords records;
  std::string room_id;
};

std::string announcement_code(std::string_view member) {
  const RoomInvite& invite = fuzz_invite();
  return hmac_sha256_text(invite.room_auth_key,
                          "nearby|1|" + invite.discovery_tag + "|" + std::string(member));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Room room;
  static const std::shared_ptr<RouteEventQueue> events = make_route_event_queue();
  while (events->take()) {
  }
  std::vector<std::string> lines;
  std::size_t passed = 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    const std::size_t feed = input.find('\n');
    std::string line(input.substr(0, feed));
    input.remove_prefix(feed == std::string_view::npos ? input.size() : feed + 1);
    if (std::optional<Json> event = parse_json(line);
        event && event->is_object() && event->value("event", Json()) == "found") {
      Json* txt = event->contains("txt") ? &(*event)["txt"] : nullptr;
      if (txt != nullptr && txt->is_object() && txt->value("p", Json()).is_string()) {
        const std::string member = (*txt)["p"].get<std::string>();
        if (txt->value("m", Json()) == "VALID") {
          (*txt)["m"] = announcement_code(member);
          line = compact(*event);
        }
        if (txt->value("m", Json()) == announcement_code(member)) ++passed;
      }
    }
    lines.push_back(std::move(line));
  }
  NearbyEnvironment environment;
  NearbyLinesOutcome outcome =
      feed_nearby_lines(room.room_id, room.records, RouteEventSender(events), environment, lines);
  if (outcome.most_connections > kNearbyMaxConnections) __builtin_trap();
  std::size_t connects = 0;
  for (const Json& command : outcome.commands) {
    const std::optional<std::string_view> name =
        command.is_object() ? get_string(command, "command") : std::nullopt;
    if (!name || (*name != "discovery" && *name != "connect" && *name != "close")) __builtin_trap();
    if (*name != "connect") continue;
    ++connects;
    const std::optional<std::string_view> endpoint = get_string(command, "endpointId");
    if (!endpoint || endpoint->size() < 8 || endpoint->size() > 64) __builtin_trap();
  }
  if (connects > passed) __builtin_trap();
  return 0;
}
