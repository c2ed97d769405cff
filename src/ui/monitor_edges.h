// Per-monitor modifier edge tracking for the shell's keyboard monitors: a flags-changed event calls the Shift,
// Control and Option press handlers once per press of that modifier, not once per event. Each monitor owns one
// tracker and uses it from the thread that delivers its events.
#pragma once

#include <cstdint>

namespace tarnwick::ui {

inline constexpr std::uint64_t kFlagShift = 0x20000;
inline constexpr std::uint64_t kFlagControl = 0x40000;
inline constexpr std::uint64_t kFlagOption = 0x80000;

struct ModifierPresses {
    bool shift = false;
    bool control = false;
    bool option = false;

    bool operator==(const ModifierPresses&) const = default;
};

class ModifierEdgeTracker {
public:
    // The presses that this flags word starts (a modifier set now that was not set in this monitor's previous
    // flags-changed event), then remembers the word's three states.
    ModifierPresses on_flags_changed(std::uint64_t flags);

private:
    bool shift_was_down_ = false;
    bool control_was_down_ = false;
    bool option_was_down_ = false;
};

}  // namespace tarnwick::ui
