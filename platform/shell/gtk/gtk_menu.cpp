// The menu bar above each page: the model's submenus, the standard items in their Linux form and the
// accelerators of the window.
#include "gtk_internal.h"
#include "menu_model.h"
#include "x11_queries.h"

namespace morvel {

namespace {

// Builds a window's menu bar from the shared menu model and carries out what its items ask for.
// Each entry owns an ItemAction holding either an id, which goes to the application's menu
// handler, or a role, which acts on the window itself. The bar can be rebuilt at any change of the
// model: the previous widgets and accelerator group are dropped first. An action points at its
// ShellWindow without owning it, so the widgets must go before that record does.
struct ItemAction {
  ShellWindow* window;
  std::string id;    // the item's id, or
  std::string role;  // the standard item's role
};

void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* action = static_cast<ItemAction*>(data);
  if (!action->id.empty()) {
    action->window->impl->menu_activated(action->id);
  } else {
    action->window->impl->standard_activated(*action->window, action->role);
  }
}

// Text that is missing, that does not parse or that names a key GTK does not know leaves the item
// without a shortcut; the item itself still works.
void add_accelerator(GtkWidget* item, GtkAccelGroup* group, const std::optional<std::string>& text) {
  if (!text) return;
  std::optional<Accelerator> accelerator = parse_accelerator(*text);
  if (!accelerator) return;
  guint key = 0;
  GdkModifierType modifiers{};
  gtk_accelerator_parse(accelerator->toolkit_text().c_str(), &key, &modifiers);
  if (key == 0) return;
  gtk_widget_add_accelerator(item, "activate", group, key, modifiers, GTK_ACCEL_VISIBLE);
}

}  // namespace

void GtkShell::Impl::build_menu_bar(ShellWindow& window) {
  if (window.menu_bar != nullptr) {
    gtk_widget_destroy(window.menu_bar);
    window.menu_bar = nullptr;
    // The old items' accelerators leave with a fresh group.
    gtk_window_remove_accel_group(GTK_WINDOW(window.window), window.accel_group);
    // The window record owns one reference to its group, so the old one is released before the
    // pointer is replaced.
    g_object_unref(window.accel_group);
    window.accel_group = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(window.window), window.accel_group);
  }
  // An empty model leaves menu_bar null, so the next call has nothing to tear down.
  if (menu.empty()) return;
  window.menu_bar = gtk_menu_bar_new();
  for (const Submenu& submenu : menu) {
    GtkWidget* top = gtk_menu_item_new_with_label(submenu.title.c_str());
    GtkWidget* items = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(items), window.accel_group);
    for (const MenuItem& item : submenu.items) {
      if (item.separator) {
        gtk_menu_shell_append(GTK_MENU_SHELL(items), gtk_separator_menu_item_new());
        continue;
      }
      std::string label = item.text;
      std::optional<std::string> keys = item.accelerator;
      // Once connected, the action is freed with the signal's closure; until then this function
      // must delete it, as it does for a dropped item.
      auto action = new ItemAction{&window, item.id.value_or(""), ""};
      // An item without an id is a standard one, named by its text. Those without a Linux form are
      // left out of the menu.
      if (!item.id) {
        std::optional<LinuxItem> standard = linux_standard_item(item.text, options.product_name);
        if (!standard) {
          delete action;
          continue;
        }
        label = standard->label;
        keys = standard->accelerator;
        // The role keeps the model's name, not the label shown, because standard_activated
        // compares it with the kStandard names.
        action->role = item.text;
      }
      GtkWidget* entry = gtk_menu_item_new_with_label(label.c_str());
      gtk_widget_set_sensitive(entry, item.enabled);
      g_signal_connect_data(
          entry, "activate", G_CALLBACK(on_item_activate), action,
          [](gpointer data, GClosure*) { delete static_cast<ItemAction*>(data); }, GConnectFlags(0));
      add_accelerator(entry, window.accel_group, keys);
      gtk_menu_shell_append(GTK_MENU_SHELL(items), entry);
    }
    // Separators left at the ends by dropped standard items are not shown.
    GList* children = gtk_container_get_children(GTK_CONTAINER(items));
    // The list is GTK's copy of the children, so its links survive the destroy calls. Separator,
    // separator, Open, separator becomes Open, separator here, and the second pass leaves Open.
    for (GList* at = children; at != nullptr && GTK_IS_SEPARATOR_MENU_ITEM(at->data); at = at->next) {
      gtk_widget_destroy(GTK_WIDGET(at->data));
    }
    g_list_free(children);
    // Fetched anew because the first list may still point at destroyed separators. If nothing is
    // left, the list is null and the loop does not run.
    children = gtk_container_get_children(GTK_CONTAINER(items));
    for (GList* at = g_list_last(children); at != nullptr && GTK_IS_SEPARATOR_MENU_ITEM(at->data);
         at = at->prev) {
      gtk_widget_destroy(GTK_WIDGET(at->data));
    }
    g_list_free(children);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), items);
    gtk_menu_shell_append(GTK_MENU_SHELL(window.menu_bar), top);
  }
  gtk_box_pack_start(GTK_BOX(window.box), window.menu_bar, FALSE, FALSE, 0);
  gtk_widget_show_all(window.menu_bar);
}

