// The paste chord through the desktop's remote-desktop portal (org.freedesktop.portal.RemoteDesktop on the session
// bus), the route GNOME and KDE offer to applications that want to press keys. Keyboard only. The desktop asks the
// user's consent when a session starts; where the portal can persist a grant (interface version 2 or later) the
// restore token it hands back is kept in Tarnwick's data folder, so the question is asked once. GNOME shows a
// sharing indicator for as long as a session exists, so each paste opens a session, presses the chord and closes it.
// Blocking (the first paste waits for the user's answer); any thread.
#pragma once

#include "runtime/error.h"

#include <filesystem>

namespace tarnwick::platform::wayland {

struct RemoteDesktopPortal {
    unsigned version = 0;  // the interface's version: 2 and later can keep a grant
};

// Whether the session bus has a portal offering a remote-controlled keyboard. Asks nothing of the user.
runtime::Result<RemoteDesktopPortal> probe_remote_desktop_portal();

// One whole chord (Control+V, or Control+Shift+V) in a session of its own, closed before returning.
runtime::Status portal_paste_chord(bool with_shift);

// Whether the user declined the desktop's request in this process: the route is not offered again until a restart,
// so a refusal is not met with the same dialog at every dictation.
bool portal_consent_refused();

// The file keeping the portal's restore token (owner-only permissions): the data folder of `home`.
std::filesystem::path portal_restore_token_path(const char* home);

}  // namespace tarnwick::platform::wayland
