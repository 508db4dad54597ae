/*
 * Talks to the X display for clipboard, file dialogs, idle time and window activation. The
 * clipboard and dialog functions share one GTK start, made by the first of them to be called and
 * remembered in `toolkit`. They return false when GTK cannot run, and then drop the callback
 * uncalled; reads and dialogs otherwise answer through the callback, which travels through GTK as
 * a heap copy. Idle time and activation open a short-lived X connection of their own, so they work
 * without GTK.
 */
#include "desktop_display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <vector>

namespace morvel::services::display {

namespace {

// `kUnavailable` is final: a failed start is remembered and not tried again.
enum class Toolkit { kUnstarted, kRunning, kUnavailable };
// Has no lock, so it must stay confined to the desktop thread.
Toolkit toolkit = Toolkit::kUnstarted;

// Starts GTK on the first call and afterwards only reports the outcome. The backend has to be
// restricted before GTK opens its display.
bool toolkit_running() {
  if (toolkit == Toolkit::kUnstarted) {
    // On a Wayland desktop this is XWayland, whose clipboard the compositor shares.
    gdk_set_allowed_backends("x11");
    // Unlike `gtk_init`, the checking form returns false when no display can be opened instead of
    // ending the process.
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
  // The length counts 32-bit units, so one read covers up to 65,536 items. A window that has
  // vanished makes the call fail, which ends as "none" here.
  if (XGetWindowProperty(display, window, property, 0, 1 << 16, False, type, &actual_type, &actual_format,
                         &count, &after, &data) != Success) {
    return std::nullopt;
  }
  std::optional<std::vector<unsigned long>> values;
  // A missing property or another type still counts as Success, so the type and format are
  // compared here. Xlib hands over format 32 as C longs, 8 bytes each on 64-bit systems, hence
  // `unsigned long` and not a 32-bit type.
  if (data != nullptr && actual_type == type && actual_format == 32) {
    const auto* longs = reinterpret_cast<const unsigned long*>(data);
    values.emplace(longs, longs + count);
  }
  // The buffer belongs to Xlib and may be non-null even when the check above refused it; `values`
  // holds its own copy.
  if (data != nullptr) XFree(data);
  return values;
}

// Stands in for Xlib's default handler, which would exit the process. Xlib ignores the returned
// value.
int ignore_error(Display*, XErrorEvent*) { return 0; }

// The X server's current time, read from the property change of a window of our own.
Time server_time(Display* display) {
  const Window root = DefaultRootWindow(display);
  XSetWindowAttributes attributes{};
  // Selected at creation, so the property change below is certain to be reported to this
  // connection.
  attributes.event_mask = PropertyChangeMask;
  const Window window = XCreateWindow(display, root, -1, -1, 1, 1, 0, CopyFromParent, InputOnly,
                                      CopyFromParent, CWEventMask, &attributes);
  const Atom stamp = XInternAtom(display, "_MORVEL_TIME_STAMP", False);
  // Appending zero bytes leaves the value as it is, yet the server still sends a PropertyNotify
  // carrying its time.
  XChangeProperty(display, window, stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
  XEvent event{};
  // Flushes the requests above and blocks until that event arrives.
  XWindowEvent(display, window, PropertyChangeMask, &event);
  XDestroyWindow(display, window);
  return event.xproperty.time;
}

}  // namespace

bool set_clipboard_text(std::string_view text) {
  if (!toolkit_running()) return false;
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  // GTK copies the text, so the view need not outlive this call. The length is passed because a
  // view need not end in a null byte.
  gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
  // Null with a count of 0 marks every offered format as storable, which `hand_over_clipboard`
  // relies on at exit.
  gtk_clipboard_set_can_store(clipboard, nullptr, 0);
  return true;
}

bool read_clipboard_text(Found done) {
  if (!toolkit_running()) return false;
  gtk_clipboard_request_text(
      gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
      [](GtkClipboard*, const gchar* text, gpointer data) {
        // Takes back the heap copy made below, freeing it once the callback has run. A clipboard
        // without text gives none, which differs from an empty string.
        std::unique_ptr<Found> done(static_cast<Found*>(data));
        (*done)(text != nullptr ? std::optional<std::string>(text) : std::nullopt);
      },
      new Found(std::move(done)));
  return true;
}

bool read_clipboard_image(std::size_t byte_limit, Found done) {
  if (!toolkit_running()) return false;
  struct Request {
    std::size_t byte_limit;
    Found done;
  };
  // First the offered targets, then the bytes of the preferred image target: never a decode by the toolkit.
  gtk_clipboard_request_targets(
      gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
      [](GtkClipboard* clipboard, GdkAtom* atoms, gint count, gpointer data) {
        // Owns the request on the early return; on the other path `release` passes it to the
        // second callback.
        std::unique_ptr<Request> request(static_cast<Request*>(data));
        GdkAtom chosen = GDK_NONE;
        // The outer loop runs over our preference, not the owner's order: an offer of JPEG then
        // PNG still gives PNG.
        for (const char* preferred : {"image/png", "image/jpeg"}) {
          const GdkAtom wanted = gdk_atom_intern_static_string(preferred);
          for (gint i = 0; atoms != nullptr && i < count && chosen == GDK_NONE; ++i) {
            if (atoms[i] == wanted) chosen = wanted;
          }
        }
        if (chosen == GDK_NONE) return request->done(std::nullopt);
        gtk_clipboard_request_contents(
            clipboard, chosen,
            [](GtkClipboard*, GtkSelectionData* selection, gpointer data) {
              std::unique_ptr<Request> request(static_cast<Request*>(data));
              const gint length = selection != nullptr ? gtk_selection_data_get_length(selection) : -1;
              // A failed transfer has a negative length and is treated like an empty one. The
              // limit is inclusive: with a limit of 1000, 1000 bytes pass and 1001 give none.
              if (length <= 0 || static_cast<std::size_t>(length) > request->byte_limit)
                return request->done(std::nullopt);
              const guchar* bytes = gtk_selection_data_get_data(selection);
              request->done(
                  std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length)));
            },
            request.release());
      },
      new Request{byte_limit, std::move(done)});
  return true;
}

// Offers one clipboard entry in two forms, PNG and text; the pasting program picks the one it asks
// for.
bool set_clipboard_picture(std::string png, std::string text) {
  if (!toolkit_running()) return false;
  struct Offer {
    std::string png;
    std::string text;
  };
  // These numbers come back as `info` in the callback below and tell it which form is wanted.
  enum : guint { kImage, kText };
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add(list, gdk_atom_intern_static_string("image/png"), 0, kImage);
  gtk_target_list_add_text_targets(list, kText);
  gint count = 0;
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
  gtk_target_list_unref(list);
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  auto* offer = new Offer{std::move(png), std::move(text)};
  // Nothing is sent yet: GTK calls the first function at each paste and the second when the
  // contents are replaced, so `offer` must live until then.
  const bool owned = gtk_clipboard_set_with_data(
      clipboard, targets, static_cast<guint>(count),
      [](GtkClipboard*, GtkSelectionData* selection, guint info, gpointer data) {
        const auto* offer = static_cast<const Offer*>(data);
        if (info == kImage) {
          gtk_selection_data_set(selection, gdk_atom_intern_static_string("image/png"), 8,
                                 reinterpret_cast<const guchar*>(offer->png.data()),
                                 static_cast<gint>(offer->png.size()));
        } else {
          gtk_selection_data_set_text(selection, offer->text.data(), static_cast<gint>(offer->text.size()));
        }
      },
      [](GtkClipboard*, gpointer data) { delete static_cast<Offer*>(data); }, offer);
  gtk_target_table_free(targets, count);
  // After a failure GTK ignores both callbacks, so the offer has to be deleted here.
  if (!owned) {
    delete offer;
    return false;
  }
  gtk_clipboard_set_can_store(clipboard, nullptr, 0);
  return true;
}

bool choose_save_path(const std::string& title, const std::string& name, Found done) {
  if (!toolkit_running()) return false;
  GtkWidget* dialog =
      gtk_file_chooser_dialog_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, "取消",
                                  GTK_RESPONSE_CANCEL, "保存", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  // The user agrees to replace an existing file inside the dialog, before the accept response
  // arrives.
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (const gchar* pictures = g_get_user_special_dir(G_USER_DIRECTORY_PICTURES))
    gtk_file_chooser_set_current_folder(chooser, pictures);
  gtk_file_chooser_set_current_name(chooser, name.c_str());
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  // Answered when the user decides; the desktop loop runs on meanwhile.
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* shown, gint response, gpointer data) {
        std::optional<std::string> path;
        // Cancelling or closing the window leaves `path` empty, as does a choice without a local
        // file name.
        if (response == GTK_RESPONSE_ACCEPT) {
          if (gchar* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(shown))) {
            path = chosen;
            g_free(chosen);
          }
        }
        // Copied first, because the stored callback belongs to the signal connection, which goes
        // away with the dialog.
        const Found done = *static_cast<Found*>(data);
        gtk_widget_destroy(GTK_WIDGET(shown));
        done(std::move(path));
      }),
      new Found(std::move(done)), [](gpointer data, GClosure*) { delete static_cast<Found*>(data); },
      G_CONNECT_DEFAULT);
  gtk_window_present(GTK_WINDOW(dialog));
  return true;
}

