// The Linux key source: chosen once from the session (XDG_SESSION_TYPE, WAYLAND_DISPLAY, XDG_CURRENT_DESKTOP) among
// X11 (XInput2), the keyboard devices (evdev), the desktop's shortcut portal and XWayland, and logged once by name.
#include "platform/linux/key_source_linux.h"

#include "platform/headless/headless_key_source.h"
#include "platform/linux/wayland/evdev_devices.h"
#include "platform/linux/wayland/key_source_evdev.h"
#include "platform/linux/wayland/key_source_portal.h"
#include "runtime/logging.h"

#include <atomic>

namespace tarnwick::platform {

namespace {

std::atomic<wayland::KeySourceKind> ACTIVE_KIND{wayland::KeySourceKind::None};
std::atomic<bool> CHOSEN{false};

wayland::KeySourceKind choose_for(const wayland::SessionInfo& session) {
    const bool keyboard_readable = wayland::is_wayland(session) && wayland::any_keyboard_readable();
    // The portal is asked only when it would be used: the question costs a bus round trip.
    const bool portal_offered =
        wayland::is_wayland(session) && !keyboard_readable && wayland::portal_offers_shortcuts();
    return wayland::choose_key_source(session, keyboard_readable, portal_offered);
}

// The chosen source, or, before the listener has chosen, the one it will choose.
wayland::KeySourceKind kind_for_status() {
    return CHOSEN.load() ? ACTIVE_KIND.load() : choose_for(wayland::session_from_environment());
}

}  // namespace

wayland::KeySourceKind active_key_source_kind() { return ACTIVE_KIND.load(); }

std::shared_ptr<KeySource> create_key_source() {
    const wayland::SessionInfo session = wayland::session_from_environment();
    const wayland::KeySourceKind kind = choose_for(session);
    ACTIVE_KIND.store(kind);
    CHOSEN.store(true);
    runtime::logger("tarnwick_engine::hotkey")->info("{}", wayland::key_source_line(kind, session));
    switch (kind) {
        case wayland::KeySourceKind::Evdev: return wayland::make_evdev_key_source(wayland::kInputDirectory);
        case wayland::KeySourceKind::X11:
        case wayland::KeySourceKind::XWayland: return create_x11_key_source();
        case wayland::KeySourceKind::Portal: return wayland::make_portal_key_source();
        case wayland::KeySourceKind::None: break;
    }
    return headless::make_key_source();
}

KeyInputSupport key_input_support() {
    KeyInputSupport support = x11_key_input_support();
    const wayland::KeySourceKind kind = kind_for_status();
    support.source = wayland::key_source_name(kind);
    support.advice = wayland::key_source_advice(kind, wayland::session_from_environment());
    // In a Wayland session XWayland's raw events see X11 windows only: what counts is a source that sees every key.
    if (kind == wayland::KeySourceKind::Evdev) {
        support.display = true;
        support.raw_events = true;
    } else if (kind == wayland::KeySourceKind::Portal) {
        // The portal delivers only once the desktop has bound "talk" to a key; until then the status says what to do.
        support.display = true;
        if (CHOSEN.load()) {
            const wayland::PortalState state = wayland::portal_state();
            support.raw_events = wayland::portal_delivers(state);
            support.advice = wayland::portal_advice(state);
            for (const wayland::BoundShortcut& shortcut : state.shortcuts) {
                support.shortcuts.push_back({shortcut.id, shortcut.description, shortcut.trigger});
            }
        } else {
            support.raw_events = false;
        }
    } else if (kind != wayland::KeySourceKind::X11) {
        support.raw_events = false;
    }
    return support;
}

}  // namespace tarnwick::platform
