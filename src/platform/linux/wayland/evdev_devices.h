// Keyboard devices (evdev): the discovery half. Which nodes under /dev/input are keyboards this process may read,
// opened read-only and never grabbed (the focused application keeps receiving every key). Any thread.
#pragma once

#include "platform/linux/wayland/evdev_decoder.h"

#include <string>
#include <string_view>

namespace tarnwick::platform::wayland {

inline constexpr const char* kInputDirectory = "/dev/input";

// Devices whose name starts with this are Tarnwick's own (its virtual keyboard for paste): their keys are not the
// user's and are never read.
inline constexpr std::string_view kOwnDevicePrefix = "Tarnwick";

// "event3" and the like: the nodes that deliver input_event records.
bool is_event_node_name(std::string_view file_name);

// Opens `path` for non-blocking reading when it is a keyboard (it reports letter keys) that is not one of Tarnwick's
// own devices; -1 otherwise (also when it cannot be opened, e.g. no permission).
int open_keyboard(const std::string& path);

// The keys down on an open device now (EVIOCGKEY); nullopt when it cannot be asked.
std::optional<LinuxKeyBits> read_key_state(int fd);

// True when at least one keyboard under `directory` can be opened for reading now.
bool any_keyboard_readable(const std::string& directory = kInputDirectory);

}  // namespace tarnwick::platform::wayland
