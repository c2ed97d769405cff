// The shortcut-portal key source for Wayland sessions where no keyboard device can be read: the desktop binds
// Tarnwick's shortcuts (after the user approves them in its dialog) and signals their presses over D-Bus. The
// presses become hold-key commands on the command layer (hotkey/virtual_keys.h), so the hold threshold, the lock,
// Escape and the early capture behave as with a keyboard. It sees no key itself and cannot swallow one.
#pragma once

#include "platform/key_source.h"
#include "platform/linux/wayland/portal_shortcuts.h"

#include <memory>

namespace tarnwick::platform::wayland {

// True when the session bus has a portal offering org.freedesktop.portal.GlobalShortcuts now (asked with a short
// timeout). False without a configured session bus: none is started just to ask.
bool portal_offers_shortcuts();

std::shared_ptr<KeySource> make_portal_key_source();

// What the running portal source knows (all false and empty before one started). Any thread.
PortalState portal_state();

}  // namespace tarnwick::platform::wayland
