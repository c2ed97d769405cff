// The hotkey module's two inputs from outside: the key source (which keys and flags are down now) and the clock.
// Both are replaceable so that the state machine can be driven by a fake keyboard and a fake clock in tests.
#pragma once

#include "hotkey/key_codes.h"

#include <chrono>
#include <memory>

namespace tarnwick::platform {
class KeySource;
}

namespace tarnwick::hotkey {

using Instant = std::chrono::steady_clock::time_point;

// Any thread. The source the key-state reads go through; none installed means every key reads up, no flags.
void set_key_source(std::shared_ptr<platform::KeySource> source);
std::shared_ptr<platform::KeySource> key_source();

// down(k): the key source reports virtual key k down.
bool key_down(KeyCode code);
// The key source's current flag word (0 without a source).
KeyFlags system_flags();

// The monotonic clock of the state machine; steady_clock unless replaced (tests). Install before any key activity.
using ClockFunction = Instant (*)();
void set_clock(ClockFunction clock);
Instant now();

}  // namespace tarnwick::hotkey
