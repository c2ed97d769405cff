#include "platform/linux/paste_routes_x11.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>

namespace tarnwick::platform::x11 {

namespace {

struct Family {
    std::initializer_list<const char*> classes;  // WM_CLASS instance or class names, lower case
    PasteRoute route;
};

// The one table of paste routes. A window matching no family gets Control+V.
const Family kFamilies[] = {
    // xterm and its UTF-8 launcher bind no key to CLIPBOARD by default: Shift+Insert inserts PRIMARY, and Control+V
    // reaches the shell as 0x16 ("quoted insert"). The text therefore goes on both selections.
    {{"xterm", "uxterm"}, {PasteChord::ShiftInsert, true}},
    // rxvt-unicode and the older rxvt family: the same defaults as xterm (Shift+Insert pastes PRIMARY; the CLIPBOARD
    // key, Control+Meta+V, is a different chord again).
    {{"urxvt", "rxvt", "rxvt-unicode", "urxvt-256color", "eterm"}, {PasteChord::ShiftInsert, true}},
    // Terminals whose default key map pastes CLIPBOARD on Control+Shift+V, leaving Control+V to the program inside.
    // st also binds Shift+Insert, but to PRIMARY; its Control+Shift+V reads CLIPBOARD like the others.
    {{"gnome-terminal", "gnome-terminal-server", "konsole", "alacritty", "kitty", "xfce4-terminal", "terminator",
      "tilix", "wezterm", "org.wezfurlong.wezterm", "foot", "footclient", "st", "st-256color", "stterm",
      "lxterminal", "mate-terminal", "qterminal", "sakura", "terminology", "guake", "tilda", "yakuake",
      "cool-retro-term", "org.gnome.console", "kgx", "ptyxis", "org.gnome.ptyxis"},
     {PasteChord::ControlShiftV, false}},
    // Chromium-based browsers and Electron applications.
    {{"chromium", "chromium-browser", "google-chrome", "google-chrome-beta", "google-chrome-unstable",
      "brave-browser", "microsoft-edge", "microsoft-edge-beta", "vivaldi-stable", "opera", "code", "code - oss",
      "vscodium", "cursor", "slack", "discord", "signal", "element", "obsidian", "teams-for-linux", "whatsapp"},
     {PasteChord::ControlV, false, true}},
};

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

bool family_has(const Family& family, const std::string& name) {
    return !name.empty() && std::any_of(family.classes.begin(), family.classes.end(),
                                        [&](const char* known) { return name == known; });
}

}  // namespace

PasteRoute paste_route_for_class(const std::string& instance, const std::string& class_name) {
    const std::string instance_lower = lower(instance);
    const std::string class_lower = lower(class_name);
    for (const Family& family : kFamilies) {
        if (family_has(family, instance_lower) || family_has(family, class_lower)) return family.route;
    }
    return {};
}

const char* chord_name(PasteChord chord) {
    switch (chord) {
        case PasteChord::ControlV: return "Ctrl+V";
        case PasteChord::ControlShiftV: return "Ctrl+Shift+V";
        case PasteChord::ShiftInsert: return "Shift+Insert";
    }
    return "?";
}

}  // namespace tarnwick::platform::x11
