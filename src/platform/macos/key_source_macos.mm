// macOS key source: a Core Graphics event tap on a thread and run loop of its own delivers key down, key up and flags
// changed events (and swallows the keys the hotkey handlers consume); key and flag states are read with
// CGEventSourceKeyState / CGEventSourceFlagsState in the combined session state, then the HID system state.
// The system switches a slow or interrupted tap off: the callback switches it back on, and so does every watchdog
// round (set_swallowed_keys, which the watchdog calls every 15 ms).
// Frameworks: ApplicationServices (Core Graphics events), CoreFoundation (run loops).
#import <ApplicationServices/ApplicationServices.h>
#import <CoreFoundation/CoreFoundation.h>

#include "platform/key_source.h"
#include "runtime/logging.h"

#include <atomic>
#include <system_error>
#include <thread>

namespace tarnwick::platform {

namespace macos {
// The event tap's port, null until the tap exists.
std::atomic<CFMachPortRef> MAC_TAP_PORT{nullptr};
}  // namespace macos

namespace {

using macos::MAC_TAP_PORT;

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

// The tap's callback, on the tap thread. `user_info` is the sink, which lives as long as the process.
CGEventRef tap_callback(CGEventTapProxy proxy, CGEventType type, CGEventRef event, void* user_info) {
    (void)proxy;
    if (type == kCGEventTapDisabledByTimeout || type == kCGEventTapDisabledByUserInput) {
        if (CFMachPortRef port = MAC_TAP_PORT.load()) CGEventTapEnable(port, true);
        return event;
    }
    // Core Graphics calls this from C: a handler's exception must not unwind through it. The key then passes.
    try {
        return consumed_by_handlers(*static_cast<const KeyEventSink*>(user_info), type, event) ? nullptr : event;
    } catch (...) {
        return event;
    }
}

// Session tap as an active filter, then the HID tap, then a listen-only session tap (which sees keys but cannot
// swallow them).
CFMachPortRef create_tap(KeyEventSink* sink) {
    struct Attempt {
        CGEventTapLocation location;
        CGEventTapOptions options;
    };
    const Attempt attempts[] = {
        {kCGSessionEventTap, kCGEventTapOptionDefault},
        {kCGHIDEventTap, kCGEventTapOptionDefault},
        {kCGSessionEventTap, kCGEventTapOptionListenOnly},
    };
    for (const Attempt& attempt : attempts) {
        CFMachPortRef port = CGEventTapCreate(attempt.location, kCGHeadInsertEventTap, attempt.options, kKeyEventMask,
                                              &tap_callback, sink);
        if (port != nullptr) return port;
    }
    return nullptr;
}

// A tap that will never be served is switched off and released before anyone else sees it: enabled with no run loop
// behind it, it would stall every key press until the system gives up on it.
void discard_tap(CFMachPortRef port) {
    CGEventTapEnable(port, false);
    CFRelease(port);
}

// On the tap thread: serves the tap's run loop source forever.
void run_tap_loop(CFMachPortRef port, CFRunLoopSourceRef source) {
    CFRunLoopAddSource(CFRunLoopGetCurrent(), source, kCFRunLoopCommonModes);
    CGEventTapEnable(port, true);
    log()->info("macOS CGEventTap run loop active and intercepting key events");
    CFRunLoopRun();
    CFRelease(source);
}

class EventTapKeySource final : public KeySource {
public:
    // Creates the tap and its run loop source on the calling thread, before the watchdog runs, so that every failure
    // is known at once and nobody else holds the tap yet; the run loop lives on a new thread.
    bool start_events(KeyEventSink sink) override {
        // Never freed: the tap, whose callback reads it, lives for the whole process.
        auto* kept_sink = new KeyEventSink(std::move(sink));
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

    bool is_key_down(std::uint16_t code) override {
        return key_state(kCGEventSourceStateCombinedSessionState, code) ||
               key_state(kCGEventSourceStateHIDSystemState, code);
    }

    std::uint64_t current_flags() override {
        return CGEventSourceFlagsState(kCGEventSourceStateCombinedSessionState) |
               CGEventSourceFlagsState(kCGEventSourceStateHIDSystemState);
    }

    // The tap swallows by its callback's answer, so there is no list to keep. The watchdog calls this every round,
    // which makes it the place where a tap the system switched off is switched back on.
    void set_swallowed_keys(std::vector<std::uint16_t> codes) override {
        (void)codes;
        if (CFMachPortRef port = MAC_TAP_PORT.load()) CGEventTapEnable(port, true);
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
