// Commands over device identities and room avatar signatures. Seeds are base64url of 32 bytes; a room is
// given by its code text, decoded without a time. A session context is the object {"roomTag", "peerId",
// "remotePeerId", "localEphemeralKey", "remoteEphemeralKey"}, passed through as given.
#include <optional>

#include "command.h"
#include "morvel/encoding.h"
#include "morvel/identity.h"
#include "morvel/invite.h"

namespace morvel::tool {
namespace {

// Turns seeds, room codes and JSON objects from a request into calls of the device identity and
// room avatar functions, and passes their errors on as results. A seed is held in SecretBytes once
// decoded, and the avatar commands wipe the decoded room after its last use, on the path where
// signing or verifying fails as well.
SecretBytes seed_of(const Json& request, std::string_view key) {
  Bytes given = bytes(request, key);
  SecretBytes seed = secret_bytes(given);
  // Wiped before the length check, so the decoded plain copy is cleared also when the seed is
  // refused.
  cleanse(given.data(), given.size());
  if (seed.size() != kDeviceSeedSize) throw BadRequest("\"" + std::string(key) + "\" must be 32 bytes");
  return seed;
}

Result<Json> run_device_public_key(const Json& request) {
  // The temporary seed lives until the end of the full expression, so the view into it holds for
  // the whole call.
  return Json(encode_device_public_key(view(seed_of(request, "seed"))));
}

Result<Json> run_device_fingerprint(const Json& request) {
  auto fingerprint = device_fingerprint(text(request, "publicKey"));
  if (!fingerprint) return std::unexpected(std::move(fingerprint.error()));
  return Json(std::move(*fingerprint));
}

Result<Json> run_device_record_sign(const Json& request) {
  return sign_device_record(view(seed_of(request, "seed")), member(request, "context"));
}

Result<Json> run_device_record_verify(const Json& request) {
  return verify_device_record(member(request, "record"), member(request, "context"));
}

Result<Json> run_avatar_sign(const Json& request) {
  std::string image = text(request, "image");
  std::uint64_t counter = unsigned_number(request, "counter");
  std::string author = text(request, "author");
  std::optional<SecretBytes> owner_seed;
  // Called only for its throw: the key must be present, though it may be null. With null, has is
  // false and no owner seed is passed; without the key the request is refused.
  member(request, "ownerSeed");
  if (has(request, "ownerSeed")) owner_seed = seed_of(request, "ownerSeed");
  auto room = decode_room_code(text(request, "code"), std::nullopt);
  if (!room) return std::unexpected(std::move(room.error()));
  std::optional<ByteView> seed_view;
  // The view points into owner_seed, which must therefore outlive the signing call.
  if (owner_seed) seed_view = view(*owner_seed);
  auto update = sign_room_avatar(*room, image, counter, author, seed_view);
  // The result is kept in update first, because signing needs the room's contents and the wipe
  // must come before the return.
  wipe_room_invite(*room);
  return update;
}

Result<Json> run_avatar_verify(const Json& request) {
  // Read before the room is decoded, so a missing update throws while there is no decoded room to
  // wipe.
  const Json& update = member(request, "update");
  auto room = decode_room_code(text(request, "code"), std::nullopt);
  if (!room) return std::unexpected(std::move(room.error()));
  auto verified = verify_room_avatar(*room, update);
  wipe_room_invite(*room);
  return verified;
}

}  // namespace

MORVEL_TOOL_COMMANDS(
    Command{"device-public-key", R"({"seed"})", "the device public key text", run_device_public_key},
    Command{"device-fingerprint", R"({"publicKey"})", "the fingerprint text", run_device_fingerprint},
    Command{"device-record-sign",
            R"({"seed", "context": {"roomTag", "peerId", "remotePeerId", "localEphemeralKey", )"
            R"("remoteEphemeralKey"}})",
            "the DeviceRecord", run_device_record_sign},
    Command{"device-record-verify", R"({"record", "context": as for device-record-sign})",
            "the verified identity", run_device_record_verify},
    Command{"avatar-sign", R"({"code", "image", "counter", "author", "ownerSeed": seed|null})",
            "the RoomAvatarUpdate", run_avatar_sign},
    Command{"avatar-verify", R"({"code", "update"})", "the update", run_avatar_verify});

}  // namespace morvel::tool
