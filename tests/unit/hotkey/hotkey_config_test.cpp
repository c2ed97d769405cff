// Presets, the key-name table and hold detection.
#include "hotkey_fixture.h"
#include "hotkey/hotkey_manager.h"

namespace tarnwick::hotkey::test {
namespace {

TEST(KeyNames, ParseTable) {
    const std::vector<std::pair<std::string, std::optional<KeyCode>>> cases = {
        {"a", 0},         {"s", 1},        {"b", 11},       {"k", 40},        {"m", 46},      {"K ", 40},
        {"  Space\t", 49}, {"1", 18},      {"5", 23},       {"6", 22},        {"0", 29},      {"f1", 122},
        {"F12", 111},     {"f10", 109},    {"space", 49},   {"tab", 48},      {"enter", 36},  {"Return", 36},
        {"grave", 50},    {"`", 50},       {"~", 50},       {"'", 39},        {"\"", 39},     {"=", 24},
        {"+", 24},        {"-", 27},       {"_", 27},       {"[", 33},        {"{", 33},      {"]", 30},
        {"}", 30},        {"\\", 42},      {"|", 42},       {";", 41},        {":", 41},      {"semicolon", 41},
        {",", 43},        {"<", 43},       {".", 47},       {">", 47},        {"/", 44},      {"?", 44},
        {"cmd", 55},      {"command", 55}, {"META", 55},    {"opt", 58},      {"option", 58}, {"alt", 58},
        {"ctrl", 59},     {"control", 59}, {"shift", 56},   {"none", std::nullopt}, {"", std::nullopt},
        {"   ", std::nullopt}, {"f13", std::nullopt}, {"fn", std::nullopt}, {"ä", std::nullopt},
        {"kk", std::nullopt}, {"k\xff", std::nullopt},
    };
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(parse_macos_vk_code(name), expected) << "name '" << name << "'";
    }
}

TEST_F(HotkeyTest, ConfigurationIsStoredLowerCasedAndReportedWithDefaults) {
    set_hotkey_config("", "", "");
    EXPECT_EQ(get_hotkey_preset(), "fn");
    EXPECT_EQ(get_hotkey_full_info().main, "fn");
    EXPECT_EQ(get_hotkey_full_info().secondary, "none");

    set_hotkey_config("Right_Opt", "", "K");
    EXPECT_EQ(get_hotkey_preset(), "right_opt");
    EXPECT_EQ(get_hotkey_full_info().main, "right_opt");
    EXPECT_EQ(get_hotkey_full_info().secondary, "none") << "combinations are off";
    ENABLE_MACOS_COMBOS.store(true);
    EXPECT_EQ(get_hotkey_full_info().secondary, "k");

    // Stored without trimming; the key-name parser trims when it reads it.
    set_hotkey_config("CTRL", "Ctrl", "K ");
    EXPECT_EQ(get_hotkey_full_info().secondary, "k ");
    EXPECT_EQ(parse_macos_vk_code(get_hotkey_full_info().secondary), std::optional<KeyCode>(40));
    EXPECT_EQ(get_hotkey_full_info().main, "ctrl");

    EXPECT_NE(log_text().find("Updated active hotkey config: preset='CTRL', main='Ctrl', secondary='K '"),
              std::string::npos)
        << log_text();
}

TEST(UnicodeLower, FullMappings) {
    EXPECT_EQ(unicode_lower("RIGHT_OPT"), "right_opt");
    EXPECT_EQ(unicode_lower("ÉCLAIR Ä"), "éclair ä");
    EXPECT_EQ(unicode_lower("\xC4\xB0"), "i\xCC\x87");        // İ -> i + combining dot
    EXPECT_EQ(unicode_lower("ΟΔΟΣ"), "οδος");                   // final sigma
    EXPECT_EQ(unicode_lower("ΣΑ"), "σα");                       // not final
    EXPECT_EQ(unicode_lower("A\xFF" "B"), "a\xFF" "b");         // an invalid byte is kept
    EXPECT_EQ(unicode_lower("\xEF\xBF\xBD"), "\xEF\xBF\xBD");   // a real U+FFFD stays
}

struct HoldCase {
    const char* name;
    std::string preset;
    std::string secondary;  // with combinations on; "none" for none
    KeyFlags flags;
    std::vector<KeyCode> down;
    bool expected;
};

TEST_F(HotkeyTest, PresetHoldTable) {
    const KeyFlags alt = flag::Alternate, cmd = flag::Command, ctl = flag::Control;
    const std::vector<HoldCase> cases = {
        {"fn flag", "fn", "none", kFn, {}, true},
        {"fn without flag", "fn", "none", ctl, {}, false},
        {"unknown preset acts as fn", "f8", "none", kFn, {}, true},
        {"unknown preset ignores control", "f8", "none", ctl, {}, false},
        {"fn with numeric pad", "fn", "none", kFn | flag::NumericPad, {}, false},
        {"fn with numeric pad and combo down", "fn", "k", kFn | flag::NumericPad, {40}, true},
        {"fn with left arrow", "fn", "none", kFn, {key::LeftArrow}, false},
        {"fn with up arrow", "fn", "none", kFn, {key::UpArrow}, false},
        {"fn with home", "fn", "none", kFn, {key::Home}, false},
        {"fn with page down", "fn", "none", kFn, {key::PageDown}, false},
        {"fn with forward delete", "fn", "none", kFn, {key::ForwardDelete}, false},
        {"fn with an ordinary key", "fn", "none", kFn, {0}, true},
        {"ctrl", "ctrl", "none", ctl, {}, true},
        {"ctrl needs control", "ctrl", "none", kFn, {}, false},
        {"opt", "opt", "none", alt, {}, true},
        {"cmd", "cmd", "none", cmd, {}, true},
        {"right_opt by device bit", "right_opt", "none", alt | flag::DeviceRightOption, {}, true},
        {"right_opt by key state", "right_opt", "none", alt, {key::RightOption}, true},
        {"right_opt left side only", "right_opt", "none", alt, {key::Option}, false},
        {"right_opt bit without alternate", "right_opt", "none", flag::DeviceRightOption, {}, false},
        {"right_cmd by device bit", "right_cmd", "none", cmd | flag::DeviceRightCommand, {}, true},
        {"right_cmd by key state", "right_cmd", "none", cmd, {key::RightCommand}, true},
        {"right_cmd left side only", "right_cmd", "none", cmd, {}, false},
        {"fn+k without k", "fn", "k", kFn, {}, false},
        {"fn+k", "fn", "k", kFn, {40}, true},
        {"fn+k without fn", "fn", "k", 0, {40}, false},
        {"fn+space", "fn", "space", kFn, {key::Space}, true},
        {"ctrl+k", "ctrl", "k", ctl, {40}, true},
        {"ctrl+k with fn only", "ctrl", "k", kFn, {40}, false},
        {"right_opt+k skips the side test", "right_opt", "k", alt, {40}, true},
        {"right_cmd+k skips the side test", "right_cmd", "k", cmd, {40}, true},
        {"fn+k with arrow", "fn", "k", kFn, {40, key::DownArrow}, false},
    };
    for (const auto& c : cases) {
        keys->reset();
        for (KeyCode code : c.down) keys->press(code);
        ENABLE_MACOS_COMBOS.store(true);
        set_hotkey_config(c.preset, c.preset, c.secondary);
        EXPECT_EQ(is_preset_hold_key_down(c.preset, c.flags), c.expected) << c.name;
    }
}

TEST_F(HotkeyTest, CombinationsSwitchedOffIgnoreTheSecondaryKey) {
    ENABLE_MACOS_COMBOS.store(false);
    set_hotkey_config("fn", "fn", "k");
    EXPECT_TRUE(is_preset_hold_key_down("fn", kFn)) << "Fn alone is enough";
    ENABLE_MACOS_COMBOS.store(true);
    EXPECT_FALSE(is_preset_hold_key_down("fn", kFn)) << "now K is needed too";
    SECONDARY_DOWN.store(true);
    EXPECT_TRUE(is_preset_hold_key_down("fn", kFn)) << "K recorded down by the key events";
}

TEST(PresetNames, DisplayNames) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"fn", "Fn"}, {"ctrl", "Control"}, {"opt", "Option"}, {"cmd", "Command"},
        {"right_opt", "Right Opt"}, {"right_cmd", "Right Cmd"}, {"f8", "Fn"}, {"", "Fn"},
    };
    for (const auto& [preset, name] : cases) EXPECT_EQ(preset_display_name(preset), name) << preset;
}

TEST(ListenerLine, NamesThePlatformAndItsEventSource) {
    EXPECT_EQ(registered_listener_message("macOS", true, 300, "k"),
              "Registered macOS global CGEventTap listener (Hold combo key >300ms to speak, lock hands-free, Esc to "
              "cancel; secondary='k')");
    EXPECT_EQ(registered_listener_message("Linux", false, 150, "none"),
              "Registered Linux global key event listener (Hold key >150ms to speak, lock hands-free, Esc to cancel; "
              "secondary='none')");
}

}  // namespace
}  // namespace tarnwick::hotkey::test
