// The key-event state machine and its exported handlers.
#include "hotkey/hotkey_state.h"

#include "hotkey/hotkey_config.h"
#include "runtime/logging.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>

namespace tarnwick::hotkey {

std::atomic<bool> IS_TRANSCRIBING{false};
std::atomic<bool> IS_HOLD_ACTIVE{false};
std::atomic<bool> IS_LOCKED{false};
std::atomic<bool> OTHER_KEY_PRESSED{false};
std::atomic<bool> SECONDARY_DOWN{false};
std::atomic<bool> SHIFT_WAS_DOWN{false};
std::atomic<std::uint64_t> LAST_FLAGS{0};
std::atomic<bool> IS_ARMED{false};

InstantSlot PRESS_TIME;
InstantSlot RELEASE_TIME;
InstantSlot LOCK_TIME;

namespace {
std::mutex g_sender_mutex;
std::optional<HotkeySender> EVENT_SENDER;
std::uint64_t g_arm_changes = 0;  // under g_sender_mutex

std::shared_ptr<spdlog::logger> log() {
    static auto logger = runtime::logger("tarnwick_engine::hotkey");
    return logger;
}

// The key-down line of a key the state machine consumed before reaching the logging step (Space, Escape).
void log_key_down(KeyCode code, KeyFlags flags) {
    const HotkeyFullInfo info = get_hotkey_full_info();
    log()->info("{}", format_key_down_line(code, flags | LAST_FLAGS.load(), info.preset, info.secondary,
                                           parse_macos_vk_code(info.secondary)));
}

bool any_arrow_down() {
    for (KeyCode code = key::LeftArrow; code <= key::UpArrow; ++code) {
        if (key_down(code)) return true;
    }
    return false;
}
}  // namespace

void InstantSlot::clear() {
    std::lock_guard lock(mutex_);
    value_.reset();
}
void InstantSlot::set(Instant at) {
    std::lock_guard lock(mutex_);
    value_ = at;
}
std::optional<Instant> InstantSlot::get() {
    std::lock_guard lock(mutex_);
    return value_;
}
bool InstantSlot::set_if_absent(Instant at) {
    std::lock_guard lock(mutex_);
    if (value_) return false;
    value_ = at;
    return true;
}
bool InstantSlot::is_at_least(Instant at, std::chrono::steady_clock::duration age) {
    std::lock_guard lock(mutex_);
    return value_ && at - *value_ >= age;
}

void set_event_sender(std::optional<HotkeySender> sender) {
    std::optional<HotkeySender> previous;
    {
        std::lock_guard lock(g_sender_mutex);
        previous = std::exchange(EVENT_SENDER, std::move(sender));
    }
    // `previous` is dropped here, outside the lock.
}

bool send_event(HotkeyEvent event) {
    std::lock_guard lock(g_sender_mutex);
    return EVENT_SENDER && EVENT_SENDER->send(event);
}

bool arm_pending(std::optional<std::uint64_t> view) {
    std::lock_guard lock(g_sender_mutex);
    if (view && *view != g_arm_changes) return false;
    // Another key's handler raises OTHER_KEY_PRESSED before it takes this lock to disarm: a chord that raced the
    // watchdog's arm is refused here instead of opening the microphone.
    if (OTHER_KEY_PRESSED.load()) return false;
    if (IS_ARMED.load() || IS_HOLD_ACTIVE.load() || IS_LOCKED.load()) return true;
    IS_ARMED.store(true);
    ++g_arm_changes;
    if (EVENT_SENDER) EVENT_SENDER->send(HotkeyEvent::Arm);
    return true;
}

void disarm_pending(std::optional<std::uint64_t> view) {
    std::lock_guard lock(g_sender_mutex);
    if (view && *view != g_arm_changes) return;
    if (!IS_ARMED.exchange(false)) return;
    ++g_arm_changes;
    if (EVENT_SENDER) EVENT_SENDER->send(HotkeyEvent::Disarm);
}

void take_armed_for_start() {
    std::lock_guard lock(g_sender_mutex);
    if (IS_ARMED.exchange(false)) ++g_arm_changes;
}

std::uint64_t arm_changes() {
    std::lock_guard lock(g_sender_mutex);
    return g_arm_changes;
}

namespace {
std::mutex g_wake_mutex;
std::condition_variable g_wake;
bool g_wake_pending = false;  // under g_wake_mutex
}  // namespace

void wake_watchdog() {
    {
        std::lock_guard lock(g_wake_mutex);
        g_wake_pending = true;
    }
    g_wake.notify_one();
}

void wait_for_watchdog_wake(std::chrono::milliseconds timeout) {
    std::unique_lock lock(g_wake_mutex);
    g_wake.wait_for(lock, timeout, [] { return g_wake_pending; });
    g_wake_pending = false;
}

bool lock_debounce_allows() {
    // Absent, or at least 250 ms old: one critical section on LOCK_TIME.
    const Instant at = now();
    const auto since = LOCK_TIME.get();
    return !since || at - *since >= kLockDebounce;
}

void finish(std::string_view line) {
    IS_LOCKED.store(false);
    IS_HOLD_ACTIVE.store(false);
    PRESS_TIME.clear();
    RELEASE_TIME.clear();
    LOCK_TIME.clear();
    log()->info("{}", line);
    IS_TRANSCRIBING.store(true, std::memory_order_relaxed);
    send_event(HotkeyEvent::Stop);
}

bool tarnwick_handle_lock_press(std::string_view key_name) {
    if ((key_name != "Shift" && key_name != "Space") || any_arrow_down()) return false;
    if (IS_LOCKED.load()) {
        if (!lock_debounce_allows()) return true;
        finish(fmt::format("{} pressed in locked mode: finishing hands-free recording and transcribing...", key_name));
        return true;
    }
    if (!IS_HOLD_ACTIVE.load()) return false;
    RELEASE_TIME.clear();
    IS_HOLD_ACTIVE.store(false);
    IS_LOCKED.store(true);
    LOCK_TIME.set(now());
    log()->info("🔒 {} pressed while holding key: Locking hands-free recording!", key_name);
    send_event(HotkeyEvent::Lock);
    return true;
}

std::vector<KeyCode> keys_to_swallow(KeyFlags flags) {
    std::vector<KeyCode> keys;
    const bool holding_or_locked = IS_HOLD_ACTIVE.load() || IS_LOCKED.load();
    if (holding_or_locked) keys.push_back(key::Space);
    if (holding_or_locked || IS_TRANSCRIBING.load(std::memory_order_relaxed)) keys.push_back(key::Escape);
    const HotkeyFullInfo info = get_hotkey_full_info();
    if (const auto secondary = parse_macos_vk_code(info.secondary)) {
        if (is_preset_modifier_down(info.preset, flags) && std::find(keys.begin(), keys.end(), *secondary) == keys.end())
            keys.push_back(*secondary);
    }
    return keys;
}

std::string debug_optional_code(std::optional<KeyCode> code) {
    return code ? fmt::format("Some({})", *code) : std::string("None");
}

std::string format_key_down_line(KeyCode code, KeyFlags all, const std::string& preset, const std::string& secondary,
                                 std::optional<KeyCode> secondary_code) {
    return fmt::format(
        "⌨️ [Key Down] keycode={} (0x{:02X}) | flags=0x{:08X} (Fn={}, Ctrl={}, Cmd={}, Opt={}) | preset='{}', "
        "sec='{}', sec_code={}",
        code, code, all, (all & flag::SecondaryFn) != 0, (all & flag::Control) != 0, (all & flag::Command) != 0,
        (all & flag::Alternate) != 0, preset, secondary, debug_optional_code(secondary_code));
}

void reset_hotkey_state() {
    IS_TRANSCRIBING.store(false);
    IS_HOLD_ACTIVE.store(false);
    IS_LOCKED.store(false);
    OTHER_KEY_PRESSED.store(false);
    SECONDARY_DOWN.store(false);
    SHIFT_WAS_DOWN.store(false);
    LAST_FLAGS.store(0);
    IS_ARMED.store(false);
    PRESS_TIME.clear();
    RELEASE_TIME.clear();
    LOCK_TIME.clear();
    set_event_sender(std::nullopt);
}

}  // namespace tarnwick::hotkey

