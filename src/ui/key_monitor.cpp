// The native shell's keyboard monitor logic (see key_monitor.h).
#include "ui/key_monitor.h"

#include "hotkey/hotkey_state.h"
#include "hotkey/key_codes.h"

namespace tarnwick::ui {

const KeyHandlers& exported_key_handlers() {
    static const KeyHandlers handlers{&tarnwick_handle_key_down,      &tarnwick_handle_key_up,
                                      &tarnwick_handle_flags_changed, &tarnwick_handle_shift_press,
                                      &tarnwick_handle_control_press, &tarnwick_handle_option_press};
    return handlers;
}

bool deliver_monitor_event(MonitorState& state, MonitorEventType type, std::uint16_t key_code, std::uint64_t flags,
                           const KeyHandlers& handlers) {
    switch (type) {
        case MonitorEventType::FlagsChanged: {
            handlers.flags_changed(flags);
            const bool shift = (flags & hotkey::flag::Shift) != 0;
            const bool control = (flags & hotkey::flag::Control) != 0;
            const bool option = (flags & hotkey::flag::Alternate) != 0;
            // The press handlers' results do not matter here: a flags change always reaches its application.
            if (shift && !state.shift_was_down) (void)handlers.shift_press();
            if (control && !state.control_was_down) (void)handlers.control_press();
            if (option && !state.option_was_down) (void)handlers.option_press();
            state.shift_was_down = shift;
            state.control_was_down = control;
            state.option_was_down = option;
            return false;
        }
        case MonitorEventType::KeyDown:
            return handlers.key_down(key_code, flags);
        case MonitorEventType::KeyUp:
            return handlers.key_up(key_code);
        case MonitorEventType::Other:
            break;
    }
    return false;
}

}  // namespace tarnwick::ui
