// An image message carried from one device to another through the test courier: the sender's transport
// work (`build_image_payload`: the sealed image read back from the store, checked and cut into chunks), each
// payload sealed and opened by the members' secure session, and the receiver's reassembly
// (`receive_room_envelope` on every chunk: decoding, the image check, the sealed write of the message). Its
// MiB/s is printed beside two floors measured in the same run: raw AES-256-GCM sealing of the same bytes
// (`gcm_MiBps`, `ratio` = GCM speed over courier speed), and the same carriage without the system's rules and
// without sealing at rest (`floor_MiBps`, `floor_ratio`): the image read from a plain SQLite row, cut into
// chunks of the same size, each chunk's base64url text sealed and opened with AES-GCM as the session does,
// decoded, and written as one row of a second plain database. Sizes 1, 4 and 10 MiB, in a room
// with no history and, for 4 MiB, in rooms that already know 1,000 and 4,000 message ids (`messageIds` and
// `authors` on both devices), so that a cost growing with the room shows.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "channel/session_channel.h"
#include "courier.h"
#include "morvel/crypto.h"
#include "morvel/encoding.h"
#include "morvel/random.h"
#include "morvel/record_store.h"
#include "plain_sqlite.h"
#include "rooms/images.h"
#include "rooms/send.h"
#include "scratch_dir.h"

namespace morvel {
namespace {

using Seconds = std::chrono::duration<double>;
constexpr double kMiB = 1024.0 * 1024.0;

// A JPEG of exactly `size` bytes whose scan data never holds 0xFF.
std::string jpeg_base64(std::size_t size) {
  Bytes bytes = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x0B, 8, 0, 16, 0, 16,   1, 1,
                 0x11, 0,    0xFF, 0xDA, 0x00, 0x08, 1, 1, 0,  0, 0x3F, 0};
  const Bytes noise = random_bytes(size);
  for (std::size_t i = bytes.size(); i < size - 2; ++i) bytes.push_back(noise[i] == 0xFF ? 0 : noise[i]);
  bytes.push_back(0xFF);
  bytes.push_back(0xD9);
  return encode_base64(bytes);
}

// Two devices in one room with a keyed secure session each way, and an own image message on device 0.
struct Carriage {
  Carriage(std::size_t size, std::size_t history) : courier(2) {
    courier.introduce_all();
    for (std::size_t device = 0; device < 2; ++device) add_history(device, history);
    Result<Json> sent =
        send_message(courier.records(0), courier.room(),
                     Json{{"attachments", {{{"data", jpeg_base64(size)}, {"type", "image/jpeg"}}}}});
    if (!sent) throw std::runtime_error(sent.error());
    message_id = (*sent)["id"].get<std::string>();
    invite = decode_room_code(courier.meta(0).code, std::nullopt).value();
    auto first = make_session(courier.peer(0), courier.peer(1), invite);
    auto second = make_session(courier.peer(1), courier.peer(0), invite);
    const Json first_kex = *first->send_queue.front().frame;
    const Json second_kex = *second->send_queue.front().frame;
    if (!key_session(*first, invite, second_kex) || !key_session(*second, invite, first_kex))
      throw std::runtime_error("key exchange failed");
    sender = std::move(*first);
    receiver = std::move(*second);
    sender.send_queue.clear();
    receiver.send_queue.clear();
  }
  ~Carriage() { wipe_room_invite(invite); }

  // One whole carriage; false when the receiver did not answer "delivered" at the end.
  bool carry() {
    RoomResult<std::vector<Json>> built = build_image_payload(courier.records(0), courier.room(), message_id);
    if (!built) return false;
    std::vector<Json> last;
    for (Json& payload : *built) {
      QueuedFrame frame;
      frame.frame = std::move(payload);
      Result<Json> wire = prepare_outgoing_frame(sender, frame, false, view(invite.room_auth_key),
                                                 courier.peer(0), courier.peer(1));
      if (!wire) return false;
      std::expected<Json, EncRefusal> inner = open_member_frame(receiver, *wire);
      if (!inner) return false;
      RoomResult<std::vector<Json>> taken =
          receive_room_envelope(courier.records(1), courier.room(), courier.peer(0), *inner);
      wipe_json(*inner);
      if (!taken) return false;
      last = std::move(*taken);
    }
    return last.size() == 1;
  }

  // `known` message ids of the other member in the device's room, as an older room carries them.
  void add_history(std::size_t device, std::size_t known) {
    Meta meta = courier.meta(device);
    Json ids = Json::array();
    Json authors = Json::object();
    for (std::size_t i = 0; i < known; ++i) {
      const std::string id = random_token(16);
      ids.push_back(id);
      authors[id] = courier.peer(1 - device);
    }
    meta.extra["messageIds"] = std::move(ids);
    meta.extra["authors"] = std::move(authors);
    if (device == 1) {
      receiver_ids = meta.extra["messageIds"];
      receiver_authors = meta.extra["authors"];
    }
    if (!persist_room(courier.records(device), courier.room(), std::move(meta))) {
      throw std::runtime_error("persist failed");
    }
  }

  // Forgets the received message on device 1 (its row and its id), so that the next carriage stores it
  // again in a room of the same size.
  void reset_receiver() {
    Meta meta = courier.meta(1);
    meta.extra["messageIds"] = receiver_ids;
    meta.extra["authors"] = receiver_authors;
    if (!remove_room_records(courier.records(1).store, courier.room()) ||
        !persist_room(courier.records(1), courier.room(), std::move(meta))) {
      throw std::runtime_error("reset failed");
    }
  }

