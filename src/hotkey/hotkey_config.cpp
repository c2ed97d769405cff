#include "hotkey/hotkey_config.h"

#include <mutex>

namespace tarnwick::hotkey {

std::atomic<bool> ENABLE_MACOS_COMBOS{false};

namespace {
std::mutex g_mutex;
std::string g_preset = "fn";
}  // namespace

// Placeholder storage until the key-code tables exist: keeps the preset as given.
void set_hotkey_config(const std::string& preset, const std::string&, const std::string&) {
    std::lock_guard lock(g_mutex);
    g_preset = preset;
}

std::string get_hotkey_preset() {
    std::lock_guard lock(g_mutex);
    return g_preset;
}

}  // namespace tarnwick::hotkey
