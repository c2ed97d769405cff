// Permission queries on Linux. There is no permission store: "accessibility" means the X server is reachable and
// offers XInput2 (keys can be watched) and XTest (paste can be posted); "microphone" means the capture layer finds a
// default input device. The "open settings" entry points only log what the user would check. Any thread.
// Packages: libx11-dev, libxi-dev, libxtst-dev.
#include "platform/linux/permissions_linux.h"

#include "audio/portaudio_host.h"
#include "runtime/logging.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

namespace tarnwick::platform::linux_shell {

namespace {

bool x_server_offers_input_extensions() {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return false;
    int opcode = 0, event_base = 0, error_base = 0;
    bool ok = XQueryExtension(display, "XInputExtension", &opcode, &event_base, &error_base) == True;
    if (ok) {
        int major = 2, minor = 0;
        ok = XIQueryVersion(display, &major, &minor) == Success && major >= 2;
    }
    if (ok) {
        int test_event_base = 0, test_error_base = 0, test_major = 0, test_minor = 0;
        ok = XTestQueryExtension(display, &test_event_base, &test_error_base, &test_major, &test_minor) == True;
    }
    XCloseDisplay(display);
    return ok;
}

// Asked through the capture layer's one PortAudio instance: its lock keeps the query from racing a stream being
// opened on another thread, and the page's 1.5 s permission poll does not bring the sound system up and down (with
// its console noise) every time.
bool default_input_device_present() { return audio::portaudio_host()->default_input_device().has_value(); }

}  // namespace

void check_permissions(bool* accessibility, bool* microphone) {
    if (accessibility) *accessibility = x_server_offers_input_extensions();
    if (microphone) *microphone = default_input_device_present();
}

void request_microphone_permission() {
    runtime::logger("tarnwick_engine::ui")
        ->info("🎙️ Linux has no microphone permission to grant: check that an input device is connected, selected "
               "as the default source and not muted in the sound settings");
}

void open_accessibility_settings() {
    runtime::logger("tarnwick_engine::ui")
        ->info("🔒 Linux has no accessibility settings pane: hotkeys and paste need an X11 session whose server "
               "offers the XInput2 and XTest extensions");
}

void open_microphone_settings() {
    runtime::logger("tarnwick_engine::ui")
        ->info("🎙️ Linux has no microphone privacy pane: choose the input device and its level in the sound "
               "settings");
}

}  // namespace tarnwick::platform::linux_shell
