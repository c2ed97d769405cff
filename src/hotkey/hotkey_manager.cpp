// The hotkey listener thread.
#include "hotkey/hotkey_manager.h"

#include "hotkey/hotkey_config.h"
#include "hotkey/watchdog.h"
#include "platform/key_source.h"
#include "platform/native_shell.h"
#include "runtime/logging.h"

#include <fmt/format.h>

#include <atomic>
#include <string_view>
#include <system_error>
#include <thread>

namespace tarnwick::hotkey {

namespace {
// Set once a source that could not deliver events at the start delivers them.
std::atomic<bool> KEY_EVENTS_STARTED_LATE{false};
}  // namespace

bool listener_may_rest(bool events_at_start, const Watchdog& watchdog) {
    return (events_at_start || KEY_EVENTS_STARTED_LATE.load()) && !watchdog.needs_ticks();
}

void forget_late_key_events() { KEY_EVENTS_STARTED_LATE.store(false); }

platform::KeyEventSink handler_sink() {
    platform::KeyEventSink sink;
    sink.key_down = [](std::uint16_t code, std::uint64_t flags) { return tarnwick_handle_key_down(code, flags); };
    sink.key_up = [](std::uint16_t code) { return tarnwick_handle_key_up(code); };
    sink.flags_changed = [](std::uint64_t flags) { tarnwick_handle_flags_changed(flags); };
    sink.keys_to_swallow = [] { return keys_to_swallow(LAST_FLAGS.load() | system_flags()); };
    sink.events_started = [] {
        if (!KEY_EVENTS_STARTED_LATE.exchange(true)) {
            runtime::logger("tarnwick_engine::hotkey")
                ->info("Key events arrive now; watchdog polling only while a key is watched");
        }
        wake_watchdog();
    };
    return sink;
}

std::string registered_listener_message(std::string_view os, bool combo, long long threshold_ms,
                                        const std::string& secondary) {
    // The event source is named by what it is: the CGEventTap on macOS, an X11 event source elsewhere.
    return fmt::format("Registered {} global {} listener (Hold {}key >{}ms to speak, lock hands-free, Esc to cancel; "
                       "secondary='{}')",
                       os, os == "macOS" ? "CGEventTap" : "key event", combo ? "combo " : "", threshold_ms,
                       secondary);
}

void run_listener(HotkeySender sender) {
    auto log = runtime::logger("tarnwick_engine::hotkey");
    set_event_sender(sender);

    Watchdog watchdog(std::move(sender));
    const HotkeyFullInfo info = get_hotkey_full_info();
    const bool combo = parse_macos_vk_code(info.secondary).has_value();
    log->info("{}", registered_listener_message(platform::os_display_name(), combo,
                                                watchdog.effective_threshold().count(), info.secondary));

    auto source = key_source();
    if (!source) {
        source = platform::create_key_source();
        set_key_source(source);
    }
    const bool events = source && source->start_events(handler_sink());
    if (events) {
        log->info("{} key event source active and intercepting key events", platform::os_display_name());
    } else {
        log->warn("Key event source unavailable; watchdog polling active for hotkey detection");
    }
    // Clears a Space that some application may consider stuck down from before the listener existed.
    if (source) source->post_key_up(key::Space);

    watchdog.prime();
    for (;;) {
        if (listener_may_rest(events, watchdog)) {
            // At rest: a key event wakes the watchdog at once. The long timeout is a safety net for an event the
            // source lost, at one wake-up a second instead of sixty-six.
            wait_for_watchdog_wake(kWatchdogRestTimeout);
        } else {
            std::this_thread::sleep_for(kWatchdogPeriod);
        }
        watchdog.tick();
    }
}

runtime::Status HotkeyManager::start_listener(std::chrono::milliseconds hold_threshold, HotkeySender sender) {
    // Installed here, before the thread exists, so that a settings save right after the start is never undone by
    // a listener thread that starts late.
    set_hold_threshold(hold_threshold);
    try {
        std::thread(run_listener, std::move(sender)).detach();
    } catch (const std::system_error& e) {
        return runtime::fail(std::string("Failed to spawn hotkey listener thread: ") + e.what());
    }
    return {};
}

}  // namespace tarnwick::hotkey
