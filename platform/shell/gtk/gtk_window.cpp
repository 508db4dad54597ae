// The toolkit shell's windows: a GtkWindow holding a WebKitWebView, the application scheme, the page bridge
// over a script-message handler, the navigation policy and the window manager's events.
#include <cmath>
#include <cstdio>

#include "gtk_internal.h"
#include "menu_model.h"

namespace morvel {

namespace {

// Builds each shell window around a web view and turns GTK and WebKit signals into shell events.
// create_window wires the signal handlers with a pointer to the ShellWindow, stores it in the
// Impl's window map and starts the first load, which the navigation policy lets through because
// own_load names it. Page requests go from the script message handler to the bridge, and answers
// come back through post and evaluate. Each committed document raises the window's generation, so
// an answer meant for an earlier document is dropped. close_window takes the window out of the map
// first and destroys the widgets later.
constexpr std::string_view kPageOrigin = "morvel-app://localhost/";

// The scheme's answers. Only the host "localhost" is served: every page comes from one origin.
void serve_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  AssetResponse answer;
  if (uri.starts_with(kPageOrigin)) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    answer = impl->options.assets(path == nullptr ? "/" : path);
  } else {
    answer.status = 404;
  }
  if (answer.content_type.empty()) answer.content_type = "text/plain; charset=utf-8";
  // g_bytes_new copies the body. WebKit reads the stream after this function has returned, when
  // `answer` is gone.
  GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
  // The headers replace what the response carried, its content type included.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", answer.content_type.c_str());
  if (!answer.csp.empty())
    soup_message_headers_append(headers, "Content-Security-Policy", answer.csp.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // The response takes ownership of the headers, so they are not freed here, unlike the response
  // itself, which is released below.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void cancel_download(WebKitWebContext*, WebKitDownload* download, gpointer) {
  webkit_download_cancel(download);
}

// One context serves all windows, made by the first create_window before its view exists. The
// scheme handler receives a plain pointer to the Impl with no destroy callback, so the Impl must
// outlive any request made through this context.
void ensure_context(GtkShell::Impl& impl) {
  if (impl.context != nullptr) return;
  impl.context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(impl.context, std::string(kAppScheme).c_str(), serve_scheme, &impl,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl.context);
  const std::string scheme(kAppScheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_local(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  g_signal_connect(impl.context, "download-started", G_CALLBACK(cancel_download), nullptr);
}

// A page's request text through the bridge; the answer comes back to the same document only.
void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* window = static_cast<ShellWindow*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // The bridge takes text only; a page that posts a number or an object gets no answer.
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  std::string request(text);
  g_free(text);
  GtkShell::Impl* impl = window->impl;
  std::string label = window->spec.label;
  // Copied now and compared when the answer arrives. A request sent in generation 3 whose answer
  // comes after a reload has committed generation 4 is dropped. The window is also looked up again
  // by label, since it may have been closed while the request was pending.
  std::uint64_t generation = window->generation;
  impl->bridge.handle_request(label, request, [impl, label, generation](std::string message) {
    (void)impl->post([impl, label, generation, message = std::move(message)] {
      ShellWindow* target = impl->find(label);
      if (target == nullptr || target->generation != generation) return;
      // The message is spliced into the script as an expression, so it has to be a valid
      // JavaScript literal.
      impl->evaluate(*target, "morvelShell.__receive(" + message + ");");
    });
  });
}

// Returning TRUE tells WebKit that the decision was made here; FALSE leaves it to WebKit's default
// handling.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* window = static_cast<ShellWindow*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // own_load admits one navigation and is then cleared. If the page later navigates to the
      // same address, that goes through navigation_filter like any other, and without a filter it
      // is refused.
      if (window->own_load && *window->own_load == uri) {
        window->own_load.reset();
        webkit_policy_decision_use(decision);
      } else if (window->spec.navigation_filter && window->spec.navigation_filter(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      // What the view cannot show would become a download: refused.
      if (!webkit_response_policy_decision_is_mime_type_supported(
              WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
  }
  return FALSE;
}

// A null view makes WebKit open nothing, so a script's attempt to open a window fails even if it
// gets past the policy handler.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  // A new document: the old page's listeners and unanswered requests go with it.
  auto* window = static_cast<ShellWindow*>(data);
  // Counted at commit and not at the start of the load, because until then the old document is
  // still running and may still receive its answers.
  ++window->generation;
  window->impl->bridge.forget(window->spec.label);
}

// Remembers the last press in root coordinates, with its button and time, which are the values GTK
// asks for to begin a window move. FALSE lets the press continue to the page.
gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* window = static_cast<ShellWindow*>(data);
  window->press_button = event->button;
  window->press_x = event->x_root;
  window->press_y = event->y_root;
  window->press_time = event->time;
  return FALSE;
}

gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer data) {
  auto* window = static_cast<ShellWindow*>(data);
  std::array<int, 4> now{event->x, event->y, event->width, event->height};
  std::optional<std::array<int, 4>> before = window->geometry;
  // Stored before any handler runs, so a configure event raised from inside a handler is compared
  // with the new geometry and not reported twice.
  window->geometry = now;
  double scale = gtk_widget_get_scale_factor(widget);
  if (!before || (*before)[2] != now[2] || (*before)[3] != now[3]) {
    WindowEvent resized;
    resized.kind = WindowEventKind::Resized;
    resized.label = window->spec.label;
    // GTK reports logical units and the shell's events carry physical pixels: 800 by 600 at scale
    // 2 is sent as 1600 by 1200.
    resized.size = {static_cast<std::uint32_t>(std::lround(now[2] * scale)),
                    static_cast<std::uint32_t>(std::lround(now[3] * scale))};
    window->impl->window_event(std::move(resized));
  }
  // The first configure event has nothing to compare with, so it reports a size but no move.
  if (before && ((*before)[0] != now[0] || (*before)[1] != now[1])) {
    WindowEvent moved;
    moved.kind = WindowEventKind::Moved;
    moved.label = window->spec.label;
    moved.position = {static_cast<std::int32_t>(std::lround(now[0] * scale)),
                      static_cast<std::int32_t>(std::lround(now[1] * scale))};
    // The handlers may close the window: nothing of it is read after this call.
    window->impl->window_event(std::move(moved));
  }
  return FALSE;
}

// Only passes the request on. Returning FALSE would let GTK destroy the widget itself while the
// ShellWindow still points to it.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* window = static_cast<ShellWindow*>(data);
  WindowEvent event;
  event.kind = WindowEventKind::CloseRequested;
  event.label = window->spec.label;
  window->impl->window_event(std::move(event));
  // The shell closes the window itself when no handler kept it.
  return TRUE;
}

