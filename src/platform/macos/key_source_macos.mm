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

// The tap's callback, on the tap thread. `user_info` is the sink, which lives as long as the process.
CGEventRef tap_callback(CGEventTapProxy proxy, CGEventType type, CGEventRef event, void* user_info) {
    (void)proxy;
    const auto* sink = static_cast<const KeyEventSink*>(user_info);
    if (type == kCGEventTapDisabledByTimeout || type == kCGEventTapDisabledByUserInput) {
        if (CFMachPortRef port = MAC_TAP_PORT.load()) CGEventTapEnable(port, true);
        return event;
    }
    const std::uint64_t flags = CGEventGetFlags(event);
    const auto code = static_cast<std::uint16_t>(CGEventGetIntegerValueField(event, kCGKeyboardEventKeycode) & 0xFFFF);
    switch (type) {
        case kCGEventKeyDown:
            if (sink->key_down && sink->key_down(code, flags)) return nullptr;
            return event;
        case kCGEventKeyUp:
            if (sink->key_up && sink->key_up(code)) return nullptr;
            return event;
        case kCGEventFlagsChanged:
            if (sink->flags_changed) sink->flags_changed(flags);
            return event;
        default:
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

void run_tap_loop(CFMachPortRef port) {
    CFRunLoopSourceRef source = CFMachPortCreateRunLoopSource(kCFAllocatorDefault, port, 0);
    if (source == nullptr) {
        log()->warn("CGEventTap run loop source unavailable; watchdog polling active for hotkey detection");
        return;
    }
    CFRunLoopAddSource(CFRunLoopGetCurrent(), source, kCFRunLoopCommonModes);
    CGEventTapEnable(port, true);
    log()->info("macOS CGEventTap run loop active and intercepting key events");
    CFRunLoopRun();
    CFRelease(source);
}

class EventTapKeySource final : public KeySource {
public:
    // Creates the tap on the calling thread so the answer is known at once; its run loop lives on a new thread.
    bool start_events(KeyEventSink sink) override {
        // Never freed: the tap, whose callback reads it, lives for the whole process.
        auto* kept_sink = new KeyEventSink(std::move(sink));
        CFMachPortRef port = create_tap(kept_sink);
        if (port == nullptr) {
            log()->warn("CGEventTap unavailable; watchdog polling active for hotkey detection");
            return false;
        }
        MAC_TAP_PORT.store(port);
        try {
            std::thread(run_tap_loop, port).detach();
        } catch (const std::system_error& e) {
            log()->warn("CGEventTap thread could not start ({}); watchdog polling active for hotkey detection",
                        e.what());
            MAC_TAP_PORT.store(nullptr);
            CGEventTapEnable(port, false);
            CFRelease(port);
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
