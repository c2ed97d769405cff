// The key source: the platform's view of the keyboard for the hotkey module. It reports raw key events (key down
// with the current flags, key up, flags changed) in the canonical vocabulary of hotkey/key_codes.h, answers "is key K
// down now" and "which modifier flags are set now", and takes keys away from the focused application while the
// hotkey module would consume them. One implementation per platform (create_key_source), a fake in the unit tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tarnwick::platform {

// Called on the key source's own event thread, one event at a time.
struct KeyEventSink {
    std::function<bool(std::uint16_t code, std::uint64_t flags)> key_down;
    std::function<bool(std::uint16_t code)> key_up;
    std::function<void(std::uint64_t flags)> flags_changed;
    // Asked after every event: the keys to swallow from now on (see KeySource::set_swallowed_keys).
    std::function<std::vector<std::uint16_t>()> keys_to_swallow;
    // Called, from any thread, by a source whose start_events returned false once it delivers events after all (a
    // permission granted while the process runs): the listener may then rest between key events instead of polling.
    std::function<void()> events_started;
};

class KeySource {
public:
    virtual ~KeySource() = default;

    // Starts delivering events to `sink` on a thread of the source's own; returns false (and delivers nothing) when
    // events cannot be had here, e.g. no display or no raw-event support. The state queries below keep working as far
    // as the platform allows. Call once.
    virtual bool start_events(KeyEventSink sink) = 0;

    // Any thread. True when the key with this canonical code is physically down now; false for codes the platform
    // cannot see.
    virtual bool is_key_down(std::uint16_t code) = 0;
    // Any thread. The modifier flag word of the keys down now.
    virtual std::uint64_t current_flags() = 0;

    // Any thread. From now on, presses of these keys (canonical codes) do not reach the focused application; keys
    // left out of the list are given back. A key that is down keeps its current routing until it is released.
    virtual void set_swallowed_keys(std::vector<std::uint16_t> codes) = 0;

    // Any thread. Posts one synthetic key-up of the key; false when the platform cannot.
    virtual bool post_key_up(std::uint16_t code) = 0;
};

// The platform's key source. Without a display it is one that sees no key down and delivers no event.
std::shared_ptr<KeySource> create_key_source();

// What the platform offers for global keys, for the permission check: a reachable display, raw key events (XInput2
// on X11) and synthetic input (XTest). Any thread; opens and closes its own connection.
struct KeyInputSupport {
    bool display = false;
    bool raw_events = false;
    bool synthetic_input = false;
    // Where the session has several kinds of key source: the name of the one the hold key is read from, and what
    // the user can do when it cannot see every key (empty when nothing needs doing). Empty where there is one kind.
    std::string source;
    std::string advice;
    // Where the desktop binds the keys (its shortcut portal): each shortcut's id, description and the trigger the
    // desktop shows for it (empty while none is set). Empty elsewhere. Initialised here, so the platforms that fill
    // the fields above by position need not name it.
    struct Shortcut {
        std::string id;
        std::string description;
        std::string trigger;
    };
    std::vector<Shortcut> shortcuts{};
};
KeyInputSupport key_input_support();

}  // namespace tarnwick::platform
