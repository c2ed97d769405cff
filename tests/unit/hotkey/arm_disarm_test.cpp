// Arm and Disarm: the state machine tells the dictation loop once the hold key has been held alone for the arm delay
// (so that the microphone opens before the Start, but never for a shortcut typed with the hold key) and the moment a
// pending press ends without a Start. Scripted on the fake keyboard and clock; the fixture checks after every test
// that each Arm is ended by exactly one Disarm or Start.
#include "hotkey_fixture.h"

namespace tarnwick::hotkey::test {
namespace {

using E = HotkeyEvent;
using Events = std::vector<HotkeyEvent>;

class ArmDisarmTest : public HotkeyTest {};

TEST_F(ArmDisarmTest, ATapWithinTheArmDelaySendsNothing) {
    const Instant pressed = fake_time();
    flags_event(kFn);
    EXPECT_EQ(all_events(), Events{}) << "no Arm with the key-down itself";
    tick_at(pressed + kArmDelay - 1ms);
    EXPECT_EQ(all_events(), Events{});
    flags_event(0);
    run_for(1000ms);
    EXPECT_EQ(all_events(), Events{});
    EXPECT_FALSE(IS_ARMED.load());
    EXPECT_FALSE(IS_HOLD_ACTIVE.load());
}

TEST_F(ArmDisarmTest, HoldArmsAtTheArmDelayAndStartsAtTheThreshold) {
    const Instant pressed = fake_time();
    flags_event(kFn);
    tick_at(pressed + 1ms);
    tick_at(pressed + kArmDelay - 1ms);
    EXPECT_EQ(all_events(), Events{});
    tick_at(pressed + kArmDelay);
    EXPECT_EQ(all_events(), Events{E::Arm});
    EXPECT_TRUE(IS_ARMED.load());
    tick_at(pressed + 299ms);
    EXPECT_EQ(all_events(), Events{});
    tick_at(pressed + 300ms);
    EXPECT_EQ(all_events(), Events{E::Start}) << "Start still comes at the threshold exactly";
    EXPECT_FALSE(IS_ARMED.load()) << "the Start took the Arm over";

    const Instant released = pressed + 1000ms;
    fake_time() = released;
    flags_event(0);
    tick_at(released + 200ms);
    EXPECT_EQ(all_events(), Events{E::Stop});
}

TEST_F(ArmDisarmTest, ReleaseBetweenTheArmDelayAndTheThresholdDisarmsAtOnce) {
    flags_event(kFn);
    run_for(240ms);
    EXPECT_EQ(all_events(), Events{E::Arm});
    flags_event(0);
    EXPECT_EQ(all_events(), Events{E::Disarm}) << "Disarm goes out with the key-up, without a debounce";
    run_for(1000ms);
    EXPECT_EQ(all_events(), Events{});
}

// A shortcut typed with the hold key (Ctrl+C with Right Ctrl, Option+letter, Fn+arrow) never opens the microphone,
// whenever within the arm delay its second key comes.
TEST_F(ArmDisarmTest, AChordWithinTheArmDelayNeverArms) {
    const std::vector<KeyCode> second_keys = {8 /* C */, 40 /* K */, key::LeftArrow, key::Space, key::Escape};
    for (KeyCode second : second_keys) {
        for (auto after : {0ms, 15ms, 135ms}) {
            flags_event(kFn);
            run_for(after);
            keys->press(second);
            tarnwick_handle_key_down(second, kFn);
            run_for(60ms);
            keys->release(second);
            tarnwick_handle_key_up(second);
            run_for(90ms);
            flags_event(0);
            run_for(300ms);
            EXPECT_EQ(all_events(), Events{}) << "key " << second << " after " << after.count() << " ms";
        }
    }
    // The hold key kept down long after its chord's letter (Ctrl+C, then a pause): still a shortcut.
    flags_event(kFn);
    run_for(30ms);
    keys->press(8);
    tarnwick_handle_key_down(8, kFn);
    keys->release(8);
    tarnwick_handle_key_up(8);
    run_for(900ms);
    flags_event(0);
    run_for(300ms);
    EXPECT_EQ(all_events(), Events{});
}

TEST_F(ArmDisarmTest, AnotherKeyAfterArmingDisarmsAndANewPressArmsAgain) {
    flags_event(kFn);
    run_for(165ms);
    EXPECT_EQ(all_events(), Events{E::Arm});
    EXPECT_FALSE(tarnwick_handle_key_down(40, kFn));  // K blocks the start
    EXPECT_EQ(all_events(), Events{E::Disarm});
    run_for(1000ms);
    EXPECT_EQ(all_events(), Events{}) << "the blocked hold neither arms nor starts";

    flags_event(kFn | flag::Control);  // a flags change resets the pending state: a new pending press
    run_for(165ms);
    EXPECT_EQ(all_events(), Events{E::Arm});
    run_for(150ms);
    EXPECT_EQ(all_events(), Events{E::Start});
}

TEST_F(ArmDisarmTest, HoldSeenByTheWatchdogAndTheEventSourceArmsOnce) {
    // The event first, then the watchdog's poll of the same key.
    flags_event(kFn);
    run_for(200ms);
    EXPECT_EQ(all_events(), Events{E::Arm});
    flags_event(0);
    run_for(100ms);
    EXPECT_EQ(all_events(), Events{E::Disarm});

    // The watchdog first (the event arrives late), then the event.
    keys->set_flags(kFn);
    run_for(30ms);
    tarnwick_handle_flags_changed(kFn);
    run_for(180ms);
    EXPECT_EQ(all_events(), Events{E::Arm});
    flags_event(0);
    EXPECT_EQ(all_events(), Events{E::Disarm});

    // The watchdog alone, no events at all.
    keys->set_flags(kFn);
    run_for(200ms);
    keys->set_flags(0);
    run_for(100ms);
    EXPECT_EQ(all_events(), (Events{E::Arm, E::Disarm}));
}

TEST_F(ArmDisarmTest, WatchdogReadingOlderThanTheEventsDisarmDoesNotArmAgain) {
    flags_event(kFn);
    run_for(165ms);
    EXPECT_EQ(all_events(), Events{E::Arm});
    // The key comes up while the watchdog is between its reading (still down) and its action.
    keys->once_after_flags_read([this] { flags_event(0); });
    fake_time() += kWatchdogPeriod;
    watchdog().tick();
    EXPECT_EQ(all_events(), Events{E::Disarm}) << "the stale 'down' of the watchdog must not open the microphone again";
    EXPECT_FALSE(IS_ARMED.load());
    run_for(500ms);
    EXPECT_EQ(all_events(), Events{});
}

TEST_F(ArmDisarmTest, NoArmWhileHoldingOrLocked) {
    flags_event(kFn);
    run_for(300ms);
    EXPECT_EQ(all_events(), (Events{E::Arm, E::Start}));
    flags_event(kFn | flag::Control);  // more flag changes while holding
    flags_event(kFn);
    run_for(200ms);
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
    run_for(165ms);
    EXPECT_EQ(all_events(), Events{E::Arm}) << "a new hold may begin while the last clip is transcribed";
    EXPECT_TRUE(tarnwick_handle_key_down(key::Escape, kFn));
    EXPECT_EQ(all_events(), (Events{E::Disarm, E::Cancel}));
    flags_event(0);
    run_for(100ms);
    EXPECT_EQ(all_events(), Events{});
}

TEST_F(ArmDisarmTest, CombinationKeyStartsAtItsCappedThresholdWithoutAnEarlierArm) {
    ENABLE_MACOS_COMBOS.store(true);
    set_hotkey_config("fn", "fn", "k");
    flags_event(kFn);
    run_for(200ms);
    EXPECT_EQ(all_events(), Events{}) << "Fn alone is not the combination";

    keys->press(40);
    EXPECT_TRUE(tarnwick_handle_key_down(40, kFn));
    run_for(60ms);
    keys->release(40);
    EXPECT_TRUE(tarnwick_handle_key_up(40)) << "K's key-up is swallowed like its key-down";
    run_for(300ms);
    EXPECT_EQ(all_events(), Events{}) << "a tapped combination opens nothing";

    keys->press(40);
    EXPECT_TRUE(tarnwick_handle_key_down(40, kFn));
    run_for(150ms);
    EXPECT_EQ(all_events(), Events{E::Start}) << "the capped threshold equals the arm delay: the Start opens it";
}

TEST_F(ArmDisarmTest, WithoutASenderOrReceiverTheArmedStateStillEndsWithThePress) {
    set_event_sender(std::nullopt);
    flags_event(kFn);
    run_for(165ms);
    EXPECT_TRUE(IS_ARMED.load());
    flags_event(0);
    EXPECT_FALSE(IS_ARMED.load());
}

}  // namespace
}  // namespace tarnwick::hotkey::test
