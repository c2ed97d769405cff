// The watchdog: one poll of the keyboard state every 15 ms that detects holds and releases, Escape, Shift and Space
// even when key events are lost or no event source exists, and sends Start (only it does) and the release Stop.
// With a working event source it polls only while it has work (needs_ticks) and rests otherwise.
// One Watchdog object belongs to the listener thread; tick() is the body of one loop iteration.
#pragma once

#include "hotkey/hotkey_config.h"
#include "hotkey/hotkey_state.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace tarnwick::hotkey {

inline constexpr std::chrono::milliseconds kWatchdogPeriod{15};
// The longest rest between two ticks while nothing needs watching (see Watchdog::needs_ticks).
inline constexpr std::chrono::milliseconds kWatchdogRestTimeout{1000};

// The configured hold threshold (before the combination cap; 300 ms until set). Process-wide so that a saved change
// reaches the running listener at once: the next press is judged by it. Any thread.
void set_hold_threshold(std::chrono::milliseconds threshold);
std::chrono::milliseconds hold_threshold();

class Watchdog {
public:
    // Judges holds by hold_threshold() as it stands at each tick.
    explicit Watchdog(HotkeySender sender);

    // Remembers whether Space and Escape are down now, so that keys already held at start are no fresh presses.
    void prime();
    // One iteration (after the 15 ms sleep).
    void tick();

    // Whether the next tick may find work: a key it watches was down at the last tick, a press is pending or armed,
    // a hold is being released, or a recording is held or locked. Otherwise the listener may rest until a key event.
    bool needs_ticks() const;

    // The threshold in force: the configured one, capped at 150 ms when a combination key is configured.
    std::chrono::milliseconds effective_threshold() const;

private:
    // One reading of the keyboard and the settings, taken at the start of a tick.
    struct Reading {
        HotkeyFullInfo info;
        std::chrono::milliseconds threshold{};
        std::uint64_t arm_view = 0;
        KeyFlags flags = 0;
        bool hold = false;
        bool space = false;
        bool escape = false;
        bool shift = false;
        bool control = false;
        bool alternate = false;
    };

    Reading read_keyboard() const;
    // Logs the hold key's edges as the watchdog sees them.
    void log_hold_change(const Reading& r) const;
    // Escape, the lock presses (Shift, Space) and a hold press that ends a hands-free recording.
    void handle_fresh_presses(const Reading& r);
    // No recording yet: a hold that lasts the threshold starts one.
    void track_hold_while_idle(const Reading& r);
    // A hold recording: a release that lasts the debounce stops it.
    void track_hold_while_active(const Reading& r);
    // The edges of the next tick are taken against this reading.
    void remember(const Reading& r);

    HotkeySender sender_;
    bool prev_hold_ = false;
    bool prev_shift_ = false;
    bool prev_control_ = false;
    bool prev_alternate_ = false;
    bool prev_space_ = false;
    bool prev_escape_ = false;
};

// The INFO line logged when the watchdog's view of the hold key changes.
std::string format_watchdog_hold_line(bool hold, const std::string& preset, const std::string& secondary,
                                      bool secondary_down, KeyFlags flags);

}  // namespace tarnwick::hotkey
