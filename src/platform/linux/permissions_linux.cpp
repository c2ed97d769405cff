// Permission queries on Linux. There is no permission store: "accessibility" means the hold key's source sees keys
// typed into every window and a paste route can post the paste keys (XInput2 and XTest in an X11 session; in a
// Wayland session the keyboard devices and a Wayland key route, since XWayland's extensions reach only X11 windows);
// "microphone" means the capture layer finds a default input device. The "open settings" entry points only log what
// the user would check. Any thread. Packages: libx11-dev, libxi-dev, libxtst-dev.
#include "platform/linux/permissions_linux.h"

#include "audio/portaudio_host.h"
#include "platform/key_source.h"
#include "platform/linux/key_source_linux.h"
#include "platform/linux/paste_linux.h"
#include "runtime/logging.h"

#include <cstdlib>
#include <string_view>

namespace tarnwick::platform::linux_shell {

namespace {

// The paste half of accessibility in an X11 session: the X server takes synthetic keys (XTest).
bool x_server_takes_synthetic_keys() { return x11_key_input_support().synthetic_input; }

// The key-source half of accessibility: the hold key's source sees keys typed into every window (X11 raw events in
// an X11 session, the keyboard devices in a Wayland one).
bool key_source_sees_every_window() { return platform::key_input_support().raw_events; }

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
    const PasteRouteReport paste = paste_route_report();
    const KeyInputSupport keys = key_input_support();
    if (keys.raw_events && !paste.keys.empty()) return;
    runtime::logger("tarnwick_engine::ui")
        ->warn("Wayland session: the hold key is read from {} and the paste keys go through {}; the settings page's "
               "permissions note says what to allow",
               keys.source.empty() ? "nothing" : keys.source, paste.keys.empty() ? "nothing" : paste.keys);
}

void check_permissions(bool* accessibility, bool* microphone) {
    if (accessibility) {
        const bool paste_keys = is_wayland_session() ? !paste_route_report().keys.empty()
                                                     : x_server_takes_synthetic_keys();
        *accessibility = key_source_sees_every_window() && paste_keys;
    }
    if (microphone) *microphone = default_input_device_present();
}

PasteRouteStatus paste_route_status() {
    const PasteRouteReport report = paste_route_report();
    return {report.session, report.clipboard, report.keys, report.to_allow};
}

void request_microphone_permission() {
    runtime::logger("tarnwick_engine::ui")
        ->info("🎙️ Linux has no microphone permission to grant: check that an input device is connected, selected "
               "as the default source and not muted in the sound settings");
}

void open_accessibility_settings() {
    auto log = runtime::logger("tarnwick_engine::ui");
    if (is_wayland_session()) {
        log->info("🔒 Linux has no accessibility settings pane: in this Wayland session the hold key needs a readable "
                  "keyboard device (the input group) or a key binding of the desktop running tarnwick --hotkey, and "
                  "the paste keys need wtype, the desktop's remote-desktop portal (GNOME, KDE) or a writable "
                  "/dev/uinput; the settings page says which is missing");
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
