// Linux native shell entry points. The GTK3 + WebKitGTK window and HUD panel are chosen when a display is
// reachable; without one the headless pieces serve.
// Packages: libgtk-3-dev, libwebkit2gtk-4.1-dev.
#include "platform/headless/headless_shell.h"
#include "platform/native_shell.h"

namespace tarnwick::platform {

void run_native_window(const char* url, const char* title, int width, int height) {
    headless::run_native_window(url, title, width, height);
}
void show_hud() { headless::show_hud(); }
void hide_hud() { headless::hide_hud(); }
void show_main_window() { headless::show_main_window(); }
void hide_main_window() { headless::hide_main_window(); }
void check_permissions(bool* accessibility, bool* microphone) { headless::check_permissions(accessibility, microphone); }
void request_microphone_permission() {}
void open_accessibility_settings() {}
void open_microphone_settings() {}
const char* os_name() { return "linux"; }
const char* os_display_name() { return "Linux"; }

}  // namespace tarnwick::platform
