// The last-resort paste chord: a keyboard of our own through the kernel's uinput device, when /dev/uinput is
// writable (a udev rule or group grants it). The kernel's input layer feeds it to the compositor like a real
// keyboard, so it works under any compositor, but it types into whatever has the focus. Blocking; any thread.
#pragma once

#include "runtime/error.h"

namespace tarnwick::platform::wayland {

// The name of the device, which the key source skips by its "Tarnwick" prefix so its own keys are never heard
// as the user's.
inline constexpr const char* kUinputKeyboardName = "Tarnwick virtual keyboard";

bool uinput_writable();

// Presses the chord on the one device kept for the process (created at first use).
runtime::Status uinput_paste_chord(bool with_shift);

}  // namespace tarnwick::platform::wayland
