// X11 queries of the toolkit shell.
#include "x11_queries.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <optional>

namespace morvel {

namespace {

// Asks the X server through the connection GDK already holds, which stays GDK's own. Every public
// function first checks that it deals with an X11 display or window, and otherwise answers false
// or 0 or falls back to the toolkit's plain call. Window properties are read through
// card32_property, which turns X errors into nullopt.
Display* x_display() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return nullptr;
  return GDK_DISPLAY_XDISPLAY(display);
}

// One 32-bit item of `property` on `window` (of whatever type a window manager gave it), or nullopt when it
// is missing. Errors of a
// window that went away meanwhile are trapped.
std::optional<unsigned long> card32_property(Display* display, Window window, const char* property) {
  GdkDisplay* gdk_display = gdk_display_get_default();
  // Without the trap, an error for a window that has just gone would reach GDK's own handler,
  // which ends the program. The pop below must match this push, so no return may come between
  // them.
  gdk_x11_display_error_trap_push(gdk_display);
  Atom actual_type = None;
  int actual_format = 0;
  unsigned long items = 0, remaining = 0;
  unsigned char* data = nullptr;
  int status = XGetWindowProperty(display, window, XInternAtom(display, property, False), 0, 1, False,
                                  AnyPropertyType, &actual_type, &actual_format, &items, &remaining, &data);
  bool failed = gdk_x11_display_error_trap_pop(gdk_display) != 0;
  std::optional<unsigned long> value;
  // A missing property is also reported as Success, with the type None and no items, so the status
  // alone does not prove a value.
  if (!failed && status == Success && data != nullptr && actual_type != None && actual_format == 32 &&
      items == 1) {
    // Xlib hands 32-bit items back as longs.
    value = *reinterpret_cast<unsigned long*>(data);
  }
  // Xlib allocated the buffer, so it is released even when its content was rejected.
  if (data != nullptr) XFree(data);
  return value;
}

}  // namespace

bool x11_pointer_first_button() {
  Display* display = x_display();
  if (display == nullptr) return false;
  Window root = 0, child = 0;
  int root_x = 0, root_y = 0, x = 0, y = 0;
  unsigned int mask = 0;
  // False means the pointer is on another screen than this root window, which counts as not
  // pressed.
  if (!XQueryPointer(display, DefaultRootWindow(display), &root, &child, &root_x, &root_y, &x, &y, &mask)) {
    return false;
  }
  return (mask & Button1Mask) != 0;
}

std::int64_t x11_active_window_pid() {
  Display* display = x_display();
  if (display == nullptr) return 0;
  std::optional<unsigned long> active =
      card32_property(display, DefaultRootWindow(display), "_NET_ACTIVE_WINDOW");
  // The property can exist and hold 0 when no window is active; without this check the next
  // request would go to window 0.
  if (!active || *active == 0) return 0;
  std::optional<unsigned long> pid = card32_property(display, *active, "_NET_WM_PID");
  return pid ? static_cast<std::int64_t>(*pid) : 0;
}

unsigned long x11_window_id(GtkWindow* window) {
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk_window == nullptr || !GDK_IS_X11_WINDOW(gdk_window)) return 0;
  return GDK_WINDOW_XID(gdk_window);
}

bool x11_request_close(GtkWindow* window) {
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  Display* display = x_display();
  if (display == nullptr || gdk_window == nullptr || !GDK_IS_X11_WINDOW(gdk_window)) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = GDK_WINDOW_XID(gdk_window);
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  // With format 32 the data is read as longs: the first names the protocol, the second carries the
  // time.
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = static_cast<long>(gdk_x11_get_server_time(gdk_window));
  XSendEvent(display, event.xclient.window, False, NoEventMask, &event);
  // Without the flush the message could sit in Xlib's output buffer. The true that follows means
  // the request was sent, not that the window closed.
  XFlush(display);
  return true;
}

void x11_present(GtkWindow* window) {
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk_window == nullptr || !GDK_IS_X11_WINDOW(gdk_window)) {
    gtk_window_present(window);
    return;
  }
  gtk_window_present_with_time(window, gdk_x11_get_server_time(gdk_window));
}

}  // namespace morvel
