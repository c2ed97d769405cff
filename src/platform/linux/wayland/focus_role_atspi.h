// The role of the object that has the keyboard focus, asked of the accessibility bus (AT-SPI over D-Bus): the one
// desktop-neutral way to tell a terminal emulator from any other window in a Wayland session, where no client may
// look at another's windows. Terminal widgets (VTE, Konsole's, ...) report the terminal role there.
// Blocking, bounded by the time given; any thread.
#pragma once

#include <chrono>
#include <optional>

namespace tarnwick::platform::wayland {

// The AT-SPI role number of a terminal.
inline constexpr unsigned kAtspiRoleTerminal = 60;

// Whether the focused object of the active window is a terminal; nullopt when the accessibility bus is not running,
// no window is active, or it did not answer within `budget`.
std::optional<bool> atspi_focus_is_terminal(std::chrono::milliseconds budget);

}  // namespace tarnwick::platform::wayland
