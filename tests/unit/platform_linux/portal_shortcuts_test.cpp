// The shortcut portal's plain rules: what each signal means, where a request is answered, what the desktop's replies
// say was bound, and what the status tells the user.
#include "platform/linux/wayland/portal_shortcuts.h"

#include <gtest/gtest.h>

#include <set>

namespace tarnwick::platform::wayland {
namespace {

using hotkey::HotkeyCommand;

// A GVariant written in GLib's text notation, so a case reads like the reply it stands for.
struct ParsedVariant {
    // Parses the text against the given type. On failure, value stays null and the GLib message
    // goes into the test failure; the error is freed either way.
    explicit ParsedVariant(const char* type, const char* text) {
        GError* error = nullptr;
        value = g_variant_parse(G_VARIANT_TYPE(type), text, nullptr, nullptr, &error);
        EXPECT_NE(value, nullptr) << (error ? error->message : "") << " in " << text;
        if (error) g_error_free(error);
    }
    // Unrefs only when parsing succeeded, so a failed case does not pass null to g_variant_unref.
    ~ParsedVariant() {
        if (value) g_variant_unref(value);
    }
    GVariant* value = nullptr;
};

// The ids must match exactly, so "Talk" and "" give nothing. Only talk means something on
// deactivation (Release); hands-free and cancel act on activation alone.
TEST(PortalShortcuts, EachSignalStandsForItsCommand) {
    struct Case {
        const char* id;
        bool activated;
        std::optional<HotkeyCommand> expected;
    };
    const Case cases[] = {
        {"talk", true, HotkeyCommand::Press},      {"talk", false, HotkeyCommand::Release},
        {"hands-free", true, HotkeyCommand::Toggle}, {"hands-free", false, std::nullopt},
        {"cancel", true, HotkeyCommand::Cancel},   {"cancel", false, std::nullopt},
        {"Talk", true, std::nullopt},              {"", true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.id) + (c.activated ? " activated" : " deactivated"));
        EXPECT_EQ(command_for_signal(c.id, c.activated), c.expected);
    }
}

// The leading ':' of the unique name is dropped, each '.' becomes '_', and the token is appended:
// ":1.42" with "tarnwick3" becomes ".../request/1_42/tarnwick3".
TEST(PortalShortcuts, RequestPathFollowsTheSendersUniqueName) {
    EXPECT_EQ(request_path(":1.42", "tarnwick3"), "/org/freedesktop/portal/desktop/request/1_42/tarnwick3");
    EXPECT_EQ(request_path(":1.1024.7", "t"), "/org/freedesktop/portal/desktop/request/1_1024_7/t");
}

TEST(PortalShortcuts, TheBindArgumentAsksForEveryShortcutWithAComboTrigger) {
    // ref_sink takes ownership even if the returned value is floating, so the single unref at the
    // end frees it.
    GVariant* argument = g_variant_ref_sink(shortcuts_argument());
    ASSERT_TRUE(g_variant_is_of_type(argument, G_VARIANT_TYPE("a(sa{sv})")));
    std::set<std::string> ids;
    GVariantIter iter;
    g_variant_iter_init(&iter, argument);
    const gchar* id = nullptr;
    GVariant* details = nullptr;
    // "&s" borrows the id string from the array, while "@a{sv}" hands back a new reference to the
    // details, which is why each one is unreffed inside the loop.
    while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &details)) {
        ids.insert(id);
        const gchar* description = nullptr;
        const gchar* trigger = nullptr;
        EXPECT_TRUE(g_variant_lookup(details, "description", "&s", &description)) << id;
        ASSERT_TRUE(g_variant_lookup(details, "preferred_trigger", "&s", &trigger)) << id;
        // A modifier alone cannot be bound: every trigger ends in a key that is not one.
        const std::string text = trigger;
        // The key is the text after the last '+', so "A+B" gives "B"; with no '+', rfind's npos
        // plus one wraps to 0 and the whole text is taken, which is why the next line also demands
        // a '+'.
        const std::string key = text.substr(text.rfind('+') + 1);
        EXPECT_NE(text.find('+'), std::string::npos) << text;
        // The empty entry catches a trigger that ends in '+'.
        for (const char* modifier : {"CTRL", "ALT", "SHIFT", "LOGO", "NUM", ""}) EXPECT_NE(key, modifier) << text;
        g_variant_unref(details);
    }
    EXPECT_EQ(ids, (std::set<std::string>{"talk", "hands-free", "cancel"}));
    g_variant_unref(argument);
}

