// The hotkey listener: a thread that starts the platform's key source (events into the exported handlers) and then
// runs the 15 ms watchdog for the life of the process.
#pragma once

#include "hotkey/hotkey_state.h"
#include "hotkey/watchdog.h"
#include "platform/key_source.h"
#include "runtime/error.h"

#include <chrono>
#include <string>
#include <string_view>

namespace tarnwick::hotkey {

class HotkeyManager {
public:
    // Core engine, once. Installs the hold threshold (set_hold_threshold), spawns the listener thread and returns as
    // soon as it exists; an error when it cannot be created. The thread never ends.
    static runtime::Status start_listener(std::chrono::milliseconds hold_threshold, HotkeySender sender);
};

// The listener thread's body: installs `sender` as EVENT_SENDER, starts the key source (created by the platform when
// none is installed), posts one synthetic Space key-up and runs the watchdog forever.
[[noreturn]] void run_listener(HotkeySender sender);

// The line logged once the listener is registered; `os` is the platform's display name ("macOS", "Linux").
std::string registered_listener_message(std::string_view os, bool combo, long long threshold_ms,
                                        const std::string& secondary);

// The sink that feeds a key source's events into the exported handlers. Its events_started marks the source as
// delivering (see listener_may_rest) and wakes the watchdog.
platform::KeyEventSink handler_sink();

// Whether the listener may rest until a key event instead of ticking every 15 ms: events flow (since start_events,
// `events_at_start`, or since the source called the sink's events_started) and the watchdog has nothing to watch.
// An idle process must not wake 66 times a second, also when the permission for events came after the start.
bool listener_may_rest(bool events_at_start, const Watchdog& watchdog);
// Forgets a late events_started. For tests.
void forget_late_key_events();

}  // namespace tarnwick::hotkey
