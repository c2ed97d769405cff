// The tray icon (Ayatana AppIndicator): the way back to a hidden main window, with "Open Tarnwick" and
// "Quit Tarnwick". Shown only when a StatusNotifier host is on the session bus; otherwise one warning line and the
// application runs on without it. Main thread only.
// Packages: libayatana-appindicator3-dev (optional at build time), libgtk-3-dev.
#include "platform/linux/gtk_shell.h"

#include "runtime/logging.h"

#include <cstdlib>
#include <filesystem>

#ifdef TARNWICK_HAVE_APPINDICATOR
#include <libayatana-appindicator/app-indicator.h>
#endif

namespace tarnwick::platform::gtk {

namespace {

// The session bus the tray's menu answers on, kept while the icon is shown.
GDBusConnection* tray_bus = nullptr;

// Whether some tray host watches for status icons. A bus is only looked for where one is already configured:
// connecting without one would make GLib start a private bus daemon bound to the X display.
bool tray_host_present() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ignored;
    const bool bus_configured = (address && *address) ||
                                (runtime_dir && std::filesystem::exists(std::filesystem::path(runtime_dir) / "bus",
                                                                        ignored));
    if (!bus_configured) return false;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return false;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000,
        nullptr, nullptr);
    gboolean has_owner = FALSE;
    if (reply) {
        g_variant_get(reply, "(b)", &has_owner);
        g_variant_unref(reply);
    }
    g_object_unref(bus);
    return has_owner == TRUE;
}

}  // namespace

void install_tray_icon(const std::string& title) {
    auto log = runtime::logger("tarnwick_engine::ui");
#ifdef TARNWICK_HAVE_APPINDICATOR
    if (!tray_host_present()) {
        log->warn("No system tray host found: no tray icon; starting {} again opens a window on this instance",
                  title);
        return;
    }
    AppIndicator* indicator =
        app_indicator_new("tarnwick", "audio-input-microphone", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_title(indicator, title.c_str());
    GtkWidget* menu = gtk_menu_new();
    GtkWidget* open_item = gtk_menu_item_new_with_label(("Open " + title).c_str());
    g_signal_connect(open_item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer) { present_main_window(); }),
                     nullptr);
    GtkWidget* quit_item = gtk_menu_item_new_with_label(("Quit " + title).c_str());
    g_signal_connect(quit_item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer) { request_quit(); }), nullptr);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), open_item);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit_item);
    gtk_widget_show_all(menu);
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    // A click on the icon itself opens the window.
    app_indicator_set_secondary_activate_target(indicator, open_item);
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    tray_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    log->info("Tray icon shown");
#else
    (void)tray_host_present;
    log->warn("Built without tray support: no tray icon; starting {} again opens a window on this instance", title);
#endif
}

void flush_tray_replies() {
    if (tray_bus != nullptr) g_dbus_connection_flush_sync(tray_bus, nullptr, nullptr);
}

}  // namespace tarnwick::platform::gtk