// Answers with the chosen paths; an empty list means the user chose nothing.
bool choose_open_paths(const std::string& title, bool multiple, Chosen done) {
  if (!toolkit_running()) return false;
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "导入", "取消");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, multiple ? TRUE : FALSE);
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, "PNG, JPEG, WebP, GIF");
  for (const char* type : {"image/png", "image/jpeg", "image/webp", "image/gif"})
    gtk_file_filter_add_mime_type(filter, type);
  // A file passes if either a type or a pattern matches. Patterns are case-sensitive, hence both
  // spellings.
  for (const char* pattern :
       {"*.png", "*.jpg", "*.jpeg", "*.webp", "*.gif", "*.PNG", "*.JPG", "*.JPEG", "*.WEBP", "*.GIF"})
    gtk_file_filter_add_pattern(filter, pattern);
  // The chooser takes over the filter's floating reference, so it is not released here.
  gtk_file_chooser_add_filter(chooser, filter);
  if (const gchar* pictures = g_get_user_special_dir(G_USER_DIRECTORY_PICTURES))
    gtk_file_chooser_set_current_folder(chooser, pictures);
  // Answered when the user decides; the desktop loop runs on meanwhile.
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkNativeDialog* shown, gint response, gpointer data) {
        std::vector<std::string> paths;
        if (response == GTK_RESPONSE_ACCEPT) {
          GSList* chosen = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(shown));
          for (GSList* item = chosen; item != nullptr; item = item->next) {
            paths.emplace_back(static_cast<const char*>(item->data));
          }
          g_slist_free_full(chosen, g_free);
        }
        const Chosen done = *static_cast<Chosen*>(data);
        // Drops the reference obtained at creation, which kept the dialog alive while it was
        // shown.
        g_object_unref(shown);
        done(paths);
      }),
      new Chosen(std::move(done)), [](gpointer data, GClosure*) { delete static_cast<Chosen*>(data); },
      G_CONNECT_DEFAULT);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  return true;
}

