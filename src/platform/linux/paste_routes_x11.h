// Which paste each X11 client understands, chosen by the WM_CLASS of the focused window.
#pragma once

#include <string>

namespace tarnwick::platform::x11 {

// The key chord that makes the focused client paste.
enum class PasteChord {
    ControlV,       // the toolkit convention (GTK, Qt, browsers, most X11 programs)
    ControlShiftV,  // terminals that keep Control+V for the shell
    ShiftInsert,    // terminals whose only default paste key inserts the PRIMARY selection
};

struct PasteRoute {
    PasteChord chord = PasteChord::ControlV;
    bool set_primary = false;  // the text must also be on the PRIMARY selection, not only on CLIPBOARD
};

// The route for a window whose WM_CLASS has this instance and class name (either may be empty); case-insensitive.
PasteRoute paste_route_for_class(const std::string& instance, const std::string& class_name);

// A short name of the chord for log lines.
const char* chord_name(PasteChord chord);

}  // namespace tarnwick::platform::x11
