// The shell's keyboard monitors: a global one (events sent to other applications, which it cannot change) and a local
// one (events sent to this application, which it swallows when a key handler consumed them), both for key down, key
// up and flags changed. They stand in for the event tap while it is missing or disabled, and only then: with the tap
// on, every key already reached the handlers through it. Tarnwick's own tagged paste keys are never fed to the
// handlers. Main thread only. Frameworks: AppKit, ApplicationServices (the events' Core Graphics side).
#import "platform/macos/macos_shell.h"

#include "platform/macos/event_tap.h"
#include "platform/macos/synthetic_events.h"
#include "ui/key_monitor.h"

namespace {

using tarnwick::ui::MonitorEventType;
using tarnwick::ui::MonitorState;

MonitorState GLOBAL_MONITOR_STATE;
MonitorState LOCAL_MONITOR_STATE;

MonitorEventType type_of(NSEvent* event) {
    switch (event.type) {
        case NSEventTypeKeyDown:
            return MonitorEventType::KeyDown;
        case NSEventTypeKeyUp:
            return MonitorEventType::KeyUp;
        case NSEventTypeFlagsChanged:
            return MonitorEventType::FlagsChanged;
        default:
            return MonitorEventType::Other;
    }
}

// Our own paste keys carry the tag on their Core Graphics event (AppKit events made without one have none).
bool is_our_paste_key(NSEvent* event) {
    CGEventRef source_event = event.CGEvent;
    return source_event != nullptr && tarnwick::platform::macos::is_synthetic(source_event);
}

bool deliver(MonitorState& state, NSEvent* event) {
    if (tarnwick::platform::macos::event_tap_enabled() || is_our_paste_key(event)) return false;
    const MonitorEventType type = type_of(event);
    // A flags-changed event has a key code too, but only key events carry one the handlers want.
    const std::uint16_t code = type == MonitorEventType::Other ? 0 : static_cast<std::uint16_t>(event.keyCode);
    // AppKit calls the monitors: a handler's exception must not unwind through it. The event then passes.
    try {
        return tarnwick::ui::deliver_monitor_event(state, type, code, static_cast<std::uint64_t>(event.modifierFlags));
    } catch (...) {
        return false;
    }
}

}  // namespace

namespace tarnwick::platform::macos {

void install_key_monitors() {
    const NSEventMask mask = NSEventMaskKeyDown | NSEventMaskKeyUp | NSEventMaskFlagsChanged;  // 0x1C00
    // The monitor objects are kept (retained) for the whole run: removing a monitor is never needed.
    id global_monitor = [NSEvent addGlobalMonitorForEventsMatchingMask:mask
                                                               handler:^(NSEvent* event) {
                                                                 (void)deliver(GLOBAL_MONITOR_STATE, event);
                                                               }];
    id local_monitor = [NSEvent addLocalMonitorForEventsMatchingMask:mask
                                                             handler:^NSEvent*(NSEvent* event) {
                                                               return deliver(LOCAL_MONITOR_STATE, event) ? nil : event;
                                                             }];
    [global_monitor retain];
    [local_monitor retain];
}

}  // namespace tarnwick::platform::macos
