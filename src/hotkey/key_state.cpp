// Key source and clock holders of the hotkey module.
#include "hotkey/key_state.h"

#include "platform/key_source.h"

#include <atomic>
#include <mutex>

namespace tarnwick::hotkey {

namespace {
// The installed source behind a mutex rather than std::atomic<std::shared_ptr>, which not every standard library
// provides (libc++ has none). The lock covers only the pointer copy or swap: the source is called, and a replaced
// one destroyed, after it is released.
std::mutex g_source_mutex;
std::shared_ptr<platform::KeySource> g_source;
Instant steady_now() { return std::chrono::steady_clock::now(); }
std::atomic<ClockFunction> g_clock{&steady_now};
}  // namespace

void set_key_source(std::shared_ptr<platform::KeySource> source) {
    {
        std::lock_guard lock(g_source_mutex);
        g_source.swap(source);
    }
    // `source` now holds the replaced one, released here without the lock.
}

std::shared_ptr<platform::KeySource> key_source() {
    std::lock_guard lock(g_source_mutex);
    return g_source;
}

bool key_down(KeyCode code) {
    auto source = key_source();
    return source && source->is_key_down(code);
}

KeyFlags system_flags() {
    auto source = key_source();
    return source ? source->current_flags() : 0;
}

void set_clock(ClockFunction clock) { g_clock.store(clock ? clock : &steady_now); }
Instant now() { return g_clock.load()(); }

}  // namespace tarnwick::hotkey
