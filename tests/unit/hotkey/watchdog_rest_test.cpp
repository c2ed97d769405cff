// The watchdog's rest: it asks for ticks only while something is to be watched, and a key event wakes its rest at
// once (a wake that comes before the rest begins is kept, not lost).
#include "hotkey_fixture.h"

#include "hotkey/hotkey_manager.h"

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

TEST_F(WatchdogRestTest, ASourceThatStartsLateLetsTheListenerRest) {
    // The first run on a Mac: no events at start (the Accessibility permission comes later), so the listener polls;
    // once the source says its events flow, an idle listener rests like one that had them from the start.
    forget_late_key_events();
    auto& dog = watchdog();
    run_for(30ms);
    ASSERT_FALSE(dog.needs_ticks());
    EXPECT_FALSE(listener_may_rest(false, dog)) << "no events yet: poll";
    EXPECT_TRUE(listener_may_rest(true, dog));

    wait_for_watchdog_wake(0ms);  // clears a wake left by earlier events
    const auto sink = handler_sink();
    ASSERT_TRUE(sink.events_started);
    std::thread source_thread([&] { sink.events_started(); });
    const auto began = std::chrono::steady_clock::now();
    wait_for_watchdog_wake(10s);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s) << "the news wakes a polling listener";
    source_thread.join();
    EXPECT_TRUE(listener_may_rest(false, dog)) << "events now flow: rest while idle";

    flags_event(kFn);
    EXPECT_FALSE(listener_may_rest(false, dog)) << "a pending press is watched every tick";
    run_for(315ms);
    flags_event(0);
    run_for(300ms);
    EXPECT_TRUE(listener_may_rest(false, dog)) << "idle again";
    EXPECT_EQ(events(), (std::vector<HotkeyEvent>{HotkeyEvent::Start, HotkeyEvent::Stop}));
    forget_late_key_events();
}

}  // namespace
}  // namespace tarnwick::hotkey::test
