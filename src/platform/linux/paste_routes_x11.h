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
    // The client finds a shortcut's letter from the key's place on the keyboard when the active layout types no
    // Latin letter there (Chromium and the applications built on it), and keeps its own copy of the keymap, so a
    // keycode lent the letter for a moment means nothing to it: the paste presses the key at the V position.
    bool letter_by_position = false;
};

// The route for a window whose WM_CLASS has this instance and class name (either may be empty); case-insensitive.
PasteRoute paste_route_for_class(const std::string& instance, const std::string& class_name);

// A short name of the chord for log lines.
const char* chord_name(PasteChord chord);

}  // namespace tarnwick::platform::x11