std::optional<std::uint64_t> idle_seconds() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return std::nullopt;
  std::optional<std::uint64_t> seconds;
  int event_base = 0;
  int error_base = 0;
  if (XScreenSaverQueryExtension(display, &event_base, &error_base)) {
    if (XScreenSaverInfo* info = XScreenSaverAllocInfo()) {
      // The server counts milliseconds and the division drops the fraction: 59,999 gives 59.
      if (XScreenSaverQueryInfo(display, DefaultRootWindow(display), info) != 0) seconds = info->idle / 1000;
      XFree(info);
    }
  }
  XCloseDisplay(display);
  return seconds;
}

void hand_over_clipboard() {
  // GTK is not started just for this: if it never ran, this process has put nothing on the
  // clipboard.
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
    // Later matches overwrite earlier ones: for owners 7, 9, 7 and pid 7, the third window is
    // chosen.
    if (owner && owner->size() == 1 && owner->front() == static_cast<unsigned long>(pid)) chosen = client;
  }
  if (chosen) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = *chosen;
    event.xclient.message_type = active;
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;  // the source is a pager-like tool acting for the user
    // A real server time lets the window manager compare this request with the user's latest
    // activity.
    event.xclient.data.l[1] = static_cast<long>(server_time(display));
    event.xclient.data.l[2] = 0;
    // Sent to the root window with these masks, the message reaches the window manager, which does
    // the activating.
    XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  }
  // Waits until the server has handled every request, so that late errors still meet
  // `ignore_error`; it must come before the handler is restored.
  XSync(display, False);
  XSetErrorHandler(previous);
  XCloseDisplay(display);
}

}  // namespace morvel::services::display
