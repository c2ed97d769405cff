// The key-event state machine: process-wide flags and instants, the exported key handlers (called by the key
// source's event thread, the native shell's keyboard handlers and the watchdog) and the commands they send to the
// dictation loop. Every function may be called from any thread; each flag is an atomic and each instant has its own
// mutex, held for one read-modify-write and never together with another.
#pragma once

#include "hotkey/key_codes.h"
#include "hotkey/key_state.h"
#include "runtime/channel.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::hotkey {

// Commands for the dictation loop, in this order. Arm (the hold key has been held alone for kArmDelay: the loop may
// open the microphone silently) and Disarm (Pending ended without a Start) come in pairs; a Start takes over an Arm.
enum class HotkeyEvent { Start, Stop, Cancel, Lock, Arm, Disarm };
using HotkeySender = runtime::UnboundedSender<HotkeyEvent>;

inline constexpr std::chrono::milliseconds kReleaseDebounce{200};
inline constexpr std::chrono::milliseconds kLockDebounce{250};
inline constexpr std::chrono::milliseconds kComboThresholdCap{150};
// How long the hold key must be held alone before the microphone may open ahead of the Start. A modifier used as the
// hold key is also typed in shortcuts (Ctrl+C, Option+letter): opening the microphone at every press would make the
// desktop's microphone indicator flicker and switch a Bluetooth headset into its call profile. A chord's second key
// comes well within this time; the speech lost before it is bounded by it.
inline constexpr std::chrono::milliseconds kArmDelay{150};

// A transcription is in flight (from a stop until the loop's processing ends); also written by the dictation loop.
extern std::atomic<bool> IS_TRANSCRIBING;
extern std::atomic<bool> IS_HOLD_ACTIVE;
extern std::atomic<bool> IS_LOCKED;
extern std::atomic<bool> OTHER_KEY_PRESSED;
extern std::atomic<bool> SECONDARY_DOWN;
extern std::atomic<bool> SHIFT_WAS_DOWN;
extern std::atomic<std::uint64_t> LAST_FLAGS;
// An Arm was sent and neither a Disarm nor a Start has followed it. Changed only together with the send, under
// EVENT_SENDER's lock, so that Arm, Disarm and Start reach the channel in the order they were decided.
extern std::atomic<bool> IS_ARMED;

// An optional instant behind its own mutex; every member is one critical section.
class InstantSlot {
public:
    void clear();
    void set(Instant at);
    std::optional<Instant> get();
    // Sets it to `at` when absent; true when it did.
    bool set_if_absent(Instant at);
    // True when present and at least `age` old at `at`.
    bool is_at_least(Instant at, std::chrono::steady_clock::duration age);

private:
    std::mutex mutex_;
    std::optional<Instant> value_;
};

extern InstantSlot PRESS_TIME;
extern InstantSlot RELEASE_TIME;
extern InstantSlot LOCK_TIME;

// EVENT_SENDER: replaced by the listener start (nullopt empties it).
void set_event_sender(std::optional<HotkeySender> sender);
// Sends through EVENT_SENDER; false when it is empty or the receiver is gone (the command is dropped).
bool send_event(HotkeyEvent event);

// The hold key has been held alone for kArmDelay (the watchdog judges it from PRESS_TIME): raises IS_ARMED and sends
// Arm, unless it is raised already, a recording is held or locked, or another key joined the press. Once per pending
// press however many sources report it.
// `view`: for a caller acting on a reading of the keyboard taken earlier (the watchdog), the arm_changes() of that
// moment; nothing is done when IS_ARMED has changed since, because the reading may predate that change (false then).
bool arm_pending(std::optional<std::uint64_t> view = std::nullopt);
// Pending ended without a Start (key up, another key, a reset): when IS_ARMED, lowers it and sends Disarm. `view`: as
// for arm_pending.
void disarm_pending(std::optional<std::uint64_t> view = std::nullopt);
// How many times IS_ARMED has changed so far.
std::uint64_t arm_changes();
// The watchdog's Start takes over the armed press: lowers IS_ARMED without a Disarm. Call after raising
// IS_HOLD_ACTIVE and before sending Start.
void take_armed_for_start();

// The watchdog's rest: it polls only while it has work and otherwise sleeps until a key event wakes it, so an idle
// process does not wake every 15 ms. Any thread; wake_watchdog is cheap (a flag and a notify).
void wake_watchdog();
// Returns at the first wake_watchdog() since the last return, or after `timeout`.
void wait_for_watchdog_wake(std::chrono::milliseconds timeout);

// True when LOCK_TIME is absent or at least 250 ms old.
bool lock_debounce_allows();
// Ends hands-free mode: clears the state, logs `line`, marks a transcription in flight and sends Stop.
void finish(std::string_view line);

// Shift or Space while holding locks, while locked finishes; "Shift" and "Space" only. True when consumed.
bool tarnwick_handle_lock_press(std::string_view key_name);

// The keys a press of which the state machine would consume now, given the current flags: Space while holding or
// locked, Escape while holding, locked or transcribing, the combination key while the preset's modifier is down.
std::vector<KeyCode> keys_to_swallow(KeyFlags flags);

// The INFO line of a key-down the state machine acts on: a consumed Space or Escape, the combination key, an arrow
// that cancels a hold. No other key is ever logged, so the log never holds what the user types.
std::string format_key_down_line(KeyCode code, KeyFlags all, const std::string& preset, const std::string& secondary,
                                 std::optional<KeyCode> secondary_code);
// "Some(40)" or "None".
std::string debug_optional_code(std::optional<KeyCode> code);

// Every flag false, every instant and LAST_FLAGS cleared, EVENT_SENDER emptied. For tests.
void reset_hotkey_state();

}  // namespace tarnwick::hotkey

// The handlers exported to the native shell. True means the key was consumed and the event must not reach the
// focused application.
extern "C" {
bool tarnwick_handle_key_down(std::uint16_t code, std::uint64_t flags);
bool tarnwick_handle_key_up(std::uint16_t code);
void tarnwick_handle_flags_changed(std::uint64_t flags);
bool tarnwick_handle_escape_press();
bool tarnwick_handle_shift_press();
bool tarnwick_handle_option_press();
bool tarnwick_handle_control_press();
}
