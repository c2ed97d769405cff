// A keyboard for unit tests: the test says which keys are down and which flags are set; the fake records the keys
// the hotkey module asks to swallow. create_key_source() returns the one shared instance.
#pragma once

#include "platform/key_source.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace tarnwick::testing {

class FakeKeySource final : public platform::KeySource {
public:
    bool start_events(platform::KeyEventSink sink) override;
    bool is_key_down(std::uint16_t code) override;
    std::uint64_t current_flags() override;
    void set_swallowed_keys(std::vector<std::uint16_t> codes) override;
    bool post_key_up(std::uint16_t code) override;

    void press(std::uint16_t code);
    void release(std::uint16_t code);
    void set_flags(std::uint64_t flags);
    std::vector<std::uint16_t> swallowed();
    std::vector<std::uint16_t> posted_key_ups();
    // Runs `hook` once, right after the next current_flags() has read the flags (and before it returns them): an
    // event that lands while a poller is between its reading and its action.
    void once_after_flags_read(std::function<void()> hook);
    void reset();
    std::atomic<bool> events_available{true};

private:
    std::mutex mutex_;
    std::set<std::uint16_t> down_;
    std::uint64_t flags_ = 0;
    std::vector<std::uint16_t> swallowed_;
    std::vector<std::uint16_t> posted_;
    std::function<void()> after_flags_read_;
};

std::shared_ptr<FakeKeySource> fake_key_source();

}  // namespace tarnwick::testing
