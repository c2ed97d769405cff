// The live settings' one writer (see settings_writer.h).
#include "server/settings_writer.h"

#include "hotkey/hotkey_config.h"
#include "hotkey/watchdog.h"
#include "runtime/logging.h"

#include <algorithm>
#include <chrono>

namespace tarnwick::server {

namespace {

// The hotkey listener follows the record at once (the next press uses it), and open pages hear of the change.
void apply_and_announce(const config::AppConfig& record, const runtime::BroadcastSender& events) {
    hotkey::ENABLE_MACOS_COMBOS.store(record.enable_macos_combos);
    hotkey::set_hotkey_config(record.hotkey_preset, record.hotkey_main_key, record.hotkey_secondary_key);
    // A value beyond the clock's range would wrap negative and start every press at once.
    constexpr auto kMaxMs = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::duration::max()).count());
    const std::chrono::milliseconds threshold(
        static_cast<std::chrono::milliseconds::rep>(std::min(record.hold_threshold_ms, kMaxMs)));
    if (hotkey::hold_threshold() != threshold) {
        hotkey::set_hold_threshold(threshold);
        runtime::logger("tarnwick_engine::hotkey")->info("Updated hold threshold: {}ms", threshold.count());
    }
    events.send("config:" + record.hotkey_preset);
}

}  // namespace

runtime::Status write_settings(const config::SharedConfigHandle& config, const runtime::BroadcastSender& events,
                               config::AppConfig next) {
    const runtime::Status saved = config->with_lock([&next](config::AppConfig& live) {
        live = next;
        return live.save();
    });
    apply_and_announce(next, events);
    return saved;
}

runtime::Status edit_settings(const config::SharedConfigHandle& config, const runtime::BroadcastSender& events,
                              const std::function<void(config::AppConfig&)>& edit) {
    config::AppConfig edited;
    const runtime::Status saved = config->with_lock([&](config::AppConfig& live) {
        edit(live);
        edited = live;
        return live.save();
    });
    apply_and_announce(edited, events);
    return saved;
}

void reset_settings(const config::SharedConfigHandle& config, const runtime::BroadcastSender& events) {
    config->set(config::AppConfig{});
    apply_and_announce(config::AppConfig{}, events);
}

void install_as_settings_editor(const config::SharedConfigHandle& config, const runtime::BroadcastSender& events) {
    config::install_settings_editor([config, events](const std::function<void(config::AppConfig&)>& edit) {
        if (auto saved = edit_settings(config, events, edit); !saved) {
            runtime::logger("tarnwick_engine::config")->error("Failed to save settings: {}", saved.error().debug());
        }
    });
}

}  // namespace tarnwick::server
