// Permission queries on Linux. There is no permission store: "accessibility" means the X server is reachable and
// offers XInput2 (keys can be watched) and XTest (paste can be posted); "microphone" means PortAudio finds a default
// input device. The "open settings" entry points only log what the user would check. Any thread.
// Packages: libx11-dev, libxi-dev, libxtst-dev, portaudio19-dev.
#include "platform/linux/permissions_linux.h"

#include "runtime/logging.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <portaudio.h>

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

// Initialise and terminate are counted by PortAudio, so a capture stream that is open meanwhile is not disturbed.
// Called from the server's thread, the same thread that opens capture streams.
bool default_input_device_present() {
    if (Pa_Initialize() != paNoError) return false;
    const bool present = Pa_GetDefaultInputDevice() != paNoDevice;
    Pa_Terminate();
    return present;
}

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
