// What a Linux desktop session offers for paste, read from the environment the session gives its programs. Any thread.
#pragma once

#include <string>

namespace tarnwick::platform::wayland {

enum class Desktop {
    x11,    // an X11 session: the X11 clipboard owner and XTest keys reach every window
    gnome,  // mutter: an XWayland clipboard owner works without focus, keys only through the remote-desktop portal
    other,  // wlroots compositors (sway, Hyprland, labwc...), KWin and the rest: data-control and virtual keyboards
};

struct SessionFacts {
    std::string session_type;     // XDG_SESSION_TYPE
    std::string wayland_display;  // WAYLAND_DISPLAY
    std::string current_desktop;  // XDG_CURRENT_DESKTOP, a colon-separated list ("ubuntu:GNOME")
};

SessionFacts current_session_facts();

// A Wayland session is one whose type says so, or any but an "x11" one with a Wayland display (a compositor started
// from a text console runs in a "tty" session; a nested compositor inside an X11 session leaves the type "x11").
Desktop classify(const SessionFacts& facts);

const char* desktop_name(Desktop desktop);

}  // namespace tarnwick::platform::wayland
