// What the keyboard monitors need to know of the event tap (key_source_macos.mm). Frameworks: none.
#pragma once

namespace tarnwick::platform::macos {

// True while the event tap exists and is enabled: it then hands every key to the handlers, and a monitor that did
// too would feed each key a second time. Any thread.
bool event_tap_enabled();

}  // namespace tarnwick::platform::macos