// The result always has three entries in the fixed order talk, hands-free, cancel, whatever the
// reply's order. A missing, unknown or wrongly typed entry leaves an empty trigger, and a
// description is filled in even where the reply has none.
TEST(PortalShortcuts, BoundTriggersAreReadFromTheDesktopsReply) {
    struct Case {
        const char* name;
        const char* results;
        std::vector<std::string> triggers;  // talk, hands-free, cancel
    };
    const Case cases[] = {
        {"all bound",
         "{'shortcuts': <[('talk', {'description': <'Hold to dictate'>, 'trigger_description': <'Super+F9'>}),"
         " ('hands-free', {'trigger_description': <'Super+F10'>}), ('cancel', {'trigger_description': <'F11'>})]>}",
         {"Super+F9", "Super+F10", "F11"}},
        {"order of the reply does not matter, unknown ids are left out",
         "{'shortcuts': <[('cancel', {'trigger_description': <'F11'>}), ('other', {'trigger_description': <'F1'>}),"
         " ('talk', {'trigger_description': <'F9'>})]>}",
         {"F9", "", "F11"}},
        {"a shortcut without a trigger", "{'shortcuts': <[('talk', {'description': <'Hold to dictate'>})]>}",
         {"", "", ""}},
        {"a trigger of the wrong type", "{'shortcuts': <[('talk', {'trigger_description': <7>})]>}", {"", "", ""}},
        {"no shortcuts in the results", "@a{sv} {}", {"", "", ""}},
        {"shortcuts of the wrong type", "{'shortcuts': <'talk'>}", {"", "", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The empty-dictionary case writes "@a{sv} {}" because a bare "{}" carries no element type
        // to parse.
        ParsedVariant results("a{sv}", c.results);
        const std::vector<BoundShortcut> bound = bound_shortcuts_from_results(results.value);
        ASSERT_EQ(bound.size(), 3u);
        const char* ids[] = {"talk", "hands-free", "cancel"};
        for (std::size_t i = 0; i < bound.size(); ++i) {
            EXPECT_EQ(bound[i].id, ids[i]);
            EXPECT_EQ(bound[i].trigger, c.triggers[i]) << ids[i];
            EXPECT_FALSE(bound[i].description.empty()) << ids[i];
        }
    }
    // Null results still give the three entries, each with an empty trigger, as a missing
    // shortcuts key does.
    EXPECT_EQ(bound_shortcuts_from_results(nullptr).size(), 3u);
}

TEST(PortalShortcuts, TheStatusSaysWhatToDo) {
    // Builds the three entries in the fixed order with empty descriptions, since only the triggers
    // count here.
    const auto with_triggers = [](std::string talk, std::string hands_free, std::string cancel) {
        return std::vector<BoundShortcut>{{"talk", "", std::move(talk)},
                                          {"hands-free", "", std::move(hands_free)},
                                          {"cancel", "", std::move(cancel)}};
    };
    // Per the cases, delivery needs the first two state fields set and a key for talk. The advice
    // is empty only when all three shortcuts have keys, and the portal's absence outranks any
    // stale triggers.
    struct Case {
        const char* name;
        PortalState state;
        bool delivers;
        const char* advice_starts;  // "" for no advice
    };
    const Case cases[] = {
        {"every shortcut has a key", {true, true, with_triggers("F9", "F10", "F11")}, true, ""},
        {"talk has a key, cancel none", {true, true, with_triggers("F9", "F10", "")}, true,
         "Some of Tarnwick's shortcuts have no key yet"},
        {"talk has no key", {true, true, with_triggers("", "F10", "F11")}, false,
         "To use the hold key, approve Tarnwick's shortcuts in your desktop's settings"},
        {"the dialog was dismissed", {true, false, {}}, false,
         "To use the hold key, approve Tarnwick's shortcuts in your desktop's settings"},
        {"the portal is gone", {false, false, {}}, false, "Your desktop's shortcut portal is not answering"},
        {"gone with stale triggers", {false, true, with_triggers("F9", "F10", "F11")}, false,
         "Your desktop's shortcut portal is not answering"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(portal_delivers(c.state), c.delivers);
        const std::string advice = portal_advice(c.state);
        // An empty prefix is tested by its first character and means the advice must be empty, not
        // just start with "".
        if (*c.advice_starts == '\0') {
            EXPECT_EQ(advice, "");
        } else {
            EXPECT_TRUE(advice.starts_with(c.advice_starts)) << advice;
        }
    }
}

}  // namespace
}  // namespace tarnwick::platform::wayland
