// The Linux paste entry points: one route per session. In an X11 session the X11 clipboard owner and XTest keys
// reach every window. In a Wayland session XTest reaches only XWayland windows, so the text goes on the clipboard
// through a route native clients read (an XWayland owner on GNOME, whose mutter takes over an X11 owner's selection
// without focus; wl-copy elsewhere) and the chord through the first key route that works: a virtual keyboard
// (wtype, wlroots compositors), then the desktop's remote-desktop portal (GNOME, KDE), then /dev/uinput, else none
// and the user pastes by hand. The key route is chosen at the first paste and
// chosen again after one fails, so a compositor restart or a newly granted device is picked up.
#include "platform/linux/paste_linux.h"

#include "hotkey/key_codes.h"
#include "platform/linux/wayland/paste_portal.h"
#include "platform/linux/wayland/paste_session.h"
#include "platform/linux/wayland/paste_terminal.h"
#include "platform/linux/wayland/paste_tools.h"
#include "platform/linux/wayland/paste_uinput.h"
#include "runtime/logging.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>

namespace tarnwick::platform {

namespace {

using wayland::Desktop;

enum class KeyRoute { virtual_keyboard, portal, uinput, none };

const char* key_route_description(KeyRoute route) {
    switch (route) {
        case KeyRoute::virtual_keyboard: return "wtype Ctrl+V paste via the virtual-keyboard protocol";
        case KeyRoute::portal: return "remote-desktop portal Ctrl+V paste (the desktop asks the user once)";
        case KeyRoute::uinput: return "uinput Ctrl+V paste via the Tarnwick virtual keyboard";
        case KeyRoute::none: return "clipboard only: no way to post the paste keys in this Wayland session";
    }
    return "";
}

const char* key_route_name(KeyRoute route) {
    switch (route) {
        case KeyRoute::virtual_keyboard: return "wtype (virtual-keyboard protocol)";
        case KeyRoute::portal: return "the desktop's remote-desktop portal";
        case KeyRoute::uinput: return "/dev/uinput (Tarnwick virtual keyboard)";
        case KeyRoute::none: return "";
    }
    return "";
}

std::shared_ptr<spdlog::logger> log() { return runtime::logger("tarnwick_engine::injector"); }

Desktop current_desktop() { return wayland::classify(wayland::current_session_facts()); }

struct RouteChoice {
    KeyRoute route = KeyRoute::none;
    std::string why_none;  // with KeyRoute::none: what each route said
};

// Tries each key route in order; the first that can work here wins.
RouteChoice choose_key_route() {
    std::string why;
    if (wayland::find_on_path("wtype").empty()) {
        why = "wtype is not installed";
    } else if (auto probed = wayland::probe_wtype(); probed) {
        return {KeyRoute::virtual_keyboard, {}};
    } else {
        why = "wtype: " + probed.error().debug();
    }
    if (wayland::portal_consent_refused()) {
        why += "; the remote-desktop portal's request was declined";
    } else if (auto portal = wayland::probe_remote_desktop_portal(); portal) {
        return {KeyRoute::portal, {}};
    } else {
        why += "; " + portal.error().message();
    }
    if (wayland::uinput_writable()) return {KeyRoute::uinput, {}};
    why += "; /dev/uinput is not writable";
    return {KeyRoute::none, why};
}

class KeyRouteState {
public:
    static KeyRouteState& instance() {
        static KeyRouteState state;
        return state;
    }

    RouteChoice current() {
        std::lock_guard lock(mutex_);
        if (!chosen_) {
            chosen_ = choose_key_route();
            if (chosen_->route == KeyRoute::none) {
                log()->warn("No way to post the paste keys in this Wayland session ({}): dictations stay on the "
                            "clipboard for Ctrl+V",
                            chosen_->why_none);
            } else {
                log()->info("Wayland paste keys through {}", key_route_name(chosen_->route));
            }
        }
        return *chosen_;
    }

    // After a failure the next paste chooses again.
    void forget() {
        std::lock_guard lock(mutex_);
        chosen_.reset();
    }

private:
    std::mutex mutex_;
    std::optional<RouteChoice> chosen_;
};

std::atomic<const char*> g_last_description{nullptr};

// The paste chord in one piece: the injector's four events become one chord on the V press, because each route
// needs the whole chord at once (one tool run, one device). Control+Shift+V goes to terminal emulators.
class WaylandChordPoster final : public KeyEventPoster {
public:
    explicit WaylandChordPoster(RouteChoice choice) : choice_(std::move(choice)) {}

    bool post_key(std::uint16_t key_code, bool key_down, std::uint64_t /*flags*/) override {
        if (key_code == hotkey::key::Command && key_down) {
            terminal_ = choice_.route != KeyRoute::none && wayland::focused_window_is_terminal();
            if (terminal_) log()->info("The focused window is a terminal emulator: the paste chord is Ctrl+Shift+V");
            return true;
        }
        if (key_code != hotkey::key::V || !key_down) return true;
        return press_chord();
    }

private:
    bool press_chord() {
        runtime::Status pressed;
        switch (choice_.route) {
            case KeyRoute::virtual_keyboard: pressed = wayland::wtype_paste_chord(terminal_); break;
            case KeyRoute::portal: pressed = wayland::portal_paste_chord(terminal_); break;
            case KeyRoute::uinput: pressed = wayland::uinput_paste_chord(terminal_); break;
            case KeyRoute::none:
                log()->warn("Paste keys not posted ({}): the text is on the clipboard, paste it with Ctrl+V",
                            choice_.why_none);
                KeyRouteState::instance().forget();  // a route may appear (a tool installed, a device granted)
                return false;
        }
        if (!pressed) {
            log()->warn("Paste keys through {} failed: {}; the text is on the clipboard", key_route_name(choice_.route),
                        pressed.error().debug());
            KeyRouteState::instance().forget();
            return false;
        }
        return true;
    }

