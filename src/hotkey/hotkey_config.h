// Process-wide hotkey configuration: the preset, the held key and the combination key, and the switch that allows
// two-key combinations. Written at start-up and by the configuration save; read by the key handlers.
#pragma once

#include <atomic>
#include <string>

namespace tarnwick::hotkey {

extern std::atomic<bool> ENABLE_MACOS_COMBOS;

// Stores the three names lower-cased (Unicode) for the key handlers.
void set_hotkey_config(const std::string& preset, const std::string& main_key, const std::string& secondary_key);
// The stored preset name.
std::string get_hotkey_preset();

}  // namespace tarnwick::hotkey
