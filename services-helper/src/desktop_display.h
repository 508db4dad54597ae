// The desktop commands' X11 side, called on the desktop thread only: the CLIPBOARD selection through GTK 3
// (started on first use, X11 backend) and the activation of a process's window through plain Xlib.
#pragma once
#include <sys/types.h>

#include <string_view>

namespace morvel::services::display {

// Owns the CLIPBOARD selection with `text` and offers it to a clipboard manager; false when GTK cannot start
// (no display).
bool set_clipboard_text(std::string_view text);

// At the helper's end: lets a running clipboard manager take over the selection the helper owns.
void hand_over_clipboard();

// Asks the window manager to activate the most recently mapped top-level window of `pid`; does nothing
// without a display or such a window.
void activate_window_of(pid_t pid);

}  // namespace morvel::services::display