  fakes::Courier courier;
  Json receiver_ids;
  Json receiver_authors;
  std::string message_id;
  RoomInvite invite;
  SessionChannel sender;
  SessionChannel receiver;
};

// The floor: the same bytes carried from one plain SQLite database to another.
class PlainCarriage {
 public:
  explicit PlainCarriage(const Bytes& image)
      : sender_(dir_.file("sender.sqlite")), receiver_(dir_.file("receiver.sqlite")) {
    sender_.write_room(kPlainRoom, "{}");
    sender_.write_message(kPlainRoom, kPlainMessage, as_text(image));
    receiver_.write_room(kPlainRoom, "{}");
    read_ = sender_.prepare("SELECT payload FROM messages WHERE room=?1 AND id=?2");
  }
  ~PlainCarriage() { sqlite3_finalize(read_); }
  PlainCarriage(const PlainCarriage&) = delete;
  PlainCarriage& operator=(const PlainCarriage&) = delete;

  // False when the bytes written are not the bytes read.
  bool carry() {
    sqlite3_bind_text(read_, 1, kPlainRoom.data(), static_cast<int>(kPlainRoom.size()), SQLITE_STATIC);
    sqlite3_bind_text(read_, 2, kPlainMessage.data(), static_cast<int>(kPlainMessage.size()), SQLITE_STATIC);
    if (sqlite3_step(read_) != SQLITE_ROW) return false;
    const Bytes image(
        static_cast<const std::uint8_t*>(sqlite3_column_blob(read_, 0)),
        static_cast<const std::uint8_t*>(sqlite3_column_blob(read_, 0)) + sqlite3_column_bytes(read_, 0));
    sqlite3_reset(read_);
    Bytes assembled;
    assembled.reserve(image.size());
    for (std::size_t at = 0; at < image.size(); at += kImageChunkBytes) {
      const std::size_t length = std::min<std::size_t>(kImageChunkBytes, image.size() - at);
      const std::string text = encode_base64url(ByteView(image.data() + at, length));
      Bytes nonce(12, 0);
      std::memcpy(nonce.data(), &counter_, sizeof counter_);
      ++counter_;
      const GcmSealed sealed = cipher_.seal(nonce, {}, as_bytes(text));
      const std::optional<SecretBytes> opened = cipher_.open(nonce, {}, sealed.ciphertext, sealed.tag);
      if (!opened) return false;
      Result<Bytes> chunk = decode_base64url_strict(as_text(view(*opened)));
      if (!chunk) return false;
      assembled.insert(assembled.end(), chunk->begin(), chunk->end());
    }
    receiver_.exec("BEGIN");
    receiver_.write_message(kPlainRoom, kPlainMessage, as_text(assembled));
    receiver_.exec("COMMIT");
    return assembled == image;
  }

 private:
  static constexpr std::string_view kPlainRoom = "room";
  static constexpr std::string_view kPlainMessage = "message";
  bench::ScratchDir dir_;
  bench::PlainDb sender_;
  bench::PlainDb receiver_;
  sqlite3_stmt* read_ = nullptr;
  const RecordCipher cipher_ = record_cipher(random_bytes(32)).value();
  std::uint64_t counter_ = 0;
};

void BM_ImageThroughCourier(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto history = static_cast<std::size_t>(state.range(1));
  Carriage carriage(size, history);
  const RecordCipher cipher = record_cipher(random_bytes(32)).value();
  const Bytes plain = random_bytes(size);
  const Bytes nonce = random_bytes(12);
  PlainCarriage plain_carriage(plain);
  Seconds carrying{0};
  Seconds sealing{0};
  Seconds floor{0};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const bool carried = carriage.carry();
    const auto carried_at = std::chrono::steady_clock::now();
    if (!carried) {
      state.SkipWithError("the image did not arrive");
      break;
    }
    GcmSealed sealed = cipher.seal(nonce, {}, plain);
    benchmark::DoNotOptimize(sealed);
    const auto sealed_at = std::chrono::steady_clock::now();
    if (!plain_carriage.carry()) {
      state.SkipWithError("the plain carriage failed");
      break;
    }
    const auto floor_at = std::chrono::steady_clock::now();
    carrying += carried_at - start;
    sealing += sealed_at - carried_at;
    floor += floor_at - sealed_at;
    state.SetIterationTime(Seconds(carried_at - start).count());
    state.PauseTiming();
    carriage.reset_receiver();
    state.ResumeTiming();
  }
  const double mib = static_cast<double>(size) * static_cast<double>(state.iterations()) / kMiB;
  state.counters["courier_MiBps"] = mib / carrying.count();
  state.counters["gcm_MiBps"] = mib / sealing.count();
  state.counters["ratio"] = carrying.count() / sealing.count();
  state.counters["floor_MiBps"] = mib / floor.count();
  state.counters["floor_ratio"] = carrying.count() / floor.count();
}
// Arguments: image bytes, message ids the rooms already know.
BENCHMARK(BM_ImageThroughCourier)
    ->Args({1 << 20, 0})
    ->Args({4 << 20, 0})
    ->Args({10 << 20, 0})
    ->Args({4 << 20, 1000})
    ->Args({4 << 20, 4000})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morvel
