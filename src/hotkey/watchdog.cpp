// The 15 ms keyboard watchdog of the hotkey listener.
#include "hotkey/watchdog.h"

#include "hotkey/hotkey_config.h"
#include "platform/key_source.h"
#include "runtime/logging.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

namespace tarnwick::hotkey {

namespace {
std::shared_ptr<spdlog::logger> log() {
    static auto logger = runtime::logger("tarnwick_engine::hotkey");
    return logger;
}

std::atomic<std::chrono::milliseconds::rep> HOLD_THRESHOLD_MS{300};

std::chrono::milliseconds threshold_for(std::chrono::milliseconds configured, const HotkeyFullInfo& info) {
    return parse_macos_vk_code(info.secondary) ? std::min(configured, kComboThresholdCap) : configured;
}
}  // namespace

std::string format_watchdog_hold_line(bool hold, const std::string& preset, const std::string& secondary,
                                      bool secondary_down, KeyFlags flags) {
    return fmt::format("🔄 [Watchdog Hold State] hold_physically_down={} (preset='{}', sec='{}', sec_down={}, "
                       "flags=0x{:08X})",
                       hold, preset, secondary, secondary_down, flags);
}

void set_hold_threshold(std::chrono::milliseconds threshold) { HOLD_THRESHOLD_MS.store(threshold.count()); }

std::chrono::milliseconds hold_threshold() { return std::chrono::milliseconds(HOLD_THRESHOLD_MS.load()); }

Watchdog::Watchdog(HotkeySender sender) : sender_(std::move(sender)) {}

std::chrono::milliseconds Watchdog::effective_threshold() const {
    return threshold_for(hold_threshold(), get_hotkey_full_info());
}

void Watchdog::prime() {
    prev_space_ = key_down(key::Space);
    prev_escape_ = key_down(key::Escape);
}

void Watchdog::tick() {
    const HotkeyFullInfo info = get_hotkey_full_info();
    const auto threshold = threshold_for(hold_threshold(), info);
    // Taken before the keyboard is read: an Arm or Disarm of the event source after this reading wins over it.
    const std::uint64_t arm_view = arm_changes();
    const KeyFlags flags = LAST_FLAGS.load() | system_flags();

    const bool hold = is_preset_hold_key_down(info.preset, flags);
    if (hold != prev_hold_) {
        log()->info("{}", format_watchdog_hold_line(hold, info.preset, info.secondary, SECONDARY_DOWN.load(), flags));
    }
    const bool space = key_down(key::Space);
    const bool escape = key_down(key::Escape);
    const bool shift = (flags & flag::Shift) != 0;
    const bool control = (flags & flag::Control) != 0;
    const bool alternate = (flags & flag::Alternate) != 0;

    if (escape && !prev_escape_) tarnwick_handle_escape_press();

    if (shift && !prev_shift_) {
        tarnwick_handle_lock_press("Shift");
    } else if ((control && !prev_control_) || (alternate && !prev_alternate_)) {
        // A modifier that only joins in: nothing, and no Space or hold edge is taken in this iteration.
    } else if (space && !prev_space_) {
        tarnwick_handle_lock_press("Space");
    } else if (hold && !prev_hold_ && IS_LOCKED.load()) {
        if (lock_debounce_allows()) finish("Watchdog: Hold key pressed in locked mode - stopping hands-free recording...");
    }

    if (!IS_HOLD_ACTIVE.load() && !IS_LOCKED.load()) {
        if (!hold) {
            PRESS_TIME.clear();
            OTHER_KEY_PRESSED.store(false);
            disarm_pending(arm_view);
        } else if (!OTHER_KEY_PRESSED.load()) {
            RELEASE_TIME.clear();
            const Instant at = now();
            if (PRESS_TIME.set_if_absent(at)) {
                // A press seen only in a reading older than the event source's release is no press.
                if (!arm_pending(arm_view)) PRESS_TIME.clear();
            } else if (PRESS_TIME.is_at_least(at, threshold)) {
                IS_HOLD_ACTIVE.store(true);
                take_armed_for_start();
                // Space and Escape are taken before anyone hears of the start.
                if (auto source = key_source()) source->set_swallowed_keys(keys_to_swallow(flags));
                log()->info("🎙️ Active hotkey hold detected (>{}ms), starting voice dictation", threshold.count());
                sender_.send(HotkeyEvent::Start);
            }
        }
    } else if (IS_HOLD_ACTIVE.load() && !IS_LOCKED.load()) {
        if (hold) {
            RELEASE_TIME.clear();
        } else {
            const Instant at = now();
            if (!RELEASE_TIME.set_if_absent(at) && RELEASE_TIME.is_at_least(at, kReleaseDebounce)) {
                IS_HOLD_ACTIVE.store(false);
                PRESS_TIME.clear();
                RELEASE_TIME.clear();
                log()->info("Hold key released (>200ms): stopping voice dictation and transcribing");
                IS_TRANSCRIBING.store(true, std::memory_order_relaxed);
                send_event(HotkeyEvent::Stop);
            }
        }
    }

    prev_hold_ = hold;
    prev_alternate_ = alternate;
    prev_shift_ = shift;
    prev_control_ = control;
    prev_space_ = space;
    prev_escape_ = escape;

    if (auto source = key_source()) source->set_swallowed_keys(keys_to_swallow(flags));
}

}  // namespace tarnwick::hotkey
