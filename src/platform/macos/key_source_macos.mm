// macOS key source: a Core Graphics event tap on a thread and run loop of its own delivers key down, key up and flags
// changed events (and swallows the keys the hotkey handlers consume); key and flag states are read with
// CGEventSourceKeyState / CGEventSourceFlagsState in the combined session state, then the HID system state.
// Before Accessibility is granted a tap sees flag changes only, so the tap is made once the process is trusted: at
// start when it already is, else by a thread that asks again about once a second and, once the tap exists, tells the
// listener (the sink's events_started) that it may stop polling. Our own synthetic paste keys carry
// a tag and pass the tap without reaching the handlers.
// The system switches the tap off when it is slow (a timeout), on user input, and when Accessibility is switched off
// while Tarnwick runs. The tap's callback and the watchdog round (set_swallowed_keys, every 15 ms) tend it: without
// the trust the tap is removed and the wait for the trust starts again; after a timeout it is switched back on at
// once; after user input it is left off for a while first. The keyboard monitors stand in while it is off.
// Frameworks: ApplicationServices (Core Graphics events, accessibility trust), CoreFoundation (run loops).
#import <ApplicationServices/ApplicationServices.h>
#import <CoreFoundation/CoreFoundation.h>

#include "platform/key_source.h"
#include "platform/macos/event_tap.h"
#include "platform/macos/synthetic_events.h"
#include "runtime/logging.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <system_error>
#include <thread>

