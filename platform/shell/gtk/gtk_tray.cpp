// The tray over the application-indicator protocol and the launcher badge on the session bus.
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>

#include <filesystem>

#include "gtk_internal.h"

namespace morvel {

namespace {

constexpr const char* kLauncherInterface = "com.canonical.Unity.LauncherEntry";
constexpr const char* kLauncherPath = "/com/canonical/unity/launcherentry/morvel";

struct TrayItemAction {
  GtkShell::Impl* impl;
  std::string id;
};

// The compiled-in icon, written once into the user's runtime folder where the indicator host loads it from.
// Answers the file, or nullopt when the icon cannot be written (the indicator then shows a generic one).
std::optional<std::string> write_icon(const TrayIcon& tray) {
  if (tray.icon.width == 0 || tray.icon.height == 0 ||
      tray.icon.pixels.size() != std::size_t{tray.icon.width} * tray.icon.height * 4) {
    return std::nullopt;
  }
  std::filesystem::path folder = std::filesystem::path(g_get_user_runtime_dir()) / "morvel";
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
    return std::nullopt;
  }
  std::filesystem::path file = folder / (tray.id + ".png");
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
      tray.icon.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(tray.icon.width),
      static_cast<int>(tray.icon.height), static_cast<int>(tray.icon.width * 4), nullptr, nullptr);
  GError* error = nullptr;
  std::string temporary = file.string() + ".tmp";
  bool written = gdk_pixbuf_save(pixbuf, temporary.c_str(), "png", &error, nullptr) != FALSE;
  g_object_unref(pixbuf);
  if (error != nullptr) g_error_free(error);
  if (!written || std::rename(temporary.c_str(), file.c_str()) != 0) return std::nullopt;
  return file.string();
}

void on_tray_item(GtkMenuItem*, gpointer data) {
  auto* action = static_cast<TrayItemAction*>(data);
  if (action->impl->tray_menu_handler) action->impl->tray_menu_handler(action->id);
}

}  // namespace

struct TrayState {
  TrayIcon model;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  ~TrayState() {
    if (indicator != nullptr) g_object_unref(indicator);
  }
  void show_label() const {
    // Hosts show the label beside the icon (the count) and the title as the tooltip.
    app_indicator_set_label(indicator, model.title ? model.title->c_str() : "", "");
    app_indicator_set_title(indicator, model.tooltip.c_str());
  }
};

void TrayDeleter::operator()(TrayState* tray) const { delete tray; }

Result<void> GtkShell::Impl::apply_tray(TrayIcon icon) {
  if (!tray || tray->model.id != icon.id) {
    std::unique_ptr<TrayState, TrayDeleter> state(new TrayState);
    // The icon by its absolute path: hosts load it from there, and the indicator's own fallback (no host on
    // the bus) never walks an icon-theme path, which it reads past the end of.
    std::optional<std::string> file = write_icon(icon);
    state->indicator = app_indicator_new(icon.id.c_str(), file ? file->c_str() : "mail-unread",
                                         APP_INDICATOR_CATEGORY_COMMUNICATIONS);
    app_indicator_set_status(state->indicator, APP_INDICATOR_STATUS_ACTIVE);
    tray = std::move(state);
  }
  tray->model = std::move(icon);
  GtkWidget* menu_widget = gtk_menu_new();
  GtkWidget* first = nullptr;
  for (const MenuItem& item : tray->model.menu) {
    if (item.separator) {
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_widget), gtk_separator_menu_item_new());
      continue;
    }
    if (!item.id) continue;
    GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
    gtk_widget_set_sensitive(entry, item.enabled);
    g_signal_connect_data(
        entry, "activate", G_CALLBACK(on_tray_item), new TrayItemAction{this, *item.id},
        [](gpointer data, GClosure*) { delete static_cast<TrayItemAction*>(data); }, GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_widget), entry);
    if (first == nullptr) first = entry;
  }
  gtk_widget_show_all(menu_widget);
  app_indicator_set_menu(tray->indicator, GTK_MENU(menu_widget));
  // An indicator opens its menu on a left click; the middle click (secondary activation) does what the
  // first item does, which opens the window.
  if (first != nullptr) app_indicator_set_secondary_activate_target(tray->indicator, first);
  if (tray->menu != nullptr) gtk_widget_destroy(tray->menu);
  tray->menu = menu_widget;
  tray->show_label();
  return {};
}

Result<void> GtkShell::Impl::tray_title(std::string_view id, std::optional<std::string> title) {
  if (!tray || tray->model.id != id) return err_text(kNoTrayIcon);
  tray->model.title = std::move(title);
  tray->show_label();
  return {};
}

Result<void> GtkShell::Impl::tray_tooltip(std::string_view id, std::string tooltip) {
  if (!tray || tray->model.id != id) return err_text(kNoTrayIcon);
  tray->model.tooltip = std::move(tooltip);
  tray->show_label();
  return {};
}

std::optional<TrayIcon> GtkShell::Impl::tray_model() const {
  if (!tray) return std::nullopt;
  return tray->model;
}

void GtkShell::Impl::send_launcher_entry(std::optional<std::int64_t> count) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // Without a session bus there is no dock to show a count.
  if (bus == nullptr) return;
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "count", g_variant_new_int64(count.value_or(0)));
  g_variant_builder_add(&properties, "{sv}", "count-visible", g_variant_new_boolean(count.has_value()));
  std::string app_uri = "application://" + options.desktop_entry;
  g_dbus_connection_emit_signal(bus, nullptr, kLauncherPath, kLauncherInterface, "Update",
                                g_variant_new("(sa{sv})", app_uri.c_str(), &properties), nullptr);
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
}

}  // namespace morvel
