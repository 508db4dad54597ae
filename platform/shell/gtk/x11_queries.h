// What the shell asks the X server directly (libX11): the global button state, the frontmost application,
// and presenting a window with the server's time. Internal to the toolkit shell.
#pragma once
#include <gtk/gtk.h>

#include <cstdint>

namespace morvel {

// Whether the pointer's first button is held now (the root window's pointer mask).
bool x11_pointer_first_button();
// The pid of the window the window manager calls active (_NET_ACTIVE_WINDOW, then its _NET_WM_PID); 0 when
// either is missing.
std::int64_t x11_active_window_pid();
// The X window of `window` (0 before it is realised).
unsigned long x11_window_id(GtkWindow* window);
// Asks `window` to close as a window manager does (WM_DELETE_WINDOW); false when it is no X window.
bool x11_request_close(GtkWindow* window);
// Shows and raises `window` and asks for focus with the X server's current time, so a window manager with
// focus-stealing prevention treats it as the user's own request.
void x11_present(GtkWindow* window);

}  // namespace morvel
