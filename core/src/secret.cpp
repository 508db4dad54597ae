#include "morvel/secret.h"

#include <openssl/crypto.h>

#include <cstring>

namespace morvel {

void cleanse(void* data, std::size_t size) {
  if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

SecretString& SecretString::operator=(const SecretString& other) {
  if (this != &other) {
    wipe();
    text_ = other.text_;
  }
  return *this;
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
  if (this != &other) {
    wipe();
    text_ = std::move(other.text_);
    other.wipe();
  }
  return *this;
}

void SecretString::wipe() noexcept {
  // capacity() excludes the terminating byte; a short text lives inside the object.
  cleanse(text_.data(), text_.capacity() + 1);
  text_.clear();
}

void wipe_secret(SecretBytes&& bytes) {
  // Releasing the block zeroes its whole capacity (WipingAllocator): once is enough, and for an image of
  // several MB each pass over it counts.
  SecretBytes released = std::move(bytes);
}

ReusedBufferWipe::~ReusedBufferWipe() {
  // A buffer grown past what is kept is released, which zeroes its whole capacity; only a kept one is zeroed
  // here, as far as it was used.
  if (buffer_.capacity() > kept_) {
    wipe_secret(std::move(buffer_));
    return;
  }
  cleanse(buffer_.data(), buffer_.size());
  buffer_.clear();
}

void wipe_bytes(SecretBytes& bytes) {
  cleanse(bytes.data(), bytes.capacity());
  bytes.clear();
}

void wipe_string(std::string& text) {
  cleanse(text.data(), text.capacity() + 1);
  text.clear();
}

void wipe_json(Json& value) {
  if (value.is_string()) {
    wipe_string(value.get_ref<std::string&>());
  } else if (value.is_object() || value.is_array()) {
    for (Json& child : value) wipe_json(child);
  }
  value = nullptr;
}

namespace {

class WipingSink final : public JsonTextSink {
 public:
  explicit WipingSink(SecretBytes& out) : out_(out) {}
  // Copied whole: inserting through the buffer's allocator copies character by character.
  void append(const char* text, std::size_t size) override {
    if (size == 0) return;
    const std::size_t at = out_.size();
    out_.resize(at + size);
    std::memcpy(out_.data() + at, text, size);
  }

 private:
  SecretBytes& out_;
};

}  // namespace

SecretBytes compact_secret(const Json& value) {
  SecretBytes out;
  compact_secret_into(value, out);
  return out;
}

namespace {

// Reserving the hint first spares a large record (an image is several MB of base64) the doublings of its
// buffer, each of which copies the text written so far and wipes the old copy. Deeper than the readers'
// nesting limit nothing more is counted.
std::size_t size_hint(const Json& value, int depth) {
  constexpr std::size_t kScalar = 24;
  constexpr int kCountedDepth = 128;
  if (value.is_string()) return value.get_ref<const std::string&>().size() + 2;
  if (depth >= kCountedDepth || !value.is_structured()) return kScalar;
  std::size_t size = 2;
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) size += key.size() + 4 + size_hint(member, depth + 1);
  } else {
    for (const Json& element : value) size += 1 + size_hint(element, depth + 1);
  }
  return size;
}

}  // namespace

std::size_t compact_size_hint(const Json& value) { return size_hint(value, 0); }

void compact_secret_into(const Json& value, SecretBytes& out) {
  out.reserve(out.size() + compact_size_hint(value));
  WipingSink sink(out);
  write_compact(value, sink);
}

}  // namespace morvel
