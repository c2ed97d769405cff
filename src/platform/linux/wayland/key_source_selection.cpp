// Choice of the key source from the session. No system calls: the caller brings the environment and the probes.
#include "platform/linux/wayland/key_source_selection.h"

#include <fmt/format.h>

#include <cstdlib>

namespace tarnwick::platform::wayland {

namespace {
std::string env_or_empty(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}
}  // namespace

SessionInfo session_from_environment() {
    SessionInfo session;
    session.type = env_or_empty("XDG_SESSION_TYPE");
    session.wayland_display = !env_or_empty("WAYLAND_DISPLAY").empty();
    session.x_display = !env_or_empty("DISPLAY").empty();
    session.desktop = env_or_empty("XDG_CURRENT_DESKTOP");
    return session;
}

bool is_wayland(const SessionInfo& session) { return session.type == "wayland" || session.wayland_display; }

KeySourceKind choose_key_source(const SessionInfo& session, bool keyboard_readable, bool portal_offered) {
    if (!is_wayland(session)) return session.x_display ? KeySourceKind::X11 : KeySourceKind::None;
    if (keyboard_readable) return KeySourceKind::Evdev;
    if (portal_offered) return KeySourceKind::Portal;
    return session.x_display ? KeySourceKind::XWayland : KeySourceKind::None;
}

std::string_view key_source_name(KeySourceKind kind) {
    switch (kind) {
        case KeySourceKind::X11: return "x11";
        case KeySourceKind::Evdev: return "evdev";
        case KeySourceKind::Portal: return "portal";
        case KeySourceKind::XWayland: return "xwayland";
        case KeySourceKind::None: break;
    }
    return "none";
}

std::string key_source_advice(KeySourceKind kind, const SessionInfo& session) {
    constexpr std::string_view kCommandLine =
        "bind the command line to a key in your desktop's shortcut settings: tarnwick --hotkey press when the key "
        "goes down and tarnwick --hotkey release when it comes up (the README has ready snippets)";
    switch (kind) {
        case KeySourceKind::X11:
        case KeySourceKind::Evdev: return "";
        case KeySourceKind::Portal:
            return fmt::format("To use the hold key, approve Tarnwick's shortcuts in your desktop's settings, or {}.",
                               kCommandLine);
        case KeySourceKind::XWayland:
        case KeySourceKind::None: break;
    }
    if (!is_wayland(session)) return fmt::format("No display: {}", kCommandLine);
    // Chosen only when no keyboard device is readable and no shortcut portal answers: both are said, so the user
    // knows why the other ways are not taken.
    return fmt::format("Keys typed into Wayland windows are not seen: no keyboard device can be read and the desktop "
                       "offers no shortcut portal. To use the hold key everywhere, add yourself "
                       "to the input group: sudo usermod -aG input $USER, then log out and back in. Or {}",
                       kCommandLine);
}

std::string key_source_line(KeySourceKind kind, const SessionInfo& session) {
    const std::string_view session_kind = is_wayland(session) ? "Wayland" : (session.x_display ? "X11" : "no display");
    return fmt::format("Key source: {} ({} session, desktop '{}')", key_source_name(kind), session_kind,
                       session.desktop.empty() ? "unknown" : session.desktop);
}

}  // namespace tarnwick::platform::wayland
