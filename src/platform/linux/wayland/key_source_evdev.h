// The keyboard-device key source for Wayland sessions, where no client may watch the keyboard: it reads every
// keyboard under /dev/input the user may open (the input group, or a udev uaccess rule), picks up keyboards plugged in
// later, and cannot swallow keys (they still reach the focused window).
#pragma once

#include "platform/key_source.h"

#include <memory>
#include <string>

namespace tarnwick::platform::wayland {

std::shared_ptr<KeySource> make_evdev_key_source(const std::string& directory);

}  // namespace tarnwick::platform::wayland
