// What the control channel drives in the toolkit shell (development builds only): windows as a window manager
// would, commands as a page would, the menus, and the window's snapshot.
#include <unistd.h>

#include <cmath>

#include "gtk_internal.h"
#include "menu_model.h"
#include "x11_queries.h"

namespace morvel {

// Carries out the control channel's requests on the live GTK windows and on the state in Impl. A
// request that names a window first looks its label up through find or window_for, so an unknown
// label becomes an error before any widget is touched. Menu, tray and run events end in the
// handlers the application registered, while page commands go to the bridge. Scripts and commands
// answer later through their deliver callback; the rest return their result directly. The state
// report reads the windows without a lock, as they belong to the main thread, and takes loop_mutex
// only to copy the exit status.
Json GtkShell::state() {
  Impl& impl = *impl_;
  Json windows = Json::array();
  for (const auto& [label, window] : impl.windows) {
    GtkWindow* top = GTK_WINDOW(window->window);
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(top, &x, &y);
    gtk_window_get_size(top, &width, &height);
    const char* uri = webkit_web_view_get_uri(window->view);
    Json entry = Json::object();
    entry["label"] = label;
    entry["page"] = window->spec.page;
    // WebKit gives null while the view has no URI, and the report turns that into an empty string.
    entry["url"] = uri == nullptr ? "" : uri;
    entry["title"] = gtk_window_get_title(top) == nullptr ? "" : gtk_window_get_title(top);
    entry["x"] = x;
    entry["y"] = y;
    entry["width"] = width;
    entry["height"] = height;
    entry["scale"] = gtk_widget_get_scale_factor(window->window);
    entry["visible"] = gtk_widget_get_visible(window->window) != FALSE;
    entry["focused"] = window->focused;
    // The three state queries are dereferenced unchecked because they can fail only for an unknown
    // label, and this one comes from the map being walked.
    entry["minimized"] = *is_minimized(label);
    entry["maximized"] = *is_maximized(label);
    entry["fullscreen"] = *is_fullscreen(label);
    entry["xid"] = x11_window_id(top);
    entry["loading"] = webkit_web_view_is_loading(window->view) != FALSE;
    windows.push_back(std::move(entry));
  }
  Json state = Json::object();
  state["windows"] = std::move(windows);
  state["tray"] = tray_state(impl.tray_model());
  state["menu"] = menu_state(impl.menu);
  std::optional<int> status;
  {
    std::lock_guard lock(impl.loop_mutex);
    status = impl.exit_status;
  }
  // Null means that no exit was requested, which keeps it apart from an exit with status 0.
  state["exitStatus"] = status ? Json(*status) : Json(nullptr);
  state["pid"] = ::getpid();
  return state;
}

Result<Json> GtkShell::take_events(std::string_view label) {
  if (impl_->find(label) == nullptr) return std::unexpected(window_not_found(label));
  return impl_->journal.take(label);
}

Result<bool> GtkShell::navigate(std::string_view label, std::string_view url) {
  Result<ShellWindow*> window = impl_->window_for(label);
  if (!window) return std::unexpected(window.error());
  const NavigationFilter& filter = (*window)->spec.navigation_filter;
  // A window without a filter refuses every URL. A refusal is the value false rather than an
  // error, and true says only that the load was started, not that it finished.
  if (!filter || !filter(url)) return false;
  // The string copy supplies the terminating null that a string_view does not promise.
  webkit_web_view_load_uri((*window)->view, std::string(url).c_str());
  return true;
}

Result<void> GtkShell::window_action(std::string_view label, const WindowAction& action) {
  Result<ShellWindow*> found = impl_->window_for(label);
  if (!found) return std::unexpected(found.error());
  ShellWindow& window = **found;
  GtkWindow* top = GTK_WINDOW(window.window);
  const std::string& name = action.action;
  auto bad = [](std::string_view field) {
    return std::unexpected(std::string(kControlBadField) + std::string(field));
  };
  // Rounds to the nearest whole unit, halves away from zero: 10.5 becomes 11 and -10.5 becomes
  // -11.
  auto whole = [](double value) { return static_cast<int>(std::lround(value)); };
  if (name == "close") {
    // Asks for the close as a window manager would instead of destroying the widget here.
    impl_->send_delete(window);
  } else if (name == "focus") {
    x11_present(top);
  } else if (name == "blur") {
    gtk_window_set_focus(top, nullptr);
  } else if (name == "minimize") {
    gtk_window_iconify(top);
  } else if (name == "restore") {
    // The window may be in several of these states at once, so all three are undone; a request for
    // a state that is not set changes nothing.
    gtk_window_deiconify(top);
    gtk_window_unmaximize(top);
    gtk_window_unfullscreen(top);
  } else if (name == "maximize") {
    gtk_window_maximize(top);
  } else if (name == "fullscreen") {
    gtk_window_fullscreen(top);
  } else if (name == "move") {
    // Only a missing coordinate is refused, since zero and negative positions are valid. With both
    // missing, the error names x.
    if (!action.x) return bad("x");
    if (!action.y) return bad("y");
    gtk_window_move(top, whole(*action.x), whole(*action.y));
  } else if (name == "resize") {
    if (!action.width || *action.width <= 0) return bad("width");
    if (!action.height || *action.height <= 0) return bad("height");
    gtk_window_resize(top, whole(*action.width), whole(*action.height));
  } else {
    return bad("action");
  }
  return {};
}

void GtkShell::invoke(std::string_view label, std::string command, Json args, Resolver::Deliver deliver) {
  if (impl_->find(label) == nullptr) {
    // The error goes through deliver, inside this call, because the method itself returns nothing.
    deliver(std::unexpected(window_not_found(label)));
    return;
  }
  impl_->bridge.dispatch(label, std::move(command), std::move(args), std::move(deliver));
}

Result<void> GtkShell::menu_event(std::string_view id) {
  for (const Submenu& submenu : impl_->menu) {
    for (const MenuItem& item : submenu.items) {
      // Standard items have no id and so match no request. A disabled item is passed over, and if
      // no enabled one follows, the answer is the same error as for an unknown id.
      if (item.id == id && item.enabled) {
        impl_->menu_activated(std::string(id));
        return {};
      }
    }
  }
  return std::unexpected(std::string(kControlNoMenuItem) + std::string(id));
}

Result<void> GtkShell::accelerator(std::string_view keys) {
  // Through the toolkit's own accelerator path, as the key press on the window would go.
  std::optional<Accelerator> parsed = parse_accelerator(keys);
  if (parsed) {
    guint key = 0;
    GdkModifierType modifiers{};
    gtk_accelerator_parse(parsed->toolkit_text().c_str(), &key, &modifiers);
    for (auto& [label, window] : impl_->windows) {
      // Windows are tried in label order and the first whose accelerator group takes the key ends
      // the search. A key of 0 means GTK could not read the text, which falls through to the error
      // below.
      if (key != 0 && gtk_accel_groups_activate(G_OBJECT(window->window), key, modifiers)) return {};
    }
  }
  return std::unexpected(std::string(kControlNoAccelerator) + std::string(keys));
}

Result<void> GtkShell::tray_click(TrayClick click) {
  if (!impl_->tray_model()) return err_text(kControlNoTray);
  // With a tray but no handler the click still succeeds; only a missing tray is an error.
  if (impl_->tray_click_handler) impl_->tray_click_handler(click);
  return {};
}

Result<void> GtkShell::tray_menu_event(std::string_view id) {
  std::optional<TrayIcon> model = impl_->tray_model();
  if (!model) return err_text(kControlNoTray);
  for (const MenuItem& item : model->menu) {
    // Follows the rule of menu_event: the item must be enabled, and the first match ends the
    // search.
    if (item.id == id && item.enabled) {
      if (impl_->tray_menu_handler) impl_->tray_menu_handler(id);
      return {};
    }
  }
  return std::unexpected(std::string(kControlNoMenuItem) + std::string(id));
}

Result<void> GtkShell::run_event(const RunEvent& event) {
  // An exit request must go through request_exit, which calls the run handlers itself and then
  // quits the loop. Sent through the loop below, it would tell the handlers and leave the program
  // running.
  if (event.kind == RunEventKind::ExitRequested) {
    impl_->request_exit(0);
    return {};
  }
  for (const RunEventHandler& handler : impl_->run_handlers) handler(event);
  return {};
}

Result<void> GtkShell::screenshot(std::string_view label, std::string_view path) {
  Result<ShellWindow*> window = impl_->window_for(label);
  if (!window) return std::unexpected(window.error());
  // The GdkWindow exists only once the widget is realized, so a window that was not shown yet
  // gives null here.
  GdkWindow* gdk_window = gtk_widget_get_window((*window)->window);
  if (gdk_window == nullptr || !gtk_widget_get_visible((*window)->window)) {
    return std::unexpected(std::string(kScreenshotFailed) + "the window is not shown");
  }
  // What the X server shows of the window, at its device pixels (the logical size times the scale).
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(gdk_window, 0, 0, gdk_window_get_width(gdk_window),
                                                 gdk_window_get_height(gdk_window));
  if (pixbuf == nullptr) return std::unexpected(std::string(kScreenshotFailed) + "no image of the window");
  GError* error = nullptr;
  bool saved = gdk_pixbuf_save(pixbuf, std::string(path).c_str(), "png", &error, nullptr) != FALSE;
  // The image is released before the result is checked, so both outcomes free it.
  g_object_unref(pixbuf);
  if (!saved) {
    std::string reason = error != nullptr ? error->message : "unknown";
    if (error != nullptr) g_error_free(error);
    return std::unexpected(std::string(kScreenshotFailed) + reason);
  }
  return {};
}

namespace {

// One script waiting for its page: the view is held until the script has run.
struct PendingScript {
  WebKitWebView* view;
  std::string script;
  Resolver::Deliver deliver;
  int polls = 0;
};
constexpr guint kPagePollMs = 50;
constexpr int kPagePolls = 600;  // 30 s for the page to load

// Ownership passes to the engine's callback through release(). The script reference stays good
// after that, because it points into the heap object and not into the unique_ptr.
void call_in_page(std::unique_ptr<PendingScript> pending) {
  WebKitWebView* view = pending->view;
  const std::string& script = pending->script;
  webkit_web_view_call_async_javascript_function(
      view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Takes the ownership back, so the pending script is freed on each way out of the
        // callback.
        std::unique_ptr<PendingScript> done(static_cast<PendingScript*>(data));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        // Gives back the reference eval_script took on the view; nothing after this line uses the
        // view.
        g_object_unref(done->view);
        if (value == nullptr) {
          std::string message = error != nullptr ? std::string(error->message) : std::string("unknown");
          if (error != nullptr) g_error_free(error);
          done->deliver(std::unexpected(std::move(message)));
          return;
        }
        // This null stands when the script returned undefined or its value has no JSON form.
        Json answer = nullptr;
        if (!jsc_value_is_undefined(value)) {
          if (char* text = jsc_value_to_json(value, 0); text != nullptr) {
            answer = parse_json(text).value_or(Json());
            g_free(text);
          }
        }
        g_object_unref(value);
        done->deliver(std::move(answer));
      },
      pending.release());
}

}  // namespace

