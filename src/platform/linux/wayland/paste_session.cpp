#include "platform/linux/wayland/paste_session.h"

#include <cstdlib>
#include <sstream>

namespace tarnwick::platform::wayland {

namespace {

std::string env_or_empty(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

bool lists_gnome(const std::string& desktops) {
    std::istringstream items(desktops);
    std::string item;
    while (std::getline(items, item, ':')) {
        if (item == "GNOME" || item == "GNOME-Classic" || item == "GNOME-Flashback") return true;
    }
    return false;
}

}  // namespace

SessionFacts current_session_facts() {
    return {env_or_empty("XDG_SESSION_TYPE"), env_or_empty("WAYLAND_DISPLAY"), env_or_empty("XDG_CURRENT_DESKTOP")};
}

Desktop classify(const SessionFacts& facts) {
    const bool wayland =
        facts.session_type == "wayland" || (facts.session_type != "x11" && !facts.wayland_display.empty());
    if (!wayland) return Desktop::x11;
    return lists_gnome(facts.current_desktop) ? Desktop::gnome : Desktop::other;
}

const char* desktop_name(Desktop desktop) {
    switch (desktop) {
        case Desktop::x11: return "X11";
        case Desktop::gnome: return "GNOME Wayland";
        case Desktop::other: return "Wayland";
    }
    return "Wayland";
}

}  // namespace tarnwick::platform::wayland
