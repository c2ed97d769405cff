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

Watchdog::Reading Watchdog::read_keyboard() const {
    Reading r;
    r.info = get_hotkey_full_info();
    r.threshold = threshold_for(hold_threshold(), r.info);
    // Taken before the keyboard is read: an Arm or Disarm of the event source after this reading wins over it.
    r.arm_view = arm_changes();
    r.flags = LAST_FLAGS.load() | system_flags();
    r.hold = is_preset_hold_key_down(r.info.preset, r.flags);
    r.space = key_down(key::Space);
    r.escape = key_down(key::Escape);
    r.shift = (r.flags & flag::Shift) != 0;
    r.control = (r.flags & flag::Control) != 0;
    r.alternate = (r.flags & flag::Alternate) != 0;
    return r;
}

void Watchdog::log_hold_change(const Reading& r) const {
    if (r.hold == prev_hold_) return;
    log()->info("{}", format_watchdog_hold_line(r.hold, r.info.preset, r.info.secondary, SECONDARY_DOWN.load(), r.flags));
}

void Watchdog::handle_fresh_presses(const Reading& r) {
    if (r.escape && !prev_escape_) tarnwick_handle_escape_press();

    if (r.shift && !prev_shift_) {
        tarnwick_handle_lock_press("Shift");
    } else if ((r.control && !prev_control_) || (r.alternate && !prev_alternate_)) {
        // A modifier that only joins in: nothing, and no Space or hold edge is taken in this iteration.
    } else if (r.space && !prev_space_) {
        tarnwick_handle_lock_press("Space");
    } else if (r.hold && !prev_hold_ && IS_LOCKED.load()) {
        if (lock_debounce_allows()) finish("Watchdog: Hold key pressed in locked mode - stopping hands-free recording...");
    }
}

void Watchdog::track_hold_while_idle(const Reading& r) {
    if (!r.hold) {
        PRESS_TIME.clear();
        OTHER_KEY_PRESSED.store(false);
        disarm_pending(r.arm_view);
        return;
    }
    if (OTHER_KEY_PRESSED.load()) return;
    RELEASE_TIME.clear();
    const Instant at = now();
    if (PRESS_TIME.set_if_absent(at)) return;  // a press first seen by this reading: timed from now
    if (PRESS_TIME.is_at_least(at, r.threshold)) {
        IS_HOLD_ACTIVE.store(true);
        take_armed_for_start();
        // Space and Escape are taken before anyone hears of the start.
        if (auto source = key_source()) source->set_swallowed_keys(keys_to_swallow(r.flags));
        log()->info("🎙️ Active hotkey hold detected (>{}ms), starting voice dictation", r.threshold.count());
        sender_.send(HotkeyEvent::Start);
    } else if (PRESS_TIME.is_at_least(at, kArmDelay)) {
        // Held alone long enough to be no shortcut: the microphone may open now, ahead of the Start. A reading older
        // than an Arm or Disarm of the event source is no ground to arm (arm_pending refuses it).
        arm_pending(r.arm_view);
    }
}

void Watchdog::track_hold_while_active(const Reading& r) {
    if (r.hold) {
        RELEASE_TIME.clear();
        return;
    }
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

bool Watchdog::needs_ticks() const {
    const bool key_watched = prev_hold_ || prev_shift_ || prev_control_ || prev_alternate_ || prev_space_ || prev_escape_;
    return key_watched || IS_HOLD_ACTIVE.load() || IS_LOCKED.load() || IS_ARMED.load() || PRESS_TIME.get() ||
           RELEASE_TIME.get();
}

void Watchdog::remember(const Reading& r) {
    prev_hold_ = r.hold;
    prev_alternate_ = r.alternate;
    prev_shift_ = r.shift;
    prev_control_ = r.control;
    prev_space_ = r.space;
    prev_escape_ = r.escape;
}

void Watchdog::tick() {
    const Reading reading = read_keyboard();
    log_hold_change(reading);
    handle_fresh_presses(reading);

    if (!IS_HOLD_ACTIVE.load() && !IS_LOCKED.load()) {
        track_hold_while_idle(reading);
    } else if (IS_HOLD_ACTIVE.load() && !IS_LOCKED.load()) {
        track_hold_while_active(reading);
    }

    remember(reading);
    if (auto source = key_source()) source->set_swallowed_keys(keys_to_swallow(reading.flags));
}

}  // namespace tarnwick::hotkey
