/*
 * Reads picture files into JSON replies and runs sticker requests on a background thread.
 * chosen_images takes a list of paths and folder_images can supply one from a directory; both run
 * on the caller's thread and share no state. PictureCommands queues requests under a mutex, and
 * its one worker takes them in arrival order, decodes the base64, calls the normaliser and writes
 * one reply for each request it takes. Requests still queued at destruction get no reply.
 */
#include "sticker_commands.h"

#include <glib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <utility>

#include "morvel/encoding.h"
#include "sticker_image.h"

namespace morvel::services {
namespace {

std::string display_name(const std::string& path) {
  // GLib returns valid UTF-8 even for a file name that is not, which JSON text needs; the caller
  // owns the string.
  gchar* name = g_filename_display_basename(path.c_str());
  std::string out(name);
  g_free(name);
  return out;
}

// The whole file when it is at most `limit` bytes; none when it is larger or cannot be read.
std::optional<std::string> read_at_most(const std::string& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // The extra byte reveals a file that grew past the limit after it was sized: reading limit + 1
  // bytes means too large.
  std::string bytes(limit + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A file shorter than the buffer sets eof and fail, not bad, so the ordinary short read passes.
  if (in.bad()) return std::nullopt;
  const auto got = static_cast<std::size_t>(in.gcount());
  if (got > limit) return std::nullopt;
  bytes.resize(got);
  return bytes;
}

}  // namespace

Json chosen_images(const std::vector<std::string>& paths) {
  Json reply = Json::array();
  std::size_t total = 0;
  for (const std::string& path : paths) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    Json data = nullptr;
    // Sized first, so that a file far above the limit is not read at all.
    if (static_cast<std::uint64_t>(info.st_size) <= kChosenFileLimit) {
      if (std::optional<std::string> bytes = read_at_most(path, kChosenFileLimit)) {
        // Padded base64 length, computed before encoding: 12,582,912 bytes give 16,777,216
        // characters, which leaves room for 4,194,304 more in the reply.
        const std::size_t characters = (bytes->size() + 2) / 3 * 4;
        if (total + characters <= kChosenDataLimit) {
          total += characters;
          data = encode_base64(as_bytes(*bytes));
        }
      }
    }
    reply.push_back(Json{{"name", display_name(path)}, {"data", std::move(data)}});
  }
  return reply;
}

std::vector<std::string> folder_images(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    // A failed type check skips just this entry, because increment resets the shared error before
    // the loop tests it.
    if (it->is_regular_file(error)) names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> paths;
  for (const std::string& name : names) paths.push_back((std::filesystem::path(folder) / name).string());
  return paths;
}

// worker_ is declared last, so the mutex, queue and flag exist before run() can touch them.
PictureCommands::PictureCommands(Output& output) : output_(output), worker_([this] { run(); }) {}

PictureCommands::~PictureCommands() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  worker_.join();
}

void PictureCommands::normalize_sticker(Request request) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(request));
  }
  wake_.notify_one();
}

void PictureCommands::run() {
  for (;;) {
    Request request;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Tested before the queue, so stopping wins over waiting work.
      if (stopping_) return;
      request = std::move(queue_.front());
      queue_.pop_front();
    }
    const std::optional<std::string_view> data = get_string(request.payload, "data");
    if (!data) {
      output_.write(reply_error(request.id, kRequestInvalid));
      continue;
    }
    // Base64 four characters for three bytes: a text this long cannot be within the pictures' bounds.
    std::optional<Bytes> bytes;
    // The + 3 allows for padding: n bytes encode to a text that this formula turns back into at
    // most n + 2. The exact limit is checked after decoding.
    if (data->size() / 4 * 3 <= card::kPictureByteLimit + 3) bytes = decode_base64_canonical(*data);
    if (!bytes) {
      output_.write(reply_error(request.id, sticker::kPictureInvalid));
      continue;
    }
    Result<sticker::NormalizedSticker> normalized = sticker::normalize_sticker(as_text(*bytes));
    if (!normalized) {
      output_.write(reply_error(request.id, normalized.error()));
      continue;
    }
    output_.write(reply_value(request.id, Json{{"data", encode_base64(as_bytes(normalized->png))},
                                               {"type", "image/png"},
                                               {"width", normalized->width},
                                               {"height", normalized->height}}));
  }
}

}  // namespace morvel::services
