// Which key source serves the session: X11 in an X11 session; in a Wayland session the keyboard devices when one can
// be read, else the desktop's shortcut portal when it offers one, else XWayland's X11 view (it sees keys typed into
// X11 windows only). Pure functions of what the caller found, so every session kind can be tried in tests.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::platform::wayland {

enum class KeySourceKind { X11, Evdev, Portal, XWayland, None };

struct SessionInfo {
    std::string type;             // XDG_SESSION_TYPE ("x11", "wayland", "tty", or empty)
    bool wayland_display = false; // WAYLAND_DISPLAY is set and not empty
    bool x_display = false;       // DISPLAY is set and not empty
    std::string desktop;          // XDG_CURRENT_DESKTOP, e.g. "GNOME", "KDE", "sway"
};

SessionInfo session_from_environment();

// A Wayland session: XDG_SESSION_TYPE says so, or a Wayland display is set.
bool is_wayland(const SessionInfo& session);

KeySourceKind choose_key_source(const SessionInfo& session, bool keyboard_readable, bool portal_offered);

// The name logged and reported by the permission route: "x11", "evdev", "portal", "xwayland", "none".
std::string_view key_source_name(KeySourceKind kind);

// What the user can do when the source cannot see keys typed into every window; empty when nothing needs doing.
std::string key_source_advice(KeySourceKind kind, const SessionInfo& session);

// The INFO line logged once at start: the source's name and the session it was chosen for, never a key.
std::string key_source_line(KeySourceKind kind, const SessionInfo& session);

}  // namespace tarnwick::platform::wayland
