// The Linux key source: chosen once from the session (XDG_SESSION_TYPE, WAYLAND_DISPLAY, XDG_CURRENT_DESKTOP) among
// X11 (XInput2), the keyboard devices (evdev) and XWayland, and logged once by name.
#include "platform/linux/key_source_linux.h"

#include "platform/headless/headless_key_source.h"
#include "platform/linux/wayland/evdev_devices.h"
#include "platform/linux/wayland/key_source_evdev.h"
#include "runtime/logging.h"

#include <atomic>

namespace tarnwick::platform {

namespace {

std::atomic<wayland::KeySourceKind> ACTIVE_KIND{wayland::KeySourceKind::None};
std::atomic<bool> CHOSEN{false};

wayland::KeySourceKind choose_for(const wayland::SessionInfo& session) {
    const bool keyboard_readable = wayland::is_wayland(session) && wayland::any_keyboard_readable();
    return wayland::choose_key_source(session, keyboard_readable, false);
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
        case wayland::KeySourceKind::Portal:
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
    if (kind == wayland::KeySourceKind::Evdev || kind == wayland::KeySourceKind::Portal) {
        support.display = true;
        support.raw_events = true;
    } else if (kind != wayland::KeySourceKind::X11) {
        support.raw_events = false;
    }
    return support;
}

}  // namespace tarnwick::platform
