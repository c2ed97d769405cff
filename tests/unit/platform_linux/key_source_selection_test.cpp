// Which key source each kind of session gets, and the one line that names it.
#include "platform/linux/wayland/key_source_selection.h"

#include <gtest/gtest.h>

namespace tarnwick::platform::wayland {
namespace {

// The order the table pins down: an X11 session, or only DISPLAY, gets X11 even when the keyboard
// is readable. On Wayland, a readable keyboard wins, then the portal, then XWayland when the third
// session field is set, and otherwise None.
TEST(KeySourceSelection, EachSessionGetsTheSourceThatSeesItsKeys) {
    struct Case {
        const char* name;
        SessionInfo session;
        bool keyboard_readable;
        bool portal_offered;
        KeySourceKind expected;
    };
    const Case cases[] = {
        {"X11 session", {"x11", false, true, "XFCE"}, true, true, KeySourceKind::X11},
        {"no session type, only DISPLAY", {"", false, true, ""}, false, false, KeySourceKind::X11},
        {"no display at all", {"tty", false, false, ""}, true, true, KeySourceKind::None},
        {"Wayland with a readable keyboard", {"wayland", true, true, "GNOME"}, true, true, KeySourceKind::Evdev},
        {"WAYLAND_DISPLAY without a session type", {"", true, false, "sway"}, true, false, KeySourceKind::Evdev},
        {"Wayland, no keyboard, a portal", {"wayland", true, true, "KDE"}, false, true, KeySourceKind::Portal},
        {"Wayland, neither, XWayland", {"wayland", true, true, "GNOME"}, false, false, KeySourceKind::XWayland},
        {"Wayland, neither, no XWayland", {"wayland", true, false, "sway"}, false, false, KeySourceKind::None},
    };
    // Each case is independent, since choose_key_source gets all its inputs as arguments.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(choose_key_source(c.session, c.keyboard_readable, c.portal_offered), c.expected);
    }
}

// An empty desktop name is shown as 'unknown' instead of an empty pair of quotes.
TEST(KeySourceSelection, TheStartLineNamesSourceSessionAndDesktop) {
    EXPECT_EQ(key_source_line(KeySourceKind::Evdev, {"wayland", true, false, "sway"}),
              "Key source: evdev (Wayland session, desktop 'sway')");
    EXPECT_EQ(key_source_line(KeySourceKind::X11, {"x11", false, true, ""}),
              "Key source: x11 (X11 session, desktop 'unknown')");
    EXPECT_EQ(key_source_name(KeySourceKind::XWayland), "xwayland");
}

}  // namespace
}  // namespace tarnwick::platform::wayland
