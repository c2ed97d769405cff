// Modifier edge tracking of the shell's keyboard monitors (see monitor_edges.h).
#include "ui/monitor_edges.h"

namespace tarnwick::ui {

ModifierPresses ModifierEdgeTracker::on_flags_changed(std::uint64_t flags) {
    const bool shift = (flags & kFlagShift) != 0;
    const bool control = (flags & kFlagControl) != 0;
    const bool option = (flags & kFlagOption) != 0;
    const ModifierPresses presses{shift && !shift_was_down_, control && !control_was_down_,
                                  option && !option_was_down_};
    shift_was_down_ = shift;
    control_was_down_ = control;
    option_was_down_ = option;
    return presses;
}

}  // namespace tarnwick::ui
