// Buffers for secrets (room secrets, private keys, derived keys, the record key, record plaintext). Their
// whole allocated capacity is zeroed, by writes the optimiser may not remove, before the memory is released
// or reused.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "morvel/bytes.h"
#include "morvel/json.h"

namespace morvel {

// Zeroes `size` bytes at `data` in a way the compiler keeps.
void cleanse(void* data, std::size_t size);

// An allocator that zeroes every block before it goes back to the heap, so a buffer that grew leaves no copy
// of its earlier contents behind.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    cleanse(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

// A byte buffer for secrets. Moving it hands over the heap block, so nothing stays behind in the source.
using SecretBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

inline SecretBytes secret_bytes(ByteView bytes) { return SecretBytes(bytes.begin(), bytes.end()); }
inline ByteView view(const SecretBytes& bytes) { return {bytes.data(), bytes.size()}; }

// A text for secrets. Short texts live inside the object itself, so the object zeroes its own buffer on
// destruction and after being moved from, not only the heap block.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view text) : text_(text) {}
  SecretString(const SecretString& other) : text_(other.text_) {}
  SecretString(SecretString&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
  SecretString& operator=(const SecretString& other);
  SecretString& operator=(SecretString&& other) noexcept;
  ~SecretString() { wipe(); }

  std::string_view view() const { return text_; }
  const char* data() const { return text_.data(); }
  std::size_t size() const { return text_.size(); }
  bool empty() const { return text_.empty(); }
  void append(std::string_view more) { text_.append(more); }
  // Zeroes the whole capacity and empties the text; the capacity is kept.
  void wipe() noexcept;

  bool operator==(const SecretString& other) const { return text_ == other.text_; }

 private:
  std::basic_string<char, std::char_traits<char>, WipingAllocator<char>> text_;
};

// Zeroes the whole capacity and releases the buffer.
void wipe_secret(SecretBytes&& bytes);

// Ends one use of a buffer that a thread keeps and reuses for plaintext: on destruction its bytes are zeroed
// and it is emptied, and a buffer grown past `kept_capacity` is released. Every use ends this way, so nothing
// lies beyond the current size of a kept buffer.
class ReusedBufferWipe {
 public:
  ReusedBufferWipe(SecretBytes& buffer, std::size_t kept_capacity) : buffer_(buffer), kept_(kept_capacity) {}
  ReusedBufferWipe(const ReusedBufferWipe&) = delete;
  ReusedBufferWipe& operator=(const ReusedBufferWipe&) = delete;
  ~ReusedBufferWipe();

 private:
  SecretBytes& buffer_;
  std::size_t kept_;
};
// Zeroes the whole capacity and sets the length to 0; the capacity is kept.
void wipe_bytes(SecretBytes& bytes);
// Zeroes a plain string's whole capacity and empties it (for texts that briefly held a secret).
void wipe_string(std::string& text);
// Zeroes every string value inside a JSON value (recursively) and leaves the value null.
void wipe_json(Json& value);

// The value's `compact` JSON text written straight into a wiping buffer, so record plaintext never sits in an
// ordinary string that grows and leaves copies behind. Throws, as `compact` does, for a string that is not
// UTF-8.
SecretBytes compact_secret(const Json& value);
// The same text appended to `out`, so a caller can reuse one wiping buffer for many values.
void compact_secret_into(const Json& value, SecretBytes& out);
// Roughly how long `value`'s compact text is, for reserving a buffer before writing it: every string and key
// whole, a few bytes for everything else. Only a hint: escapes can make the text longer.
std::size_t compact_size_hint(const Json& value);

}  // namespace morvel