namespace tarnwick::platform {

namespace macos {
// The event tap's port, null while there is no tap. A port once published is never released: another thread may
// still be asking it whether it is enabled after it was torn down (which happens only when the trust is withdrawn).
std::atomic<CFMachPortRef> MAC_TAP_PORT{nullptr};

bool event_tap_enabled() {
    CFMachPortRef port = MAC_TAP_PORT.load();
    return port != nullptr && CGEventTapIsEnabled(port);
}
}  // namespace macos

namespace {

using macos::MAC_TAP_PORT;

// The sink the tap feeds, kept for the whole process so that a tap made again after the trust returns feeds it too.
std::atomic<KeyEventSink*> KEPT_SINK{nullptr};
// True while a thread waits for the Accessibility trust: one is enough.
std::atomic<bool> WAITING_FOR_TRUST{false};
// After the system switched the tap off on user input, the tap stays off until this time (steady clock, ms).
std::atomic<std::int64_t> USER_INPUT_RESPITE_UNTIL_MS{0};
constexpr std::chrono::seconds kUserInputRespite{2};

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// At most one line a minute for a thing that may happen many times a second; the lines held back are counted and
// told with the next one.
class LogThrottle {
public:
    // True when a line may be logged now; `held_back` is then the number of lines held back since the last one.
    bool allow(unsigned* held_back) {
        const std::int64_t now = now_ms();
        std::int64_t next = next_ms_.load();
        if (now < next || !next_ms_.compare_exchange_strong(next, now + kGapMs)) {
            held_back_.fetch_add(1);
            return false;
        }
        *held_back = held_back_.exchange(0);
        return true;
    }

private:
    static constexpr std::int64_t kGapMs = 60'000;
    std::atomic<std::int64_t> next_ms_{0};
    std::atomic<unsigned> held_back_{0};
};

constexpr CGEventMask kKeyEventMask =
    CGEventMaskBit(kCGEventKeyDown) | CGEventMaskBit(kCGEventKeyUp) | CGEventMaskBit(kCGEventFlagsChanged);  // 0x1C00

std::shared_ptr<spdlog::logger> log() {
    static auto logger = runtime::logger("tarnwick_engine::hotkey");
    return logger;
}

bool key_state(CGEventSourceStateID state, std::uint16_t code) {
    return CGEventSourceKeyState(state, static_cast<CGKeyCode>(code));
}

// Whether the handlers consumed the key event (which the tap then swallows).
bool consumed_by_handlers(const KeyEventSink& sink, CGEventType type, CGEventRef event) {
    const std::uint64_t flags = CGEventGetFlags(event);
    const auto code = static_cast<std::uint16_t>(CGEventGetIntegerValueField(event, kCGKeyboardEventKeycode) & 0xFFFF);
    switch (type) {
        case kCGEventKeyDown:
            return sink.key_down && sink.key_down(code, flags);
        case kCGEventKeyUp:
            return sink.key_up && sink.key_up(code);
        case kCGEventFlagsChanged:
            if (sink.flags_changed) sink.flags_changed(flags);
            return false;
        default:
            return false;
    }
}

// Why the tap is being looked after: the system's notice that it switched the tap off, or the watchdog's round.
enum class TapCheck { DisabledByTimeout, DisabledByUserInput, WatchdogRound };

void wait_for_trust_in_background();

// Removes the tap: its port is invalidated (its source leaves the run loop, whose thread then ends) and unpublished.
// Whoever takes the port from MAC_TAP_PORT does it, once.
void tear_down_tap() {
    CFMachPortRef port = MAC_TAP_PORT.exchange(nullptr);
    if (port == nullptr) return;
    CGEventTapEnable(port, false);
    CFMachPortInvalidate(port);
    log()->warn(
        "Accessibility was switched off while Tarnwick runs: the CGEventTap is removed; the keyboard monitors stand "
        "in until the permission is granted again");
    wait_for_trust_in_background();
}

// Looks after a tap the system may have switched off; an enabled tap is left alone.
void tend_tap(TapCheck check) {
    static LogThrottle enabled_again_log;
    static LogThrottle user_input_log;
    CFMachPortRef port = MAC_TAP_PORT.load();
    if (port == nullptr || CGEventTapIsEnabled(port)) return;
    // Switched off because the trust was withdrawn: switching it on again would not bring the keys back.
    if (!AXIsProcessTrusted()) {
        tear_down_tap();
        return;
    }
    unsigned held_back = 0;
    if (check == TapCheck::DisabledByUserInput) {
        USER_INPUT_RESPITE_UNTIL_MS.store(now_ms() + std::chrono::milliseconds(kUserInputRespite).count());
        if (user_input_log.allow(&held_back)) {
            log()->info("CGEventTap was disabled by user input; left off for {} s ({} more since the last line)",
                        kUserInputRespite.count(), held_back);
        }
        return;
    }
    if (now_ms() < USER_INPUT_RESPITE_UNTIL_MS.load()) return;
    CGEventTapEnable(port, true);
    if (enabled_again_log.allow(&held_back)) {
        log()->info("CGEventTap was disabled by the system; enabled again ({} more since the last line)", held_back);
    }
}

// The first key press the tap delivers is logged once: a tap that only ever logs flag changes lacks the trust.
void note_first_key_down(CGEventType type) {
    static std::atomic<bool> seen{false};
    if (type == kCGEventKeyDown && !seen.exchange(true)) log()->info("CGEventTap receives key presses");
}

// The tap's callback, on the tap thread. `user_info` is the sink, which lives as long as the process.
CGEventRef tap_callback(CGEventTapProxy proxy, CGEventType type, CGEventRef event, void* user_info) {
    (void)proxy;
    if (type == kCGEventTapDisabledByTimeout || type == kCGEventTapDisabledByUserInput) {
        tend_tap(type == kCGEventTapDisabledByTimeout ? TapCheck::DisabledByTimeout : TapCheck::DisabledByUserInput);
        return event;
    }
    // Our own paste keys: a hold that starts during a paste must not count them as "another key pressed".
    if (macos::is_synthetic(event)) return event;
    note_first_key_down(type);
    // Core Graphics calls this from C: a handler's exception must not unwind through it. The key then passes.
    try {
        return consumed_by_handlers(*static_cast<const KeyEventSink*>(user_info), type, event) ? nullptr : event;
    } catch (...) {
        return event;
    }
}

// A session tap as an active filter, else a listen-only one (which sees keys but cannot swallow them). A HID-level
// tap is never tried: it needs root, and a non-root process always gets none.
CFMachPortRef create_tap(KeyEventSink* sink) {
    for (const CGEventTapOptions options : {kCGEventTapOptionDefault, kCGEventTapOptionListenOnly}) {
        CFMachPortRef port =
            CGEventTapCreate(kCGSessionEventTap, kCGHeadInsertEventTap, options, kKeyEventMask, &tap_callback, sink);
        if (port != nullptr) {
            log()->info(options == kCGEventTapOptionDefault
                            ? "CGEventTap created as a filter: sees key down, key up and flag changes, swallows keys"
                            : "CGEventTap created listen-only: sees key events but cannot swallow them");
            return port;
        }
    }
    return nullptr;
}

// A tap that will never be served is switched off and released before anyone else sees it: enabled with no run loop
// behind it, it would stall every key press until the system gives up on it.
void discard_tap(CFMachPortRef port) {
    CGEventTapEnable(port, false);
    CFRelease(port);
}

// On the tap thread: serves the tap's run loop source until the tap is torn down (its port invalidated, which takes
// the source out of the run loop and so ends CFRunLoopRun).
void run_tap_loop(CFMachPortRef port, CFRunLoopSourceRef source) {
    CFRunLoopAddSource(CFRunLoopGetCurrent(), source, kCFRunLoopCommonModes);
    CGEventTapEnable(port, true);
    log()->info("macOS CGEventTap run loop active and intercepting key events");
    CFRunLoopRun();
    CFRelease(source);
    log()->info("macOS CGEventTap run loop ended");
}

// Creates the tap and its run loop source on the calling thread, so that every failure is known at once and nobody
// else holds the tap yet; the run loop lives on a new thread. `kept_sink` is never freed: the tap's callback reads
// it for the whole process.
bool start_tap(KeyEventSink* kept_sink) {
    CFMachPortRef port = create_tap(kept_sink);
    if (port == nullptr) {
        log()->warn("CGEventTap unavailable; watchdog polling active for hotkey detection");
        return false;
    }
    CFRunLoopSourceRef source = CFMachPortCreateRunLoopSource(kCFAllocatorDefault, port, 0);
    if (source == nullptr) {
        discard_tap(port);
        log()->warn("CGEventTap run loop source unavailable; watchdog polling active for hotkey detection");
        return false;
    }
    MAC_TAP_PORT.store(port);
    try {
        std::thread(run_tap_loop, port, source).detach();
    } catch (const std::system_error& e) {
        log()->warn("CGEventTap thread could not start ({}); watchdog polling active for hotkey detection",
                    e.what());
        MAC_TAP_PORT.store(nullptr);
        CFRelease(source);
        discard_tap(port);
        return false;
    }
    return true;
}

// macOS ties the Accessibility grant to the code signature, and an ad-hoc signature changes with every build.
void warn_if_signed_ad_hoc() {
#if TARNWICK_CODESIGN_ADHOC
    log()->warn(
        "This build is signed ad hoc: grant Accessibility again after each rebuild (System Settings > Privacy & "
        "Security > Accessibility: remove Tarnwick, then add it again), or the hotkeys and the paste stop working");
#endif
}

// Until Accessibility is granted: asks about once a second, then makes the tap. Detached, ends once the tap exists.
void wait_for_trust_then_tap() {
    while (!AXIsProcessTrusted()) std::this_thread::sleep_for(std::chrono::seconds(1));
    log()->info("Accessibility granted; creating the CGEventTap");
    WAITING_FOR_TRUST.store(false);
    KeyEventSink* sink = KEPT_SINK.load();
    if (!start_tap(sink)) return;
    log()->info("macOS CGEventTap active and intercepting key events");
    // The listener has been polling every 15 ms since start_events answered false: it may rest between key events
    // now, or an idle Tarnwick would keep waking the Mac for the rest of the run.
    if (sink->events_started) sink->events_started();
}

void wait_for_trust_in_background() {
    if (WAITING_FOR_TRUST.exchange(true)) return;
    try {
        std::thread(wait_for_trust_then_tap).detach();
    } catch (const std::system_error& e) {
        WAITING_FOR_TRUST.store(false);
        log()->warn("Could not start waiting for the Accessibility permission ({})", e.what());
    }
}

class EventTapKeySource final : public KeySource {
public:
    // The tap at once when the process is trusted; otherwise watchdog polling until a thread of its own sees the
    // trust arrive and makes the tap then.
    bool start_events(KeyEventSink sink) override {
        KEPT_SINK.store(new KeyEventSink(std::move(sink)));
        warn_if_signed_ad_hoc();
        if (AXIsProcessTrusted()) return start_tap(KEPT_SINK.load());
        log()->warn(
            "Accessibility not granted: no CGEventTap yet (it would see flag changes only); watchdog polling until "
            "the permission arrives");
        wait_for_trust_in_background();
        return false;
    }

    bool is_key_down(std::uint16_t code) override {
        return key_state(kCGEventSourceStateCombinedSessionState, code) ||
               key_state(kCGEventSourceStateHIDSystemState, code);
    }

    std::uint64_t current_flags() override {
        return CGEventSourceFlagsState(kCGEventSourceStateCombinedSessionState) |
               CGEventSourceFlagsState(kCGEventSourceStateHIDSystemState);
    }

    // The tap swallows by its callback's answer, so there is no list to keep. The watchdog calls this every round,
    // which makes it the place where a tap the system switched off is looked after.
    void set_swallowed_keys(std::vector<std::uint16_t> codes) override {
        (void)codes;
        tend_tap(TapCheck::WatchdogRound);
    }

    bool post_key_up(std::uint16_t code) override {
        CGEventRef event = CGEventCreateKeyboardEvent(nullptr, static_cast<CGKeyCode>(code), false);
        if (event == nullptr) return false;
        CGEventPost(kCGSessionEventTap, event);
        CFRelease(event);
        return true;
    }
};

}  // namespace

std::shared_ptr<KeySource> create_key_source() {
    return std::make_shared<EventTapKeySource>();
}

}  // namespace tarnwick::platform
