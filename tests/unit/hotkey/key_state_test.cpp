// The key-source slot: reads go through whichever source is installed, and installing one is safe while other threads
// read.
#include "hotkey/key_state.h"
#include "platform/key_source.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <utility>

namespace tarnwick::hotkey::test {
namespace {

// Reports one key down and a fixed flag word; runs `on_destroy` when the last owner lets go of it.
class StubKeySource final : public platform::KeySource {
public:
    StubKeySource(KeyCode down_key, KeyFlags flags, std::function<void()> on_destroy = {})
        : down_key_(down_key), flags_(flags), on_destroy_(std::move(on_destroy)) {}
    ~StubKeySource() override {
        alive_.store(false);
        if (on_destroy_) on_destroy_();
    }

    bool start_events(platform::KeyEventSink) override { return false; }
    bool is_key_down(std::uint16_t code) override { return alive_.load() && code == down_key_; }
    std::uint64_t current_flags() override { return alive_.load() ? flags_ : 0xdead; }
    void set_swallowed_keys(std::vector<std::uint16_t>) override {}
    bool post_key_up(std::uint16_t) override { return false; }

private:
    std::atomic<bool> alive_{true};
    KeyCode down_key_;
    KeyFlags flags_;
    std::function<void()> on_destroy_;
};

class KeyStateTest : public ::testing::Test {
protected:
    void TearDown() override { set_key_source(nullptr); }
};

TEST_F(KeyStateTest, ReadsGoThroughTheInstalledSourceAndNoneReadsAllUp) {
    EXPECT_EQ(key_source(), nullptr);
    EXPECT_FALSE(key_down(40));
    EXPECT_EQ(system_flags(), 0u);

    auto source = std::make_shared<StubKeySource>(40, 0x100);
    set_key_source(source);
    EXPECT_EQ(key_source(), source);
    EXPECT_TRUE(key_down(40));
    EXPECT_FALSE(key_down(41));
    EXPECT_EQ(system_flags(), 0x100u);

    set_key_source(nullptr);
    EXPECT_FALSE(key_down(40));
    EXPECT_EQ(system_flags(), 0u);
}

TEST_F(KeyStateTest, ReplacedSourceIsReleasedWithoutHoldingTheSlot) {
    // A source whose teardown reads the slot (as a platform source stopping its event thread may) must not find it
    // locked. The read runs on a thread of its own, so that a held lock shows as a timeout instead of a hang.
    auto read_done = std::make_shared<std::promise<void>>();
    auto read_finished = read_done->get_future();
    bool read_while_tearing_down = false;
    set_key_source(std::make_shared<StubKeySource>(1, 0, [&] {
        std::thread([read_done] {
            key_source();
            read_done->set_value();
        }).detach();
        read_while_tearing_down = read_finished.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    }));
    set_key_source(std::make_shared<StubKeySource>(2, 0));
    EXPECT_TRUE(read_while_tearing_down) << "the replaced source was destroyed with the slot locked";
}

TEST_F(KeyStateTest, SourcesReplacedWhileOtherThreadsReadAreNeverSeenDestroyed) {
    std::atomic<bool> done{false};
    std::atomic<int> bad_reads{0};
    auto reader = [&] {
        while (!done.load()) {
            const KeyFlags flags = system_flags();
            if (flags != 0 && flags != 0x100) bad_reads.fetch_add(1);
            if (auto source = key_source(); source && !source->is_key_down(40)) bad_reads.fetch_add(1);
        }
    };
    std::thread first(reader);
    std::thread second(reader);
    // Enough swaps for AddressSanitizer to catch an unguarded slot handing out a source while it is freed.
    for (int i = 0; i < 200000; ++i) {
        set_key_source(i % 7 == 0 ? nullptr : std::make_shared<StubKeySource>(40, 0x100));
    }
    done.store(true);
    first.join();
    second.join();
    EXPECT_EQ(bad_reads.load(), 0);
}

}  // namespace
}  // namespace tarnwick::hotkey::test
