// Arm and Disarm: the state machine tells the dictation loop the moment the hold key goes down (so that the
// microphone can open at the key press) and the moment a pending press ends without a Start. Scripted on the fake
// keyboard and clock; the fixture checks after every test that each Arm is ended by exactly one Disarm or Start.
#include "hotkey_fixture.h"

namespace tarnwick::hotkey::test {
namespace {

using E = HotkeyEvent;
using Events = std::vector<HotkeyEvent>;

class ArmDisarmTest : public HotkeyTest {};

TEST_F(ArmDisarmTest, TapShorterThanTheThresholdSendsArmThenDisarmAndNoStart) {
    flags_event(kFn);
    EXPECT_EQ(all_events(), Events{E::Arm}) << "Arm goes out with the key-down, before any watchdog tick";
    EXPECT_TRUE(IS_ARMED.load());
    run_for(285ms);
    EXPECT_EQ(all_events(), Events{});
    flags_event(0);
    EXPECT_EQ(all_events(), Events{E::Disarm}) << "Disarm goes out with the key-up, without a debounce";
    EXPECT_FALSE(IS_ARMED.load());
    run_for(1000ms);
    EXPECT_EQ(all_events(), Events{});
    EXPECT_FALSE(IS_HOLD_ACTIVE.load());
    EXPECT_FALSE(IS_TRANSCRIBING.load());
}

TEST_F(ArmDisarmTest, HoldSendsArmThenStartAtTheThresholdAndNoDisarm) {
    const Instant pressed = fake_time();
    flags_event(kFn);
    tick_at(pressed + 299ms);
    EXPECT_EQ(all_events(), Events{E::Arm});
    tick_at(pressed + 300ms);
    EXPECT_EQ(all_events(), Events{E::Start}) << "Start still comes at the threshold exactly";
    EXPECT_FALSE(IS_ARMED.load()) << "the Start took the Arm over";
    EXPECT_TRUE(IS_HOLD_ACTIVE.load());

    const Instant released = pressed + 1000ms;
    fake_time() = released;
    flags_event(0);
    tick_at(released + 199ms);
    EXPECT_EQ(all_events(), Events{});
    tick_at(released + 200ms);
    EXPECT_EQ(all_events(), Events{E::Stop});
    run_for(500ms);
    EXPECT_EQ(all_events(), Events{});
}

TEST_F(ArmDisarmTest, AnotherKeyWhilePendingDisarmsAndAResetArmsAgain) {
    flags_event(kFn);
    run_for(100ms);
    EXPECT_EQ(all_events(), Events{E::Arm});
    EXPECT_FALSE(tarnwick_handle_key_down(40, kFn));  // K blocks the start
    EXPECT_EQ(all_events(), Events{E::Disarm});
    run_for(1000ms);
    EXPECT_EQ(all_events(), Events{}) << "the blocked hold neither arms nor starts";

    flags_event(kFn | flag::Control);  // a flags change resets the pending state: a new pending press
    EXPECT_EQ(all_events(), Events{E::Arm});
    run_for(315ms);
    EXPECT_EQ(all_events(), Events{E::Start});
}

TEST_F(ArmDisarmTest, SpaceOrEscapeWhilePendingAndIdleDisarm) {
    for (KeyCode code : {key::Space, key::Escape}) {
        flags_event(kFn);
        EXPECT_EQ(all_events(), Events{E::Arm}) << code;
        EXPECT_FALSE(tarnwick_handle_key_down(code, kFn)) << code;
        EXPECT_EQ(all_events(), Events{E::Disarm}) << code;
        flags_event(0);
        run_for(30ms);
        EXPECT_EQ(all_events(), Events{}) << code;
    }
}

TEST_F(ArmDisarmTest, HoldSeenByTheWatchdogAndTheEventSourceArmsOnce) {
    // The event first, then the watchdog's poll of the same key.
    flags_event(kFn);
    fake_time() += 2ms;
    watchdog().tick();
    run_for(100ms);
    EXPECT_EQ(all_events(), Events{E::Arm});
    flags_event(0);
    fake_time() += 2ms;
    watchdog().tick();
    run_for(100ms);
    EXPECT_EQ(all_events(), Events{E::Disarm});

    // The watchdog first (the event arrives late), then the event.
    keys->set_flags(kFn);
    run_for(15ms);
    EXPECT_EQ(all_events(), Events{E::Arm});
    tarnwick_handle_flags_changed(kFn);
    run_for(100ms);
    EXPECT_EQ(all_events(), Events{});
    flags_event(0);
    run_for(100ms);
    EXPECT_EQ(all_events(), Events{E::Disarm});

    // The watchdog alone, no events at all.
    keys->set_flags(kFn);
    run_for(100ms);
    keys->set_flags(0);
    run_for(100ms);
    EXPECT_EQ(all_events(), (Events{E::Arm, E::Disarm}));
}

TEST_F(ArmDisarmTest, WatchdogReadingOlderThanTheEventsArmDoesNotDisarm) {
    watchdog();
    // The key goes down while the watchdog is between its reading of the keyboard (all up) and its action.
    keys->once_after_flags_read([this] { flags_event(kFn); });
    fake_time() += kWatchdogPeriod;
    watchdog().tick();
    EXPECT_EQ(all_events(), Events{E::Arm}) << "the stale 'up' of the watchdog must not close the microphone again";
    EXPECT_TRUE(IS_ARMED.load());
    run_for(330ms);  // (the stale reading still restarts the pending time, one period later, as it always did)
    EXPECT_EQ(all_events(), Events{E::Start});
}

TEST_F(ArmDisarmTest, WatchdogReadingOlderThanTheEventsDisarmDoesNotArmAgain) {
    flags_event(kFn);
    run_for(100ms);
    EXPECT_EQ(all_events(), Events{E::Arm});
    // The key comes up while the watchdog is between its reading (still down) and its action.
    keys->once_after_flags_read([this] { flags_event(0); });
    fake_time() += kWatchdogPeriod;
    watchdog().tick();
    EXPECT_EQ(all_events(), Events{E::Disarm}) << "the stale 'down' of the watchdog must not open the microphone again";
    EXPECT_FALSE(IS_ARMED.load());
    EXPECT_FALSE(PRESS_TIME.get().has_value()) << "nor leave a pending press behind";
    run_for(500ms);
    EXPECT_EQ(all_events(), Events{});
}

TEST_F(ArmDisarmTest, NoArmWhileHoldingOrLocked) {
    flags_event(kFn);
    run_for(300ms);
    EXPECT_EQ(all_events(), (Events{E::Arm, E::Start}));
    flags_event(kFn | flag::Control);  // more flag changes while holding
    flags_event(kFn);
    run_for(100ms);
    EXPECT_EQ(all_events(), Events{});

    flags_event(kFn | flag::Shift);
    EXPECT_EQ(all_events(), Events{E::Lock});
    flags_event(0);
    run_for(100ms);
    EXPECT_EQ(all_events(), Events{}) << "releasing into hands-free mode disarms nothing";
    EXPECT_FALSE(IS_ARMED.load());
}

TEST_F(ArmDisarmTest, PressWhileATranscriptionIsInFlightArmsAndEscapeDisarmsBeforeCancelling) {
    IS_TRANSCRIBING.store(true);
    flags_event(kFn);
    EXPECT_EQ(all_events(), Events{E::Arm}) << "a new hold may begin while the last clip is transcribed";
    EXPECT_TRUE(tarnwick_handle_key_down(key::Escape, kFn));
    EXPECT_EQ(all_events(), (Events{E::Disarm, E::Cancel}));
    flags_event(0);
    run_for(100ms);
    EXPECT_EQ(all_events(), Events{});
}

TEST_F(ArmDisarmTest, CombinationKeyArmsOnItsKeyDownAndDisarmsOnItsKeyUp) {
    ENABLE_MACOS_COMBOS.store(true);
    set_hotkey_config("fn", "fn", "k");
    flags_event(kFn);
    run_for(100ms);
    EXPECT_EQ(all_events(), Events{}) << "Fn alone is not the combination";

    keys->press(40);
    EXPECT_TRUE(tarnwick_handle_key_down(40, kFn));
    EXPECT_EQ(all_events(), Events{E::Arm});
    run_for(60ms);
    keys->release(40);
    EXPECT_TRUE(tarnwick_handle_key_up(40)) << "K's key-up is swallowed like its key-down";
    EXPECT_EQ(all_events(), Events{E::Disarm});
    run_for(300ms);
    EXPECT_EQ(all_events(), Events{});

    keys->press(40);
    EXPECT_TRUE(tarnwick_handle_key_down(40, kFn));
    run_for(150ms);
    EXPECT_EQ(all_events(), (Events{E::Arm, E::Start}));
}

TEST_F(ArmDisarmTest, WithoutASenderOrReceiverTheArmedStateStillEndsWithThePress) {
    set_event_sender(std::nullopt);
    flags_event(kFn);
    EXPECT_TRUE(IS_ARMED.load());
    flags_event(0);
    EXPECT_FALSE(IS_ARMED.load());
}

}  // namespace
}  // namespace tarnwick::hotkey::test