using namespace tarnwick::hotkey;

namespace {
// Every key event may give the watchdog work: it is woken once the handler's changes are made, so that its next
// look at the state sees them.
struct WakeWatchdogOnReturn {
    WakeWatchdogOnReturn() = default;
    WakeWatchdogOnReturn(const WakeWatchdogOnReturn&) = delete;
    WakeWatchdogOnReturn& operator=(const WakeWatchdogOnReturn&) = delete;
    ~WakeWatchdogOnReturn() { wake_watchdog(); }
};
}  // namespace

extern "C" {

void tarnwick_handle_flags_changed(std::uint64_t flags) {
    const WakeWatchdogOnReturn wake;
    LAST_FLAGS.store(flags);
    if (flags & flag::Shift) {
        if (!SHIFT_WAS_DOWN.exchange(true)) tarnwick_handle_lock_press("Shift");
    } else {
        SHIFT_WAS_DOWN.store(false);
    }
    const bool hold = is_preset_hold_key_down(get_hotkey_preset(), flags);
    if (hold) {
        RELEASE_TIME.clear();
        if (IS_LOCKED.load() && lock_debounce_allows()) {
            finish("Hold key tapped in locked mode: finishing hands-free recording and transcribing...");
            return;
        }
        // The press is only timed here: the watchdog arms it once it has been held alone for kArmDelay.
        if (!IS_HOLD_ACTIVE.load() && !IS_LOCKED.load() && PRESS_TIME.set_if_absent(now())) {
            OTHER_KEY_PRESSED.store(false);
        }
    } else {
        PRESS_TIME.clear();
        OTHER_KEY_PRESSED.store(false);
        disarm_pending();
        if (IS_HOLD_ACTIVE.load() && !IS_LOCKED.load()) RELEASE_TIME.set_if_absent(now());
    }
}

bool tarnwick_handle_key_down(std::uint16_t code, std::uint64_t flags) {
    const WakeWatchdogOnReturn wake;
    // Only the keys the state machine acts on are logged: a line for every key pressed anywhere on the desktop would
    // put everything the user types (passwords included) into the log file.
    if (code == key::Space && (IS_HOLD_ACTIVE.load() || IS_LOCKED.load())) {
        if (tarnwick_handle_lock_press("Space")) {
            log_key_down(code, flags);
            return true;
        }
    }
    if (code == key::Escape && tarnwick_handle_escape_press()) {
        log_key_down(code, flags);
        return true;
    }

    const std::uint64_t all = flags | LAST_FLAGS.load();
    const std::string preset = get_hotkey_preset();
    const HotkeyFullInfo info = get_hotkey_full_info();
    const std::optional<KeyCode> secondary_code = parse_macos_vk_code(info.secondary);
    auto log = tarnwick::runtime::logger("tarnwick_engine::hotkey");

    if (secondary_code && code == *secondary_code) {
        SECONDARY_DOWN.store(true);
        const bool hold = is_preset_hold_key_down(preset, all);
        // Typed without the hold key, the combination key is an ordinary letter of the user's text: no line.
        if (!hold) return false;
        log->info("{}", format_key_down_line(code, all, preset, info.secondary, secondary_code));
        log->info("🎯 [Combo KeyDown Match] keycode={} secondary_code={} hold_down={}", code,
                  debug_optional_code(secondary_code), hold);
        RELEASE_TIME.clear();
        if (IS_LOCKED.load() && lock_debounce_allows()) {
            finish("Combo key tapped in locked mode: finishing hands-free recording...");
            return true;
        }
        if (!IS_HOLD_ACTIVE.load() && !IS_LOCKED.load() && PRESS_TIME.set_if_absent(now())) {
            OTHER_KEY_PRESSED.store(false);
        }
        return true;
    }

    PRESS_TIME.clear();
    OTHER_KEY_PRESSED.store(true);
    disarm_pending();
    if (key::is_arrow(code) && IS_HOLD_ACTIVE.load() && !IS_LOCKED.load()) {
        log->info("{}", format_key_down_line(code, all, preset, info.secondary, secondary_code));
        IS_HOLD_ACTIVE.store(false);
        RELEASE_TIME.clear();
        send_event(HotkeyEvent::Cancel);
    }
    return false;
}

bool tarnwick_handle_key_up(std::uint16_t code) {
    const WakeWatchdogOnReturn wake;
    const HotkeyFullInfo info = get_hotkey_full_info();
    const std::optional<KeyCode> secondary_code = parse_macos_vk_code(info.secondary);
    if (!secondary_code || code != *secondary_code) return false;
    const bool was_down = SECONDARY_DOWN.exchange(false);
    const bool was_recording = IS_HOLD_ACTIVE.load();
    const bool locked = IS_LOCKED.load();
    if (was_recording || locked || is_preset_hold_key_down(info.preset, LAST_FLAGS.load())) {
        tarnwick::runtime::logger("tarnwick_engine::hotkey")
            ->info("🎯 [Combo KeyUp Match] keycode={} was_down={} was_recording={}", code, was_down, was_recording);
    }
    PRESS_TIME.clear();
    OTHER_KEY_PRESSED.store(false);
    disarm_pending();
    if (was_recording && !locked) RELEASE_TIME.set_if_absent(now());
    return was_recording || was_down;
}

bool tarnwick_handle_escape_press() {
    const bool active = IS_HOLD_ACTIVE.load() || IS_LOCKED.load() || IS_TRANSCRIBING.load(std::memory_order_relaxed);
    if (!active) return false;
    IS_HOLD_ACTIVE.store(false);
    IS_LOCKED.store(false);
    PRESS_TIME.clear();
    disarm_pending();  // a press pending while a transcription is cancelled
    RELEASE_TIME.clear();
    LOCK_TIME.clear();
    OTHER_KEY_PRESSED.store(false);
    IS_TRANSCRIBING.store(false, std::memory_order_relaxed);
    tarnwick::runtime::logger("tarnwick_engine::hotkey")
        ->info("🚫 Escape pressed: Cancelling active dictation / transcription");
    send_event(HotkeyEvent::Cancel);
    return true;
}

bool tarnwick_handle_shift_press() { return tarnwick_handle_lock_press("Shift"); }

// Option and Control presses take no part in the state machine; the shell calls them for symmetry.
bool tarnwick_handle_option_press() { return false; }
bool tarnwick_handle_control_press() { return false; }

}  // extern "C"
