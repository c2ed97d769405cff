// The desktop's shortcut portal (org.freedesktop.portal.GlobalShortcuts): the plain-data half. Which shortcuts
// Tarnwick asks the desktop for, which hold-key command each of its signals stands for, where the portal answers a
// request, what the desktop said it bound, and what the status tells the user. No D-Bus traffic here (that is
// key_source_portal.cpp), so each rule can be tried on its own.
#pragma once

#include "hotkey/virtual_keys.h"

#include <glib.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::platform::wayland {

inline constexpr const char* kPortalBusName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPortalObjectPath = "/org/freedesktop/portal/desktop";
inline constexpr const char* kShortcutsInterface = "org.freedesktop.portal.GlobalShortcuts";
inline constexpr const char* kRegistryInterface = "org.freedesktop.host.portal.Registry";
inline constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
// The basename of the desktop entry the package installs: the portal finds the application's name and icon by it.
inline constexpr const char* kPortalAppId = "app.tarnwick.Tarnwick";

// One shortcut Tarnwick asks for. The preferred trigger follows the XDG shortcut notation (modifiers joined to an
// xkbcommon key name by '+'); the desktop's dialog may accept it or let the user pick another.
struct RequestedShortcut {
    std::string id;
    std::string description;
    std::string preferred_trigger;
};

// "talk" (held to speak), "hands-free" (press to start a locked recording, press again to finish) and "cancel".
const std::vector<RequestedShortcut>& requested_shortcuts();

// The shortcuts argument of BindShortcuts, a(sa{sv}), floating.
GVariant* shortcuts_argument();

// The command a shortcut's Activated (`activated` true) or Deactivated signal stands for; nullopt for signals that
// mean nothing here (an unknown id, the release of a shortcut that acts on its press).
std::optional<hotkey::HotkeyCommand> command_for_signal(std::string_view shortcut_id, bool activated);

// The object path of the Request the portal creates for a call made with `token` by the connection with this unique
// name (":1.42" -> .../request/1_42/<token>). Known before the call, so the Response can be awaited before it can be
// sent.
std::string request_path(std::string_view unique_name, std::string_view token);

// A shortcut as the desktop bound it: its id and the trigger the desktop shows for it (empty while none is set).
struct BoundShortcut {
    std::string id;
    std::string description;
    std::string trigger;
};

// The shortcuts of a Response's results or ListShortcuts reply ("shortcuts", a(sa{sv})) in the order of
// requested_shortcuts(), one entry per requested shortcut; shortcuts the desktop did not mention have no trigger,
// ids Tarnwick never asked for are left out.
std::vector<BoundShortcut> bound_shortcuts_from_results(GVariant* results);
// The same for the list itself (a(sa{sv}), as ShortcutsChanged carries it).
std::vector<BoundShortcut> bound_shortcuts_from_list(GVariant* list);

// What the status says about the portal source.
struct PortalState {
    bool portal_present = false;  // the portal's bus name has an owner
    bool session_bound = false;   // a session exists and BindShortcuts succeeded
    std::vector<BoundShortcut> shortcuts;
};

// True when the hold key can reach Tarnwick: a bound session and a trigger for "talk".
bool portal_delivers(const PortalState& state);

// What the user should do, or empty when nothing is needed (every shortcut has a trigger).
std::string portal_advice(const PortalState& state);

}  // namespace tarnwick::platform::wayland
