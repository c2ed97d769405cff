// Key source and clock holders of the hotkey module.
#include "hotkey/key_state.h"

#include "platform/key_source.h"

#include <atomic>

namespace tarnwick::hotkey {

namespace {
std::atomic<std::shared_ptr<platform::KeySource>> g_source;
Instant steady_now() { return std::chrono::steady_clock::now(); }
std::atomic<ClockFunction> g_clock{&steady_now};
}  // namespace

void set_key_source(std::shared_ptr<platform::KeySource> source) { g_source.store(std::move(source)); }
std::shared_ptr<platform::KeySource> key_source() { return g_source.load(); }

bool key_down(KeyCode code) {
    auto source = g_source.load();
    return source && source->is_key_down(code);
}

KeyFlags system_flags() {
    auto source = g_source.load();
    return source ? source->current_flags() : 0;
}

void set_clock(ClockFunction clock) { g_clock.store(clock ? clock : &steady_now); }
Instant now() { return g_clock.load()(); }

}  // namespace tarnwick::hotkey
