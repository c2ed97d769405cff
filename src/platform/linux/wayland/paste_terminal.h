// Whether the focused window of a Wayland session is a terminal emulator, which pastes with Control+Shift+V (a
// shell would take Control+V as a literal control character). Asked of the compositor's own interface where it
// has one and answers (sway's IPC socket, Hyprland's request socket), else of the accessibility bus (the focused
// object's role); when neither answers it is "no", so Control+V is sent.
// Blocking for at most a few hundred milliseconds each; any thread.
#pragma once

#include <string>

namespace tarnwick::platform::wayland {

// A Wayland app_id or X11 class of a known terminal emulator (compared without case).
bool is_terminal_app(const std::string& app_id);

bool focused_window_is_terminal();

}  // namespace tarnwick::platform::wayland
