// The modifier flag word as Linux key sources build it from the keys that are down (the X server's keymap, a
// keyboard device's key state): each key of the canonical vocabulary contributes its flags. Right Ctrl also raises
// SecondaryFn, since it stands in for the Fn key that Linux keyboards do not report.
#pragma once

#include "hotkey/key_codes.h"

namespace tarnwick::platform::linux_keys {

// The flags a key contributes while it is down; keys that are no modifier contribute none.
constexpr hotkey::KeyFlags modifier_flags_of(hotkey::KeyCode code) {
    namespace key = hotkey::key;
    namespace flag = hotkey::flag;
    switch (code) {
        case key::Shift:
        case key::RightShift: return flag::Shift;
        case key::Control: return flag::Control;
        case key::RightControl: return flag::Control | flag::SecondaryFn;
        case key::Option: return flag::Alternate;
        case key::RightOption: return flag::Alternate | flag::DeviceRightOption;
        case key::Command: return flag::Command;
        case key::RightCommand: return flag::Command | flag::DeviceRightCommand;
        default: return 0;
    }
}

// The keypad's keys, whose events carry the NumericPad flag.
constexpr bool is_keypad_code(hotkey::KeyCode code) {
    return code == 65 || code == 67 || code == 69 || code == 75 || code == 76 || code == 78 ||
           (code >= 81 && code <= 89) || code == 91 || code == 92;
}

}  // namespace tarnwick::platform::linux_keys