// The script runs in the page's own world (where the page's objects are) as the body of an async function,
// once the page has loaded (a program just started is still loading its page); the engine waits for its
// promise. The value goes to `deliver` as JSON (undefined: null), or the message it threw.
void GtkShell::eval_script(std::string_view label, std::string script, Resolver::Deliver deliver) {
  Result<ShellWindow*> window = impl_->window_for(label);
  if (!window) {
    deliver(std::unexpected(window.error()));
    return;
  }
  // The extra reference keeps the view alive if its window closes while the script waits.
  auto pending =
      std::make_unique<PendingScript>(PendingScript{.view = WEBKIT_WEB_VIEW(g_object_ref((*window)->view)),
                                                    .script = std::move(script),
                                                    .deliver = std::move(deliver)});
  if (!webkit_web_view_is_loading(pending->view)) {
    call_in_page(std::move(pending));
    return;
  }
  g_timeout_add(
      kPagePollMs,
      [](gpointer data) -> gboolean {
        auto* waiting = static_cast<PendingScript*>(data);
        // Polls count only while the page is loading. Ticks 1 to 599 continue; on tick 600 the
        // count reaches kPagePolls and the script runs even though the page is still loading.
        if (webkit_web_view_is_loading(waiting->view) && ++waiting->polls < kPagePolls)
          return G_SOURCE_CONTINUE;
        // The timer's raw pointer is owned again from here, so the source must be removed: another
        // tick would use a freed object.
        call_in_page(std::unique_ptr<PendingScript>(waiting));
        return G_SOURCE_REMOVE;
      },
      pending.release());
}

// This setter and the two after it ignore their arguments and return the same error.
Result<void> GtkShell::set_monitors(std::vector<MonitorInfo>) { return err_text(kControlHeadlessOnly); }
Result<void> GtkShell::set_pointer(bool) { return err_text(kControlHeadlessOnly); }
Result<void> GtkShell::set_frontmost(std::int64_t, bool) { return err_text(kControlHeadlessOnly); }

}  // namespace morvel
