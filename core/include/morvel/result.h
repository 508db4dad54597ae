// Results: an operation answers its value or one user-facing message, which travels to the front end unchanged.
// Every module declares its message texts once, as named constants (`inline constexpr std::string_view k...`).
#pragma once
#include <expected>
#include <string>
#include <string_view>

namespace morvel {

template <class T>
using Result = std::expected<T, std::string>;

// A failure carrying its own copy of a fixed message text: `return err_text(kCodeTooLong);`
inline std::unexpected<std::string> err_text(std::string_view text) {
  return std::unexpected<std::string>(std::string(text));
}

}  // namespace morvel
