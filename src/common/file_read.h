// Bounded reads of small files that may hold secrets (settings with the record key, an older installation's
// records). The file is opened without following a symbolic link and without blocking, must be a regular
// file, and is never read past its limit. Callers turn each fault into their own message.
#pragma once
#include <sys/stat.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

#include "morvel/bytes.h"
#include "morvel/secret.h"

namespace morvel {

enum class FileReadFault {
  open_failed,         // missing, a symbolic link, or not openable
  attributes_failed,   // fstat failed
  not_regular,         // a directory, a named pipe, a device ...
  declared_too_large,  // its size says it is over the limit (nothing was read)
  read_failed,
  too_large,  // more than `max` bytes arrived (it grew while read)
};

// The whole file, at most `max` bytes, read straight into a wiping buffer.
std::expected<SecretBytes, FileReadFault> read_bounded_file(const std::filesystem::path& path,
                                                            std::size_t max);
// The same into a plain buffer, for large files that hold no secret (update archives, download caches).
std::expected<Bytes, FileReadFault> read_bounded_bytes(const std::filesystem::path& path, std::size_t max);
// The same as text; `attributes`, when given, receives those of the very file that was read (fstat of the
// open file), so a caller can recognise it later.
std::expected<std::string, FileReadFault> read_bounded_text(const std::filesystem::path& path,
                                                            std::size_t max,
                                                            struct stat* attributes = nullptr);

}  // namespace morvel
