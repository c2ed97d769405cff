// The Linux paste routes behind platform/paste.h: the X11 one (paste_x11.cpp) and the Wayland ones (wayland/), one
// chosen per session by paste_linux.cpp. Any thread.
#pragma once

#include "platform/paste.h"

namespace tarnwick::platform {

// The CLIPBOARD owner on the X display (an X11 session, or XWayland).
runtime::Result<std::unique_ptr<Clipboard>> open_x11_clipboard();
// XTest keys; nullptr without an X display or the XTEST extension.
std::unique_ptr<KeyEventPoster> create_x11_key_event_poster();
const char* x11_paste_description();

}  // namespace tarnwick::platform

namespace tarnwick::platform {

// How this session's paste works, for the permissions report and the page's guide.
struct PasteRouteReport {
    std::string session;    // "X11", "Wayland", "GNOME Wayland"
    std::string clipboard;  // who serves the clipboard
    std::string keys;       // what posts the paste chord; empty when nothing can (the user pastes by hand)
    std::string to_allow;   // what the route asks of the user, or with none what would give one
};

// Chooses the key route when none is chosen yet (running a probe), like the first paste would.
PasteRouteReport paste_route_report();

}  // namespace tarnwick::platform
