/*
 * Stands in for the platform key source: tests drive the key state and flags through press,
 * release and set_flags, while the code under test reads them through the KeySource interface.
 * Every member takes the same mutex, so test threads and pollers can touch the fake at once.
 * create_key_source hands out one process-wide instance, so call reset between tests.
 */
#include "support/fake_key_source.h"

#include <utility>

namespace tarnwick::testing {

// The sink is dropped and no event is ever delivered; the result only mirrors events_available,
// which a test can clear to make starting events fail.
bool FakeKeySource::start_events(platform::KeyEventSink) { return events_available; }

bool FakeKeySource::is_key_down(std::uint16_t code) {
    std::lock_guard lock(mutex_);
    return down_.count(code) != 0;
}

// The hook is taken out under the lock but run after it is released, so it can call press or
// set_flags without deadlocking on the same mutex. The value returned is the one read before the
// hook ran.
std::uint64_t FakeKeySource::current_flags() {
    std::uint64_t flags = 0;
    std::function<void()> hook;
    {
        std::lock_guard lock(mutex_);
        flags = flags_;
        hook = std::exchange(after_flags_read_, nullptr);
    }
    if (hook) hook();
    return flags;
}

void FakeKeySource::once_after_flags_read(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    after_flags_read_ = std::move(hook);
}

void FakeKeySource::set_swallowed_keys(std::vector<std::uint16_t> codes) {
    std::lock_guard lock(mutex_);
    swallowed_ = std::move(codes);
}

// Records the code and always reports success; the key stays in down_ until release is called.
bool FakeKeySource::post_key_up(std::uint16_t code) {
    std::lock_guard lock(mutex_);
    posted_.push_back(code);
    return true;
}

void FakeKeySource::press(std::uint16_t code) {
    std::lock_guard lock(mutex_);
    down_.insert(code);
}

void FakeKeySource::release(std::uint16_t code) {
    std::lock_guard lock(mutex_);
    down_.erase(code);
}

void FakeKeySource::set_flags(std::uint64_t flags) {
    std::lock_guard lock(mutex_);
    flags_ = flags;
}

std::vector<std::uint16_t> FakeKeySource::swallowed() {
    std::lock_guard lock(mutex_);
    return swallowed_;
}

std::vector<std::uint16_t> FakeKeySource::posted_key_ups() {
    std::lock_guard lock(mutex_);
    return posted_;
}

void FakeKeySource::reset() {
    std::lock_guard lock(mutex_);
    down_.clear();
    flags_ = 0;
    swallowed_.clear();
    posted_.clear();
    after_flags_read_ = nullptr;
    events_available = true;
}

// A function-local static, so the instance lives for the whole process and every call shares it.
std::shared_ptr<FakeKeySource> fake_key_source() {
    static auto source = std::make_shared<FakeKeySource>();
    return source;
}

}  // namespace tarnwick::testing

namespace tarnwick::platform {

std::shared_ptr<KeySource> create_key_source() { return testing::fake_key_source(); }
KeyInputSupport key_input_support() { return {true, true, true, "", ""}; }

}  // namespace tarnwick::platform