    RouteChoice choice_;
    bool terminal_ = false;
};

// wl-copy serves native clients on data-control compositors. Without it the XWayland owner is the one left, which
// such compositors may let set the clipboard only while it has the focus.
runtime::Result<std::unique_ptr<Clipboard>> open_wayland_clipboard() {
    if (!wayland::find_on_path("wl-copy").empty()) return wayland::make_wl_copy_clipboard();
    static std::once_flag warned;
    std::call_once(warned, [] {
        log()->warn("wl-copy (package wl-clipboard) is not installed: the clipboard is set through XWayland, which "
                    "native Wayland applications may not see");
    });
    return open_x11_clipboard();
}

// What the user may do or is asked for the key route in use: the one question the portal puts, or with no route
// what would give one.
std::string what_to_allow(Desktop desktop, KeyRoute route) {
    const char* by_hand = "; until then paste with Ctrl+V";
    if (route == KeyRoute::portal) {
        return "your desktop asks once whether Tarnwick may control the keyboard (a remote-desktop request): allow "
               "it, and Tarnwick keeps the grant; GNOME shows its sharing indicator only while a paste is made";
    }
    if (route != KeyRoute::none) return {};
    if (wayland::portal_consent_refused()) {
        return std::string("you declined Tarnwick's remote-desktop request, so it cannot press the paste keys: "
                           "restart Tarnwick and allow it when your desktop asks, or allow write access to "
                           "/dev/uinput") + by_hand;
    }
    if (desktop == Desktop::gnome) {
        return std::string("GNOME lets applications press keys through its remote-desktop portal: install "
                           "xdg-desktop-portal-gnome, or allow write access to /dev/uinput (a udev rule giving your "
                           "user the uinput device)") + by_hand;
    }
    return std::string("install wtype (a compositor with the virtual-keyboard protocol, such as sway, Hyprland or "
                       "labwc, lets it type); on KDE install xdg-desktop-portal-kde for its remote-desktop portal; "
                       "or allow write access to /dev/uinput") + by_hand;
}

}  // namespace

runtime::Result<std::unique_ptr<Clipboard>> open_clipboard() {
    switch (current_desktop()) {
        case Desktop::x11: return open_x11_clipboard();
        case Desktop::gnome:
            // mutter offers no data-control; it hands an X11 owner's selection to native clients itself.
            if (auto owner = open_x11_clipboard()) return owner;
            return open_wayland_clipboard();
        case Desktop::other: return open_wayland_clipboard();
    }
    return open_x11_clipboard();
}

std::unique_ptr<KeyEventPoster> create_key_event_poster() {
    if (current_desktop() == Desktop::x11) {
        g_last_description = x11_paste_description();
        return create_x11_key_event_poster();
    }
    RouteChoice choice = KeyRouteState::instance().current();
    g_last_description = key_route_description(choice.route);
    return std::make_unique<WaylandChordPoster>(std::move(choice));
}

// The waits of a paste, per session. Under X11 none: the clipboard is ours (a round trip to the server confirms it)
// before the first key goes out, the keys reach the focused client in order on one connection, and the HUD is a
// window that never takes the focus. 50 pastes each into xterm, kitty, a GTK entry, a Qt line edit, Chromium and
// Firefox, and into four of them under a Russian layout, arrived whole without any wait, and so did the first paste
// into each of 13 Chromium windows just opened. A Wayland session keeps the waits first chosen, the HUD's included,
// until they are measured there: the compositor hands the new clipboard owner's offer to the focused client on its
// own time (on GNOME mutter takes it over from the X11 owner), and the HUD is an XWayland window whose focus is the
// compositor's choice.
PastePauses paste_pauses() {
    using std::chrono::milliseconds;
    if (current_desktop() == Desktop::x11) return {};
    return {milliseconds(75), {milliseconds(25), milliseconds(35), milliseconds(25)}, milliseconds(150),
            milliseconds(120)};
}

const char* paste_description() {
    const char* last = g_last_description.load();
    return last != nullptr ? last : x11_paste_description();
}

PasteRouteReport paste_route_report() {
    const Desktop desktop = current_desktop();
    PasteRouteReport report;
    if (desktop == Desktop::x11) {
        const char* display = std::getenv("DISPLAY");
        if (display == nullptr || *display == '\0') return report;  // no display: nothing to paste into
        report.session = wayland::desktop_name(desktop);
        report.clipboard = "X11 clipboard owner";
        report.keys = "XTest";
        return report;
    }
    report.session = wayland::desktop_name(desktop);
    const bool wl_copy = desktop == Desktop::other && !wayland::find_on_path("wl-copy").empty();
    report.clipboard = wl_copy ? "wl-copy (data-control)" : "XWayland clipboard owner";
    const RouteChoice choice = KeyRouteState::instance().current();
    report.keys = key_route_name(choice.route);
    report.to_allow = what_to_allow(desktop, choice.route);
    return report;
}

}  // namespace tarnwick::platform
