// The Linux key sources behind create_key_source(): the X11 one (key_source_x11.cpp) and the selector that picks
// one for the session (key_source_linux.cpp). Any thread.
#pragma once

#include "platform/key_source.h"
#include "platform/linux/wayland/key_source_selection.h"

#include <memory>

namespace tarnwick::platform {

// XInput2 raw events on the X server of DISPLAY; the headless source when no X server answers.
std::shared_ptr<KeySource> create_x11_key_source();
KeyInputSupport x11_key_input_support();

// The source create_key_source() chose; None until it has run.
wayland::KeySourceKind active_key_source_kind();

}  // namespace tarnwick::platform
