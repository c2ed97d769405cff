// Linux native shell entry points. With a reachable X display the GTK3 + WebKitGTK window and HUD panel run the main
// thread; without one the headless pieces serve. The show/hide entry points may be called from any thread: they
// queue their work on GLib's default main context, which the GTK loop runs (work queued before the loop starts runs
// once it does).
// Packages: libgtk-3-dev, libwebkit2gtk-4.1-dev.
#include "platform/headless/headless_shell.h"
#include "platform/linux/gtk_shell.h"
#include "platform/linux/permissions_linux.h"
#include "platform/native_shell.h"
#include "runtime/logging.h"

#include <atomic>

namespace tarnwick::platform {

namespace {

enum class ShellMode { Undecided, Gtk, Headless };
std::atomic<ShellMode> SHELL_MODE{ShellMode::Undecided};

// Queues fn on the GTK main loop. Headless runs have no loop, so nothing is queued there.
void on_main_loop(void (*fn)()) {
    if (SHELL_MODE.load() == ShellMode::Headless) return;
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            reinterpret_cast<void (*)()>(data)();
            return G_SOURCE_REMOVE;
        },
        reinterpret_cast<gpointer>(fn), nullptr);
}

}  // namespace

void run_native_window(const char* url, const char* title, int width, int height) {
    linux_shell::warn_if_wayland_session();
    if (!gtk::init_display()) {
        SHELL_MODE = ShellMode::Headless;
        headless::run_native_window(url, title, width, height);
        return;
    }
    SHELL_MODE = ShellMode::Gtk;
    gtk::run_gtk_shell(url, title, width, height);
}

void show_hud() {
    on_main_loop([] {
        if (auto* panel = gtk::windows().hud_panel) gtk_widget_show(panel);
    });
}

void hide_hud() {
    on_main_loop([] {
        if (auto* panel = gtk::windows().hud_panel) gtk_widget_hide(panel);
    });
}

void show_main_window() {
    on_main_loop([] { gtk::present_main_window(); });
}

void hide_main_window() {
    on_main_loop([] { gtk::hide_main_window_now(); });
}

// Defined here rather than beside their helpers: this object is always linked, so the core library's references to
// these entry points resolve whatever the link order of the two static libraries.
void check_permissions(bool* accessibility, bool* microphone) {
    linux_shell::check_permissions(accessibility, microphone);
}
void request_microphone_permission() { linux_shell::request_microphone_permission(); }
void open_accessibility_settings() { linux_shell::open_accessibility_settings(); }
void open_microphone_settings() { linux_shell::open_microphone_settings(); }
// Linux grants every program its sound server's sources; a missing device is the capture layer's "Mic Unavailable".
MicrophoneAccess microphone_access() { return MicrophoneAccess::Allowed; }
const char* microphone_allow_hint() { return "Check the input device in the sound settings"; }
std::string globe_key_action() { return {}; }  // X11 never sees a Fn key

PasteRouteStatus paste_route_status() { return linux_shell::paste_route_status(); }

const char* os_name() { return "linux"; }
const char* os_display_name() { return "Linux"; }

}  // namespace tarnwick::platform
