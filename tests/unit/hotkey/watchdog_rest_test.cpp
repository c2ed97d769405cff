// The watchdog's rest: it asks for ticks only while something is to be watched, and a key event wakes its rest at
// once (a wake that comes before the rest begins is kept, not lost).
#include "hotkey_fixture.h"

#include <thread>

namespace tarnwick::hotkey::test {
namespace {

class WatchdogRestTest : public HotkeyTest {};

TEST_F(WatchdogRestTest, TicksAreNeededExactlyWhileSomethingIsWatched) {
    auto& dog = watchdog();
    run_for(30ms);
    EXPECT_FALSE(dog.needs_ticks()) << "idle";

    flags_event(kFn);
    EXPECT_TRUE(dog.needs_ticks()) << "a pending press, before any tick saw it";
    run_for(315ms);
    EXPECT_TRUE(IS_HOLD_ACTIVE.load());
    flags_event(0);
    run_for(15ms);
    EXPECT_TRUE(dog.needs_ticks()) << "the release debounce runs";
    run_for(200ms);
    EXPECT_FALSE(IS_HOLD_ACTIVE.load());
    EXPECT_FALSE(dog.needs_ticks()) << "stopped, key up";

    flags_event(kFn);
    run_for(315ms);
    flags_event(kFn | flag::Shift);  // lock
    flags_event(0);
    run_for(300ms);
    EXPECT_TRUE(IS_LOCKED.load());
    EXPECT_TRUE(dog.needs_ticks()) << "a locked recording";
    tarnwick_handle_escape_press();
    run_for(15ms);
    EXPECT_FALSE(dog.needs_ticks()) << "cancelled";

    keys->press(key::Space);
    run_for(15ms);
    EXPECT_TRUE(dog.needs_ticks()) << "a watched key is down: its release must be seen";
    keys->release(key::Space);
    run_for(15ms);
    EXPECT_FALSE(dog.needs_ticks());
    EXPECT_EQ(events(), (std::vector<HotkeyEvent>{HotkeyEvent::Start, HotkeyEvent::Stop, HotkeyEvent::Start,
                                                  HotkeyEvent::Lock, HotkeyEvent::Cancel}));
}

TEST_F(WatchdogRestTest, AKeyEventEndsTheRestAndAnEarlyWakeIsKept) {
    using Clock = std::chrono::steady_clock;
    wait_for_watchdog_wake(0ms);  // clears a wake left by earlier events

    // Woken from the key source's thread while resting.
    std::thread events_thread([] {
        std::this_thread::sleep_for(50ms);
        tarnwick_handle_flags_changed(0);
    });
    auto began = Clock::now();
    wait_for_watchdog_wake(10s);
    EXPECT_LT(Clock::now() - began, 5s);
    events_thread.join();

    // An event between the decision to rest and the rest itself.
    tarnwick_handle_key_up(key::Space);
    began = Clock::now();
    wait_for_watchdog_wake(10s);
    EXPECT_LT(Clock::now() - began, 5s);

    // Nothing at all: the rest lasts its timeout.
    began = Clock::now();
    wait_for_watchdog_wake(60ms);
    EXPECT_GE(Clock::now() - began, 60ms);
}

}  // namespace
}  // namespace tarnwick::hotkey::test
