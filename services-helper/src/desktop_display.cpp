#include "desktop_display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gtk/gtk.h>

#include <optional>
#include <vector>

namespace morvel::services::display {

namespace {

enum class Toolkit { kUnstarted, kRunning, kUnavailable };
Toolkit toolkit = Toolkit::kUnstarted;

bool toolkit_running() {
  if (toolkit == Toolkit::kUnstarted) {
    // On a Wayland desktop this is XWayland, whose clipboard the compositor shares.
    gdk_set_allowed_backends("x11");
    toolkit = gtk_init_check(nullptr, nullptr) ? Toolkit::kRunning : Toolkit::kUnavailable;
  }
  return toolkit == Toolkit::kRunning;
}

// A 32-bit property of `window` as longs, or none when it is missing or of another type.
std::optional<std::vector<unsigned long>> long_property(Display* display, Window window, Atom property,
                                                        Atom type) {
  Atom actual_type = None;
  int actual_format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, property, 0, 1 << 16, False, type, &actual_type, &actual_format,
                         &count, &after, &data) != Success) {
    return std::nullopt;
  }
  std::optional<std::vector<unsigned long>> values;
  if (data != nullptr && actual_type == type && actual_format == 32) {
    const auto* longs = reinterpret_cast<const unsigned long*>(data);
    values.emplace(longs, longs + count);
  }
  if (data != nullptr) XFree(data);
  return values;
}

int ignore_error(Display*, XErrorEvent*) { return 0; }

// The X server's current time, read from the property change of a window of our own.
Time server_time(Display* display) {
  const Window root = DefaultRootWindow(display);
  XSetWindowAttributes attributes{};
  attributes.event_mask = PropertyChangeMask;
  const Window window = XCreateWindow(display, root, -1, -1, 1, 1, 0, CopyFromParent, InputOnly,
                                      CopyFromParent, CWEventMask, &attributes);
  const Atom stamp = XInternAtom(display, "_MORVEL_TIME_STAMP", False);
  XChangeProperty(display, window, stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
  XEvent event{};
  XWindowEvent(display, window, PropertyChangeMask, &event);
  XDestroyWindow(display, window);
  return event.xproperty.time;
}

}  // namespace

bool set_clipboard_text(std::string_view text) {
  if (!toolkit_running()) return false;
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
  gtk_clipboard_set_can_store(clipboard, nullptr, 0);
  return true;
}

void hand_over_clipboard() {
  if (toolkit != Toolkit::kRunning) return;
  gtk_clipboard_store(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
}

void activate_window_of(pid_t pid) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return;
  // A listed window may be gone by now: its errors are ignored, not fatal (the previous handler, GDK's when
  // the toolkit runs, comes back afterwards; all of this runs on the desktop thread).
  const auto previous = XSetErrorHandler(ignore_error);
  const Window root = DefaultRootWindow(display);
  const Atom client_list = XInternAtom(display, "_NET_CLIENT_LIST", False);
  const Atom wm_pid = XInternAtom(display, "_NET_WM_PID", False);
  const Atom active = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
  // The list is in mapping order: the last window of the process is its most recently mapped one.
  std::optional<Window> chosen;
  const auto clients = long_property(display, root, client_list, XA_WINDOW);
  for (const unsigned long client : clients.value_or(std::vector<unsigned long>{})) {
    const auto owner = long_property(display, client, wm_pid, XA_CARDINAL);
    if (owner && owner->size() == 1 && owner->front() == static_cast<unsigned long>(pid)) chosen = client;
  }
  if (chosen) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = *chosen;
    event.xclient.message_type = active;
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;  // the source is a pager-like tool acting for the user
    event.xclient.data.l[1] = static_cast<long>(server_time(display));
    event.xclient.data.l[2] = 0;
    XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  }
  XSync(display, False);
  XSetErrorHandler(previous);
  XCloseDisplay(display);
}

}  // namespace morvel::services::display
