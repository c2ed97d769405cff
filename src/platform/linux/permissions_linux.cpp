// Permission queries on Linux. There is no permission store: "accessibility" means an X11 session whose server
// offers XInput2 (keys can be watched) and XTest (paste can be posted); "microphone" means the capture layer finds a
// default input device. The "open settings" entry points only log what the user would check. Any thread.
// Packages: libx11-dev, libxi-dev, libxtst-dev.
//
// In a Wayland session XWayland offers both extensions too, but they reach only the X11 windows: global hotkeys and
// paste do nothing in most applications there, so such a session never counts as ready.
#include "platform/linux/permissions_linux.h"

#include "audio/portaudio_host.h"
#include "runtime/logging.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

#include <cstdlib>
#include <string_view>

namespace tarnwick::platform::linux_shell {

namespace {

constexpr const char* kXorgSessionHint =
    "log out, choose the Xorg session at the login screen (the session menu next to the password field) and log in "
    "again";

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

bool is_wayland_session() {
    const char* type = std::getenv("XDG_SESSION_TYPE");
    const char* display = std::getenv("WAYLAND_DISPLAY");
    return (type != nullptr && std::string_view(type) == "wayland") || (display != nullptr && *display != '\0');
}

void warn_if_wayland_session() {
    if (!is_wayland_session()) return;
    runtime::logger("tarnwick_engine::ui")
        ->warn("Wayland session: global hotkeys and paste need an X11 session and reach only X11 windows here; to "
               "use them, {}",
               kXorgSessionHint);
}

void check_permissions(bool* accessibility, bool* microphone) {
    if (accessibility) *accessibility = !is_wayland_session() && x_server_offers_input_extensions();
    if (microphone) *microphone = default_input_device_present();
}

void request_microphone_permission() {
    runtime::logger("tarnwick_engine::ui")
        ->info("🎙️ Linux has no microphone permission to grant: check that an input device is connected, selected "
               "as the default source and not muted in the sound settings");
}

void open_accessibility_settings() {
    auto log = runtime::logger("tarnwick_engine::ui");
    if (is_wayland_session()) {
        log->info("🔒 Linux has no accessibility settings pane: hotkeys and paste need an X11 session, and this is a "
                  "Wayland session; {}",
                  kXorgSessionHint);
        return;
    }
    log->info("🔒 Linux has no accessibility settings pane: hotkeys and paste need an X11 session whose server "
              "offers the XInput2 and XTest extensions");
}

void open_microphone_settings() {
    runtime::logger("tarnwick_engine::ui")
        ->info("🎙️ Linux has no microphone privacy pane: choose the input device and its level in the sound "
               "settings");
}

}  // namespace tarnwick::platform::linux_shell