gboolean on_focus(GtkWidget*, GdkEventFocus* event, gpointer data) {
  auto* window = static_cast<ShellWindow*>(data);
  bool focused = event->in != 0;
  // Both focus signals arrive here, and only a change is reported: two focus-in events in a row
  // send one Focused event.
  if (window->focused == focused) return FALSE;
  window->focused = focused;
  WindowEvent changed;
  changed.kind = WindowEventKind::Focused;
  changed.label = window->spec.label;
  changed.focused = focused;
  window->impl->window_event(std::move(changed));
  return FALSE;
}

}  // namespace

// The null world name runs the script in the page's own world, where morvelShell is visible. There
// is no completion callback, so results and script errors are dropped.
void GtkShell::Impl::evaluate(ShellWindow& window, const std::string& script) {
  webkit_web_view_evaluate_javascript(window.view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

void GtkShell::Impl::deliver_to_page(std::string_view label, std::string_view event, const Json& payload) {
  ShellWindow* window = find(label);
  if (window == nullptr) return;
#if MORVEL_SHELL_DEV
  journal.record(label, event, payload);
#endif
  // The bridge may answer with no message, and then nothing is run in the page. An unknown label
  // has already been ignored above.
  std::optional<std::string> message = bridge.event_message(label, event, payload);
  if (message) evaluate(*window, "morvelShell.__receive(" + *message + ");");
}

void GtkShell::Impl::close_window(std::string_view label) {
  auto found = windows.find(label);
  if (found == windows.end()) return;
  // Taken out of the map before anything else, so lookups by label no longer find the window while
  // it waits to be destroyed, and a second close of the same label returns early.
  std::unique_ptr<ShellWindow> window = std::move(found->second);
  windows.erase(found);
  sync_labels();
  bridge.forget(label);
#if MORVEL_SHELL_DEV
  journal.forget(label);
#endif
  // Destroyed once the event that closed it has been handled: its signal handlers may still be running.
  std::shared_ptr<ShellWindow> closing(std::move(window));
  gtk_widget_hide(closing->window);
  // The closure shares ownership because post takes a std::function, which must be copyable. It
  // keeps the ShellWindow alive through gtk_widget_destroy, whose signals may still call handlers
  // holding its address. If posting fails, the widgets are destroyed at once.
  auto destroy = [closing] {
    gtk_widget_destroy(closing->window);
    if (closing->accel_group != nullptr) g_object_unref(closing->accel_group);
    closing->window = nullptr;
    closing->accel_group = nullptr;
  };
  if (!post(destroy)) destroy();
}

Result<void> GtkShell::create_window(const WindowSpec& spec) {
  Impl& impl = *impl_;
  // Checked before anything is created, so a duplicate label leaves the existing window untouched
  // and nothing to undo.
  if (impl.find(spec.label) != nullptr) return std::unexpected(std::string(kWindowExists) + spec.label);
  ensure_context(impl);
  auto window = std::make_unique<ShellWindow>();
  // The handlers below keep this address. It stays valid when the unique_ptr moves into the map,
  // because only the pointer moves and not the object.
  ShellWindow& w = *window;
  w.impl = &impl;
  w.spec = spec;

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Pages of other origins that a navigation filter may admit do not get the bridge script. It is
  // injected at document start, so it runs before the page's own scripts.
  const char* allowed[] = {"morvel-app://*/*", nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(std::string(page_bridge_script()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowed, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  const std::string handler(kPageMessageHandler);
  webkit_user_content_manager_register_script_message_handler(content, handler.c_str());
  g_signal_connect(content, ("script-message-received::" + handler).c_str(), G_CALLBACK(on_script_message),
                   &w);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, impl.options.developer_extras);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, impl.options.developer_extras);

  // The context and the content manager can only be given at construction, hence g_object_new. The
  // view holds its own references, so the local ones are released next.
  w.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl.context,
                                        "user-content-manager", content, "settings", settings, nullptr));
  g_object_unref(content);
  g_object_unref(settings);
  GdkRGBA background{spec.background.red / 255.0, spec.background.green / 255.0, spec.background.blue / 255.0,
                     spec.background.alpha / 255.0};
  webkit_web_view_set_background_color(w.view, &background);
  g_signal_connect(w.view, "decide-policy", G_CALLBACK(on_decide_policy), &w);
  g_signal_connect(w.view, "create", G_CALLBACK(on_create), &w);
  g_signal_connect(w.view, "load-changed", G_CALLBACK(on_load_changed), &w);
  g_signal_connect(w.view, "button-press-event", G_CALLBACK(on_button_press), &w);

  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* top = GTK_WINDOW(w.window);
  gtk_window_set_title(top, spec.title.c_str());
  gtk_window_set_resizable(top, spec.resizable);
  // The minimum wins over a smaller requested size: a width of 800 with a minimum of 1000 opens at
  // 1000.
  gtk_window_set_default_size(
      top, static_cast<int>(std::lround(std::max(spec.size.width, spec.min_size.width))),
      static_cast<int>(std::lround(std::max(spec.size.height, spec.min_size.height))));
  if (spec.min_size.width > 0 || spec.min_size.height > 0) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(std::lround(spec.min_size.width));
    hints.min_height = static_cast<int>(std::lround(spec.min_size.height));
    gtk_window_set_geometry_hints(top, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (spec.position) {
    gtk_window_move(top, static_cast<int>(std::lround(spec.position->x)),
                    static_cast<int>(std::lround(spec.position->y)));
  } else if (spec.center) {
    gtk_window_set_position(top, GTK_WIN_POS_CENTER);
  }
  // The window's own background matches the page's, so nothing white shows before the first paint.
  GtkCssProvider* css = gtk_css_provider_new();
  char color[64];
  // CSS takes colours from 0 to 255 but alpha from 0 to 1, so an alpha of 128 is written as 0.502.
  // With components up to 255 the rule is at most 53 characters, which fits the buffer.
  std::snprintf(color, sizeof color, "window { background-color: rgba(%d,%d,%d,%.3f); }", spec.background.red,
                spec.background.green, spec.background.blue, spec.background.alpha / 255.0);
  gtk_css_provider_load_from_data(css, color, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(w.window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  w.accel_group = gtk_accel_group_new();
  gtk_window_add_accel_group(top, w.accel_group);
  w.box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(w.window), w.box);
  // Packed from the end and set to expand, so the view fills whatever height the menu bar leaves
  // above it.
  gtk_box_pack_end(GTK_BOX(w.box), GTK_WIDGET(w.view), TRUE, TRUE, 0);
  g_signal_connect(w.window, "configure-event", G_CALLBACK(on_configure), &w);
  g_signal_connect(w.window, "delete-event", G_CALLBACK(on_delete), &w);
  g_signal_connect(w.window, "focus-in-event", G_CALLBACK(on_focus), &w);
  g_signal_connect(w.window, "focus-out-event", G_CALLBACK(on_focus), &w);

  // Registered before the window is realized or shown, so handlers of the events this raises can
  // find it by label. `window` is empty from here on; use `w`.
  impl.windows.emplace(spec.label, std::move(window));
  impl.sync_labels();
  impl.build_menu_bar(w);
  // Shows the box and its children, not the window, so a window created hidden stays hidden and a
  // later show needs only the toplevel.
  gtk_widget_show_all(w.box);
  gtk_widget_realize(w.window);
  if (spec.visible) gtk_widget_show(w.window);
  std::string url = std::string(kPageOrigin) + spec.page;
  w.own_load = url;
  webkit_web_view_load_uri(w.view, url.c_str());
  return {};
}

Result<void> GtkShell::run_script(std::string_view label, std::string_view script) {
  // An unknown label comes back as window_for's error, unlike deliver_to_page, which ignores it.
  // Success means that the script was handed to the view, not that it ran without error.
  Result<ShellWindow*> window = impl_->window_for(label);
  if (!window) return std::unexpected(window.error());
  impl_->evaluate(**window, std::string(script));
  return {};
}

}  // namespace morvel
