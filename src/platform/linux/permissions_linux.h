// Permission queries and settings hints of the Linux shell (see permissions_linux.cpp). Any thread.
#pragma once

#include "platform/native_shell.h"

namespace tarnwick::platform::linux_shell {

// XDG_SESSION_TYPE is "wayland" or WAYLAND_DISPLAY is set (non-empty).
bool is_wayland_session();
// Start-up: one WARN line in a Wayland session, saying that hotkeys and paste need an X11 session and how to get one.
void warn_if_wayland_session();

void check_permissions(bool* accessibility, bool* microphone);
// The paste route of this session and, when it has no way to post keys, what to allow.
PasteRouteStatus paste_route_status();
void request_microphone_permission();
void open_accessibility_settings();
void open_microphone_settings();

}  // namespace tarnwick::platform::linux_shell
