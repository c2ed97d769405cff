#include "support/fake_platform.h"

#include "platform/native_shell.h"

namespace tarnwick::testing {
FakeShellCalls& fake_shell() {
    static FakeShellCalls calls;
    return calls;
}
}  // namespace tarnwick::testing

namespace tarnwick::platform {

void run_native_window(const char*, const char*, int, int) {}
void show_hud() { ++testing::fake_shell().show_hud; }
void hide_hud() { ++testing::fake_shell().hide_hud; }
void show_main_window() { ++testing::fake_shell().show_main_window; }
void hide_main_window() { ++testing::fake_shell().hide_main_window; }
void check_permissions(bool* accessibility, bool* microphone) {
    if (accessibility) *accessibility = testing::fake_shell().accessibility.load();
    if (microphone) *microphone = testing::fake_shell().microphone.load();
}
void request_microphone_permission() {}
void open_accessibility_settings() {}
void open_microphone_settings() {}
const char* os_name() { return "linux"; }
const char* os_display_name() { return "Linux"; }

}  // namespace tarnwick::platform
