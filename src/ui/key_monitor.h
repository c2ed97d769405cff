// The native shell's keyboard monitors, free of any toolkit: what one key event seen by a monitor means for the key
// handlers. A shell keeps one MonitorState per monitor (one for events sent to other applications, one for events
// sent to its own), touched only on its main thread.
#pragma once

#include <cstdint>

namespace tarnwick::ui {

enum class MonitorEventType { KeyDown, KeyUp, FlagsChanged, Other };

// Shift, Control and Option as of this monitor's previous flags-changed event: each press is reported once, not once
// per flags change while the key stays down.
struct MonitorState {
    bool shift_was_down = false;
    bool control_was_down = false;
    bool option_was_down = false;
};

// The handlers a monitor feeds. exported_key_handlers() are the hotkey module's exported functions.
struct KeyHandlers {
    bool (*key_down)(std::uint16_t code, std::uint64_t flags);
    bool (*key_up)(std::uint16_t code);
    void (*flags_changed)(std::uint64_t flags);
    bool (*shift_press)();
    bool (*control_press)();
    bool (*option_press)();
};
const KeyHandlers& exported_key_handlers();

// Feeds one event to the handlers. True when a handler consumed it; only a monitor of the shell's own events can act
// on that (by swallowing the event). Flags changes are never consumed.
bool deliver_monitor_event(MonitorState& state, MonitorEventType type, std::uint16_t key_code, std::uint64_t flags,
                           const KeyHandlers& handlers = exported_key_handlers());

}  // namespace tarnwick::ui
