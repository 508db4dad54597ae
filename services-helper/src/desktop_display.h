// The desktop commands' X11 side, called on the desktop thread only: the CLIPBOARD selection and the save
// dialog through GTK 3 (started on first use, X11 backend), the activation of a process's window and the idle
// time through plain Xlib. Answers that wait for another program come to a callback on the desktop thread.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvel::services::display {

// Owns the CLIPBOARD selection with `text` and offers it to a clipboard manager; false when GTK cannot start
// (no display).
bool set_clipboard_text(std::string_view text);

// Reads the CLIPBOARD selection's text; `done` gets it, or none when it holds no text. False when GTK cannot
// start (then `done` is never called).
using Found = std::function<void(std::optional<std::string>)>;
bool read_clipboard_text(Found done);

// Reads the CLIPBOARD selection's image in the encoded form its owner offers (PNG, else JPEG); `done` gets
// its bytes, or none when it offers no such image or one larger than `byte_limit`. False without GTK.
bool read_clipboard_image(std::size_t byte_limit, Found done);

// Owns the CLIPBOARD selection with `png` offered as an image and `text` as text. False without GTK.
bool set_clipboard_picture(std::string png, std::string text);

// Shows a save dialog titled `title` that suggests `name` and asks before it overwrites a file; `done` gets
// the chosen path, or none when the user cancels. False without GTK.
bool choose_save_path(const std::string& title, const std::string& name, Found done);

// Shows the system's open dialog titled `title` for PNG, JPEG, WebP and GIF pictures (several when
// `multiple`); `done` gets the chosen paths, empty when the user cancels. False without GTK.
using Chosen = std::function<void(const std::vector<std::string>&)>;
bool choose_open_paths(const std::string& title, bool multiple, Chosen done);

// Whole seconds since the last input on the display, rounded down; none without a display or its
// screen-saver extension.
std::optional<std::uint64_t> idle_seconds();

// At the helper's end: lets a running clipboard manager take over the selection the helper owns.
void hand_over_clipboard();

// Asks the window manager to activate the most recently mapped top-level window of `pid`; does nothing
// without a display or such a window.
void activate_window_of(pid_t pid);

}  // namespace morvel::services::display
