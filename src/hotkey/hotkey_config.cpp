// Hotkey presets, the key-name table and hold detection.
#include "hotkey/hotkey_config.h"

#include "hotkey/hotkey_state.h"
#include "hotkey/key_state.h"
#include "runtime/logging.h"
#include "runtime/text.h"

#include <array>
#include <clocale>
#include <cwctype>
#include <locale.h>
#include <mutex>
#include <utility>

namespace tarnwick::hotkey {

std::atomic<bool> ENABLE_MACOS_COMBOS{false};

namespace {

struct GuardedText {
    std::mutex mutex;
    std::string value;
    void set(std::string v) {
        std::lock_guard lock(mutex);
        value = std::move(v);
    }
    std::string get() {
        std::lock_guard lock(mutex);
        return value;
    }
};

GuardedText CURRENT_PRESET;
GuardedText MAIN_KEY;
GuardedText SECONDARY_KEY;

// glibc's C.UTF-8 locale carries the Unicode simple case mappings; the process locale is left alone.
locale_t utf8_ctype() {
    static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return loc;
}

char32_t simple_lower(char32_t cp) {
    if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
    if (locale_t loc = utf8_ctype()) return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
    return cp;
}

bool is_cased_letter(char32_t cp) {
    if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z');
    locale_t loc = utf8_ctype();
    return loc && (iswupper_l(static_cast<wint_t>(cp), loc) || iswlower_l(static_cast<wint_t>(cp), loc));
}

}  // namespace

std::string unicode_lower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    bool previous_cased = false;
    while (i < text.size()) {
        const std::size_t start = i;
        const char32_t cp = runtime::decode_utf8_at(text, i);
        if (cp == 0xFFFD && !(i - start == 3 && text.substr(start, 3) == "\xEF\xBF\xBD")) {
            out.append(text.substr(start, i - start));  // an invalid byte stays as it was
            previous_cased = false;
            continue;
        }
        if (cp == 0x130) {
            out += "i\xCC\x87";  // İ lowers to i + combining dot above
        } else if (cp == 0x3A3) {
            // Final sigma: after a cased letter and not before one.
            std::size_t j = i;
            const bool next_cased = j < text.size() && is_cased_letter(runtime::decode_utf8_at(text, j));
            out += runtime::encode_utf8(previous_cased && !next_cased ? char32_t{0x3C2} : char32_t{0x3C3});
        } else {
            out += runtime::encode_utf8(simple_lower(cp));
        }
        previous_cased = is_cased_letter(cp);
    }
    return out;
}

void set_hotkey_config(const std::string& preset, const std::string& main_key, const std::string& secondary_key) {
    CURRENT_PRESET.set(unicode_lower(preset));
    MAIN_KEY.set(unicode_lower(main_key));
    SECONDARY_KEY.set(unicode_lower(secondary_key));
    runtime::logger("tarnwick_engine::hotkey")
        ->info("Updated active hotkey config: preset='{}', main='{}', secondary='{}'", preset, main_key,
               secondary_key);
}

std::string get_hotkey_preset() {
    std::string preset = CURRENT_PRESET.get();
    return preset.empty() ? std::string("fn") : preset;
}

HotkeyFullInfo get_hotkey_full_info() {
    HotkeyFullInfo info;
    info.preset = get_hotkey_preset();
    std::string main = MAIN_KEY.get();
    info.main = main.empty() ? info.preset : std::move(main);
    std::string secondary = SECONDARY_KEY.get();
    info.secondary = (ENABLE_MACOS_COMBOS.load() && !secondary.empty()) ? std::move(secondary) : std::string("none");
    return info;
}

