// The platform entry points of a build without a display layer: all of them are the headless pieces.
#include "platform/headless/headless_key_source.h"
#include "platform/headless/headless_shell.h"
#include "platform/key_source.h"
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
MicrophoneAccess microphone_access() { return MicrophoneAccess::Allowed; }
const char* microphone_allow_hint() { return "Check the input device in the sound settings"; }
std::string globe_key_action() { return {}; }
PasteRouteStatus paste_route_status() { return {}; }  // no display: nothing to paste into
const char* os_name() { return "linux"; }
const char* os_display_name() { return "Linux"; }
std::shared_ptr<KeySource> create_key_source() { return headless::make_key_source(); }
KeyInputSupport key_input_support() { return {}; }

}  // namespace tarnwick::platform

// ---- paste: no clipboard and no key events without a display ----
#include "platform/paste.h"

namespace tarnwick::platform {

runtime::Result<std::unique_ptr<Clipboard>> open_clipboard() { return runtime::fail("no display"); }
std::unique_ptr<KeyEventPoster> create_key_event_poster() { return nullptr; }
PastePauses paste_pauses() { return {}; }
const char* paste_description() { return "paste (none without a display)"; }
const char* manual_paste_hint() { return "Press Ctrl+V to paste"; }

}  // namespace tarnwick::platform
