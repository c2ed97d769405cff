// The native shell: the main window (a web view on the local settings page), the HUD panel (a web view on /hud),
// the exit prompt, the menu and the permission queries. One implementation per platform, chosen at build time; the
// Linux unit falls back to the headless one when no display is reachable.
#pragma once

#include <string>

namespace tarnwick::platform {

// Main thread only. Builds the application, its window and HUD panel and runs the event loop; returns when the
// application ends. Headless: logs where the page is served and waits for SIGINT or SIGTERM.
void run_native_window(const char* url, const char* title, int width, int height);

// Any thread; the work is handed to the shell's main loop. Before the window or panel exists they do nothing
// (or are done once it does, where the platform can queue them).
void show_hud();
void hide_hud();
void show_main_window();
void hide_main_window();

// Any thread, synchronous. A null pointer skips that check.
void check_permissions(bool* accessibility, bool* microphone);
void request_microphone_permission();
void open_accessibility_settings();
void open_microphone_settings();

// Whether this application may record from the microphone, asked at the start of every dictation. Where the system
// has no such permission (Linux) the answer is always Allowed: a device that cannot open is the capture layer's
// failure, not a refusal.
enum class MicrophoneAccess {
    Allowed,
    NotAsked,  // the user has not answered yet: request_microphone_permission() shows the system's question
    Blocked,   // refused by the user or restricted by a profile: only the system settings can change it
};
// Any thread, synchronous; only queries the system.
MicrophoneAccess microphone_access();
// Where the user allows the microphone (the HUD's hint when access is blocked).
const char* microphone_allow_hint();

// What pressing the Fn key alone does on this keyboard besides being the hold key ("input_source", "emoji",
// "dictation", "other", or "default" when the setting was never changed and the system's default applies); empty
// when it does nothing else or the system has no such key (Linux). Any thread.
std::string globe_key_action();

// How dictated text reaches the focused application in this session, for the permission route's "paste" entry.
struct PasteRouteStatus {
    std::string session;    // the kind of session the route was chosen for ("X11", "Wayland", "macOS"); empty: none
    std::string clipboard;  // what carries the text
    std::string keys;       // what posts the paste chord; empty when nothing can (the text waits for Ctrl+V)
    std::string to_allow;   // what the route asks of the user, or with none what would give one
};
// Any thread, synchronous; the first call may run a short probe of the session's tools.
PasteRouteStatus paste_route_status();

// "macos" or "linux": the `os` word the permission route reports.
const char* os_name();
// "macOS" or "Linux": the platform's name in labels and log lines.
const char* os_display_name();

}  // namespace tarnwick::platform