std::optional<KeyCode> parse_macos_vk_code(std::string_view name) {
    static constexpr std::pair<std::string_view, KeyCode> table[] = {
        {"a", 0},       {"s", 1},        {"d", 2},      {"f", 3},        {"h", 4},     {"g", 5},     {"z", 6},
        {"x", 7},       {"c", 8},        {"v", 9},      {"b", 11},       {"q", 12},    {"w", 13},    {"e", 14},
        {"r", 15},      {"y", 16},       {"t", 17},     {"o", 31},       {"u", 32},    {"i", 34},    {"p", 35},
        {"l", 37},      {"j", 38},       {"k", 40},     {"n", 45},       {"m", 46},    {"1", 18},    {"2", 19},
        {"3", 20},      {"4", 21},       {"6", 22},     {"5", 23},       {"9", 25},    {"7", 26},    {"8", 28},
        {"0", 29},      {"f1", 122},     {"f2", 120},   {"f3", 99},      {"f4", 118},  {"f5", 96},   {"f6", 97},
        {"f7", 98},     {"f8", 100},     {"f9", 101},   {"f10", 109},    {"f11", 103}, {"f12", 111}, {"space", 49},
        {"tab", 48},    {"enter", 36},   {"return", 36}, {"grave", 50},  {"`", 50},    {"~", 50},    {"'", 39},
        {"\"", 39},     {"=", 24},       {"+", 24},     {"-", 27},       {"_", 27},    {"[", 33},    {"{", 33},
        {"]", 30},      {"}", 30},       {"\\", 42},   {"|", 42},       {";", 41},    {":", 41},    {"semicolon", 41},
        {",", 43},      {"<", 43},       {".", 47},     {">", 47},       {"/", 44},    {"?", 44},    {"cmd", 55},
        {"command", 55}, {"meta", 55},   {"opt", 58},   {"option", 58},  {"alt", 58},  {"ctrl", 59}, {"control", 59},
        {"shift", 56},
    };
    const std::string key = unicode_lower(runtime::trim_unicode(name));
    for (const auto& [entry, code] : table) {
        if (entry == key) return code;
    }
    return std::nullopt;
}

namespace {

constexpr std::array<KeyCode, 9> kNavigationKeys{key::LeftArrow, key::RightArrow, key::DownArrow, key::UpArrow,
                                                 key::Home,      key::PageUp,     key::ForwardDelete, key::End,
                                                 key::PageDown};

bool navigation_key_down() {
    for (KeyCode code : kNavigationKeys) {
        if (key_down(code)) return true;
    }
    return false;
}

enum class Preset { Fn, Ctrl, Opt, Cmd, RightOpt, RightCmd };

Preset preset_of(const std::string& name) {
    if (name == "ctrl") return Preset::Ctrl;
    if (name == "opt") return Preset::Opt;
    if (name == "cmd") return Preset::Cmd;
    if (name == "right_opt") return Preset::RightOpt;
    if (name == "right_cmd") return Preset::RightCmd;
    return Preset::Fn;
}

KeyFlags modifier_of(Preset preset) {
    switch (preset) {
        case Preset::Ctrl: return flag::Control;
        case Preset::Opt:
        case Preset::RightOpt: return flag::Alternate;
        case Preset::Cmd:
        case Preset::RightCmd: return flag::Command;
        case Preset::Fn: break;
    }
    return flag::SecondaryFn;
}

}  // namespace

bool is_preset_modifier_down(const std::string& preset, KeyFlags flags) {
    return (flags & modifier_of(preset_of(preset))) != 0;
}

bool is_preset_hold_key_down(const std::string& preset, KeyFlags flags) {
    const HotkeyFullInfo info = get_hotkey_full_info();
    const std::optional<KeyCode> secondary = parse_macos_vk_code(info.secondary);
    if (navigation_key_down()) return false;

    const Preset which = preset_of(preset);
    if (!secondary) {
        switch (which) {
            case Preset::Fn: return (flags & flag::SecondaryFn) && !(flags & flag::NumericPad);
            case Preset::Ctrl: return (flags & flag::Control) != 0;
            case Preset::Opt: return (flags & flag::Alternate) != 0;
            case Preset::Cmd: return (flags & flag::Command) != 0;
            case Preset::RightOpt:
                return (flags & flag::Alternate) && ((flags & flag::DeviceRightOption) || key_down(key::RightOption));
            case Preset::RightCmd:
                return (flags & flag::Command) && ((flags & flag::DeviceRightCommand) || key_down(key::RightCommand));
        }
        return false;
    }
    if (!(flags & modifier_of(which))) return false;
    return SECONDARY_DOWN.load() || key_down(*secondary);
}

std::string preset_display_name(const std::string& preset) {
    switch (preset_of(preset)) {
        case Preset::Ctrl: return "Control";
        case Preset::Opt: return "Option";
        case Preset::Cmd: return "Command";
        case Preset::RightOpt: return "Right Opt";
        case Preset::RightCmd: return "Right Cmd";
        case Preset::Fn: break;
    }
    return "Fn";
}

}  // namespace tarnwick::hotkey
