// Process-wide hotkey configuration: the preset (which key is held to speak), the main key, the combination key and
// the switch that allows two-key combinations; the key-name table; and the question the state machine asks many
// times a second: is the configured hold key (and combination) down right now. Every function may be called from
// any thread; each text has its own mutex, held only for a copy.
#pragma once

#include "hotkey/key_codes.h"

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::hotkey {

// When false the configured secondary key is ignored.
extern std::atomic<bool> ENABLE_MACOS_COMBOS;

// Stores the three names lower-cased (full Unicode lower-casing, no trimming) and logs them as given.
void set_hotkey_config(const std::string& preset, const std::string& main_key, const std::string& secondary_key);
// The stored preset name, or "fn" before any configuration.
std::string get_hotkey_preset();

struct HotkeyFullInfo {
    std::string preset;     // as get_hotkey_preset
    std::string main;       // the stored main key, or the preset when none is stored
    std::string secondary;  // the stored secondary key when combinations are on and one is stored, else "none"
};
HotkeyFullInfo get_hotkey_full_info();

// Key name (trimmed, lower-cased) to its virtual key code; nullopt for "none", the empty text and unknown names.
std::optional<KeyCode> parse_macos_vk_code(std::string_view name);

// True when the preset's hold key (and the combination key, when one is configured) is down, judged from `flags`
// and the key source's key states. False while a navigation key is down.
bool is_preset_hold_key_down(const std::string& preset, KeyFlags flags);

// The modifier half of a combination: true when `flags` hold the preset's modifier (SecondaryFn for "fn" and unknown
// names). Decides when the combination key is taken away from the focused application.
bool is_preset_modifier_down(const std::string& preset, KeyFlags flags);

// The preset's name as the locked hint shows it: "Fn" (also for unknown names), "Control", "Option", "Command",
// "Right Opt" or "Right Cmd".
std::string preset_display_name(const std::string& preset);

// Full Unicode lower-casing of UTF-8 text (invalid bytes are kept as they are).
std::string unicode_lower(std::string_view text);

}  // namespace tarnwick::hotkey