void GtkShell::Impl::menu_activated(const std::string& id) {
  if (menu_handler) menu_handler(id);
}

// Editing roles are looked up first and run as WebKit commands in this window's view. The others
// act on the window or the program, and a role that matches none does nothing.
void GtkShell::Impl::standard_activated(ShellWindow& window, std::string_view role) {
  GtkWindow* top = GTK_WINDOW(window.window);
  static constexpr std::array<std::pair<std::string_view, const char*>, 6> kEditing{{
      {kStandardUndo, WEBKIT_EDITING_COMMAND_UNDO},
      {kStandardRedo, WEBKIT_EDITING_COMMAND_REDO},
      {kStandardCut, WEBKIT_EDITING_COMMAND_CUT},
      {kStandardCopy, WEBKIT_EDITING_COMMAND_COPY},
      {kStandardPaste, WEBKIT_EDITING_COMMAND_PASTE},
      {kStandardSelectAll, WEBKIT_EDITING_COMMAND_SELECT_ALL},
  }};
  for (const auto& [name, command] : kEditing) {
    if (name == role) {
      webkit_web_view_execute_editing_command(window.view, command);
      return;
    }
  }
  if (role == kStandardAbout) {
    gtk_show_about_dialog(top, "program-name", options.product_name.c_str(), "version",
                          options.version.c_str(), nullptr);
  } else if (role == kStandardHide) {
    gtk_widget_hide(window.window);
  } else if (role == kStandardQuit) {
    // Goes through request_exit so that the run handlers hear of it before the loop quits.
    request_exit(0);
  } else if (role == kStandardMinimize) {
    gtk_window_iconify(top);
  } else if (role == kStandardZoom) {
    if (gtk_window_is_maximized(top)) {
      gtk_window_unmaximize(top);
    } else {
      gtk_window_maximize(top);
    }
  } else if (role == kStandardCloseWindow) {
    send_delete(window);
  }
}

// The close request a window manager sends when the user closes the window; on a display that is not X11, the
// delete event it turns into.
void GtkShell::Impl::send_delete(ShellWindow& window) {
  if (x11_request_close(GTK_WINDOW(window.window))) return;
  GdkWindow* gdk_window = gtk_widget_get_window(window.window);
  // A window that was not realized has nothing to address the event to, so the request is dropped.
  if (gdk_window == nullptr) return;
  GdkEvent* event = gdk_event_new(GDK_DELETE);
  // Freeing the event releases its window, so the event needs a reference of its own.
  event->any.window = GDK_WINDOW(g_object_ref(gdk_window));
  event->any.send_event = TRUE;
  gtk_main_do_event(event);
  gdk_event_free(event);
}

}  // namespace morvel
