// The shortcut portal's plain data: the requested shortcuts, their meaning, request paths and bound triggers.
#include "platform/linux/wayland/portal_shortcuts.h"

#include <algorithm>

namespace tarnwick::platform::wayland {

namespace {

// These ids are sent in BindShortcuts and matched against the ids in the portal's signals and
// bound lists.
constexpr std::string_view kTalk = "talk";
constexpr std::string_view kHandsFree = "hands-free";
constexpr std::string_view kCancel = "cancel";

// The command line's binding, the way out on every desktop.
constexpr std::string_view kCommandLineAdvice =
    "bind the command line to a key in your desktop's shortcut settings: tarnwick --hotkey press when the key goes "
    "down and tarnwick --hotkey release when it comes up (the README has ready snippets)";

// The string under `key` in an a{sv} dictionary, or empty when the lookup fails; the "s" format
// hands back a copy, which is freed once copied.
std::string string_entry(GVariant* dict, const char* key) {
    gchar* value = nullptr;
    if (!g_variant_lookup(dict, key, "s", &value)) return "";
    std::string text = value;
    g_free(value);
    return text;
}

}  // namespace

// Built once; its order is the order of every bound list.
const std::vector<RequestedShortcut>& requested_shortcuts() {
    // A modifier alone cannot be a portal trigger, so the hold key of the other sources cannot be asked for: these
    // combinations are free on the common desktops (Ctrl+Alt+Escape and Ctrl+Alt+Backspace are not).
    static const std::vector<RequestedShortcut> shortcuts = {
        {std::string(kTalk), "Hold to dictate", "CTRL+ALT+space"},
        {std::string(kHandsFree), "Start or finish a hands-free dictation", "CTRL+ALT+SHIFT+space"},
        {std::string(kCancel), "Cancel the dictation", "CTRL+ALT+period"},
    };
    return shortcuts;
}

// Each entry pairs the id with a vardict of its description and preferred trigger; adding the
// inner builder through its address ends it, so it needs no clearing of its own.
GVariant* shortcuts_argument() {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
    for (const RequestedShortcut& shortcut : requested_shortcuts()) {
        GVariantBuilder details;
        g_variant_builder_init(&details, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&details, "{sv}", "description", g_variant_new_string(shortcut.description.c_str()));
        g_variant_builder_add(&details, "{sv}", "preferred_trigger",
                              g_variant_new_string(shortcut.preferred_trigger.c_str()));
        g_variant_builder_add(&list, "(sa{sv})", shortcut.id.c_str(), &details);
    }
    return g_variant_builder_end(&list);
}

// Only talk maps both signals (Activated to Press, Deactivated to Release); hands-free and cancel
// act on the press, so their Deactivated, like any unknown id, gives nullopt.
std::optional<hotkey::HotkeyCommand> command_for_signal(std::string_view shortcut_id, bool activated) {
    if (shortcut_id == kTalk) return activated ? hotkey::HotkeyCommand::Press : hotkey::HotkeyCommand::Release;
    if (!activated) return std::nullopt;
    if (shortcut_id == kHandsFree) return hotkey::HotkeyCommand::Toggle;
    if (shortcut_id == kCancel) return hotkey::HotkeyCommand::Cancel;
    return std::nullopt;
}

// Drops one leading colon when there is one and turns each dot into an underscore, then appends
// the result under the portal object path.
std::string request_path(std::string_view unique_name, std::string_view token) {
    std::string sender(unique_name.substr(unique_name.starts_with(':') ? 1 : 0));
    std::replace(sender.begin(), sender.end(), '.', '_');
    return std::string(kPortalObjectPath) + "/request/" + sender + "/" + std::string(token);
}

// Starts with every requested shortcut untriggered, so a null or wrongly typed list yields exactly
// that. Each listed id sets its entry's trigger (empty when the desktop gave none) and keeps our
// description unless the desktop sent a non-empty one; unknown ids are skipped and a repeated id
// overwrites the earlier one. The id is borrowed from the list, while details is a new reference
// released each round.
std::vector<BoundShortcut> bound_shortcuts_from_list(GVariant* list) {
    std::vector<BoundShortcut> bound;
    for (const RequestedShortcut& requested : requested_shortcuts()) {
        bound.push_back({requested.id, requested.description, ""});
    }
    if (list == nullptr || !g_variant_is_of_type(list, G_VARIANT_TYPE("a(sa{sv})"))) return bound;
    GVariantIter iter;
    g_variant_iter_init(&iter, list);
    const gchar* id = nullptr;
    GVariant* details = nullptr;
    while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &details)) {
        auto entry = std::find_if(bound.begin(), bound.end(), [id](const BoundShortcut& b) { return b.id == id; });
        if (entry != bound.end()) {
            entry->trigger = string_entry(details, "trigger_description");
            if (std::string description = string_entry(details, "description"); !description.empty()) {
                entry->description = std::move(description);
            }
        }
        g_variant_unref(details);
    }
    return bound;
}

// Null results, or a missing or differently typed "shortcuts" entry, leave list null and so every
// shortcut untriggered; the looked-up value is owned here and released after parsing.
std::vector<BoundShortcut> bound_shortcuts_from_results(GVariant* results) {
    GVariant* list = nullptr;
    if (results != nullptr && g_variant_is_of_type(results, G_VARIANT_TYPE_VARDICT)) {
        list = g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
    }
    std::vector<BoundShortcut> bound = bound_shortcuts_from_list(list);
    if (list != nullptr) g_variant_unref(list);
    return bound;
}

// Only the talk trigger counts: hands-free and cancel without a key still deliver, and
// portal_advice reports them.
bool portal_delivers(const PortalState& state) {
    if (!state.portal_present || !state.session_bound) return false;
    return std::any_of(state.shortcuts.begin(), state.shortcuts.end(),
                       [](const BoundShortcut& s) { return s.id == kTalk && !s.trigger.empty(); });
}

// Checks run from the worst case down: no portal, then no usable talk key, then any shortcut
// without a trigger; for example, talk bound but cancel untriggered gives the last sentence.
std::string portal_advice(const PortalState& state) {
    if (!state.portal_present) {
        return "Your desktop's shortcut portal is not answering; Tarnwick binds its shortcuts again as soon as it is "
               "back. Meanwhile " + std::string(kCommandLineAdvice) + ".";
    }
    if (!portal_delivers(state)) {
        return "To use the hold key, approve Tarnwick's shortcuts in your desktop's settings, or " +
               std::string(kCommandLineAdvice) + ".";
    }
    const bool all_set = std::all_of(state.shortcuts.begin(), state.shortcuts.end(),
                                     [](const BoundShortcut& s) { return !s.trigger.empty(); });
    if (all_set) return "";
    return "Some of Tarnwick's shortcuts have no key yet: set them in your desktop's settings.";
}

}  // namespace tarnwick::platform::wayland
