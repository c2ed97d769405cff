// The key-event state machine driven by scripted key sequences on a fake keyboard and a fake clock: the command
// stream it sends, the keys it consumes and the keys it asks the platform to swallow.
#include "hotkey_fixture.h"

namespace tarnwick::hotkey::test {
namespace {

using E = HotkeyEvent;
using Events = std::vector<HotkeyEvent>;

bool contains(const std::vector<KeyCode>& keys, KeyCode code) {
    return std::find(keys.begin(), keys.end(), code) != keys.end();
}

class StateMachineTest : public HotkeyTest {
protected:
    // Holds Fn until the watchdog sends Start; returns the instant of the Start.
    Instant hold_until_start() {
        flags_event(kFn);
        run_for(300ms);
        EXPECT_EQ(events(), Events{E::Start});
        EXPECT_TRUE(IS_HOLD_ACTIVE.load());
        return fake_time();
    }
};

TEST_F(StateMachineTest, ShortTapSendsNothing) {
    flags_event(kFn);
    run_for(285ms);  // the last tick sees the key held for 285 ms
    flags_event(0);
    run_for(1000ms);
    EXPECT_EQ(events(), Events{});
    EXPECT_FALSE(IS_HOLD_ACTIVE.load());
    EXPECT_FALSE(IS_TRANSCRIBING.load());
}

TEST_F(StateMachineTest, HoldStartsAtTheThresholdAndReleaseStopsExactly200msLater) {
    const Instant pressed = fake_time();
    flags_event(kFn);
    tick_at(pressed + 299ms);
    EXPECT_EQ(events(), Events{});
    tick_at(pressed + 300ms);
    EXPECT_EQ(events(), Events{E::Start});
    tick_at(pressed + 900ms);
    EXPECT_EQ(events(), Events{}) << "a single Start however long the key is held";

    const Instant released = pressed + 1000ms;
    fake_time() = released;
    flags_event(0);
    tick_at(released + 15ms);
    tick_at(released + 199ms);
    EXPECT_EQ(events(), Events{});
    EXPECT_TRUE(IS_HOLD_ACTIVE.load());
    tick_at(released + 200ms);
    EXPECT_EQ(events(), Events{E::Stop});
    EXPECT_TRUE(IS_TRANSCRIBING.load());
    EXPECT_FALSE(IS_HOLD_ACTIVE.load());
    run_for(1000ms);
    EXPECT_EQ(events(), Events{});
}

TEST_F(StateMachineTest, WatchdogAloneDetectsHoldAndRelease) {
    keys->set_flags(kFn);  // no key events at all
    run_for(315ms);
    EXPECT_EQ(events(), Events{E::Start});
    keys->set_flags(0);
    run_for(195ms);
    EXPECT_EQ(events(), Events{}) << "the first tick that sees the key up starts the debounce";
    run_for(30ms);
    EXPECT_EQ(events(), Events{E::Stop});
    // The hold state is logged when it changes, not on every tick.
    EXPECT_EQ(log_count("🔄 [Watchdog Hold State] hold_physically_down=true (preset='fn', sec='none', sec_down=false, "
                        "flags=0x00800000)"),
              1u)
        << log_text();
    EXPECT_EQ(log_count("🔄 [Watchdog Hold State] hold_physically_down=false"), 1u);
}

TEST_F(StateMachineTest, PressingAgainWithin200msKeepsRecording) {
    hold_until_start();
    flags_event(0);
    run_for(150ms);
    flags_event(kFn);
    run_for(1000ms);
    EXPECT_EQ(events(), Events{});
    EXPECT_TRUE(IS_HOLD_ACTIVE.load());
}

TEST_F(StateMachineTest, ShiftLocksThenFinishesOnlyAfterTheLockDebounce) {
    hold_until_start();
    flags_event(kFn | flag::Shift);
    EXPECT_EQ(events(), Events{E::Lock});
    EXPECT_TRUE(IS_LOCKED.load());
    EXPECT_FALSE(IS_HOLD_ACTIVE.load());
    const Instant locked = fake_time();
    flags_event(kFn);
    flags_event(0);
    run_for(1000ms);  // the release of the hold key does not stop a locked recording
    EXPECT_EQ(events(), Events{});

    // Shift again within 250 ms of the lock (clock rewound to test the debounce itself): consumed, nothing sent.
    fake_time() = locked + 249ms;
    flags_event(flag::Shift);
    EXPECT_EQ(events(), Events{});
    EXPECT_TRUE(IS_LOCKED.load());
    flags_event(0);
    fake_time() = locked + 250ms;
    flags_event(flag::Shift);
    EXPECT_EQ(events(), Events{E::Stop});
    EXPECT_FALSE(IS_LOCKED.load());
    EXPECT_TRUE(IS_TRANSCRIBING.load());
}

TEST_F(StateMachineTest, SpaceLocksAndIsSwallowedAndTheWatchdogsLateReportIsHarmless) {
    hold_until_start();
    watchdog().tick();
    EXPECT_TRUE(contains(keys->swallowed(), key::Space)) << "Space is taken away while holding";
    EXPECT_TRUE(contains(keys->swallowed(), key::Escape));

    keys->press(key::Space);
    EXPECT_TRUE(tarnwick_handle_key_down(key::Space, kFn));
    EXPECT_EQ(events(), Events{E::Lock});
    fake_time() += 4ms;
    watchdog().tick();  // the watchdog sees the same Space
    keys->release(key::Space);
    EXPECT_FALSE(tarnwick_handle_key_up(key::Space));
    EXPECT_EQ(events(), Events{});
    EXPECT_TRUE(IS_LOCKED.load());

    // Tapping the hold key after the debounce finishes; the watchdog's view of the same tap adds nothing.
    run_for(300ms);
    flags_event(kFn);
    EXPECT_EQ(events(), Events{E::Stop});
    EXPECT_FALSE(IS_LOCKED.load());
    EXPECT_TRUE(IS_TRANSCRIBING.load());
    run_for(30ms);
    flags_event(0);
    run_for(500ms);
    EXPECT_EQ(events(), Events{});
    EXPECT_FALSE(contains(keys->swallowed(), key::Space)) << "Space is given back once nothing holds or locks";
    EXPECT_TRUE(contains(keys->swallowed(), key::Escape)) << "Escape stays taken while transcribing";
}

TEST_F(StateMachineTest, ShiftSeenByHandlerAndWatchdogLocksOnce) {
    hold_until_start();
    flags_event(kFn | flag::Shift);
    fake_time() += 3ms;
    watchdog().tick();
    run_for(100ms);
    EXPECT_EQ(events(), Events{E::Lock});
}

TEST_F(StateMachineTest, SpaceWhenIdlePassesThrough) {
    EXPECT_FALSE(tarnwick_handle_key_down(key::Space, 0));
    run_for(30ms);
    EXPECT_EQ(events(), Events{});
    EXPECT_TRUE(keys->swallowed().empty());
}

TEST_F(StateMachineTest, ArrowWhileHoldingCancelsAndPassesThrough) {
    hold_until_start();
    EXPECT_FALSE(tarnwick_handle_key_down(key::LeftArrow, kFn));
    EXPECT_EQ(events(), Events{E::Cancel});
    EXPECT_FALSE(IS_HOLD_ACTIVE.load());
    EXPECT_FALSE(IS_TRANSCRIBING.load());
    keys->press(key::LeftArrow);
    run_for(1000ms);  // the navigation guard keeps the held Fn from starting again
    EXPECT_EQ(events(), Events{});
}

TEST_F(StateMachineTest, AnotherKeyWhilePendingBlocksTheStartUntilReset) {
    flags_event(kFn);
    run_for(100ms);
    EXPECT_FALSE(tarnwick_handle_key_down(40, kFn));  // K, not a combination key
    run_for(1000ms);
    EXPECT_EQ(events(), Events{});
    EXPECT_TRUE(OTHER_KEY_PRESSED.load());

    flags_event(kFn | flag::Control);  // any flags change resets the pending state
    EXPECT_FALSE(OTHER_KEY_PRESSED.load());
    run_for(315ms);
    EXPECT_EQ(events(), Events{E::Start});
}

TEST_F(StateMachineTest, EscapeIdlePassesAndDuringTranscriptionCancels) {
    EXPECT_FALSE(tarnwick_handle_key_down(key::Escape, 0));
    EXPECT_FALSE(tarnwick_handle_escape_press());
    EXPECT_EQ(events(), Events{});

    IS_TRANSCRIBING.store(true);
    EXPECT_TRUE(tarnwick_handle_key_down(key::Escape, 0));
    EXPECT_EQ(events(), Events{E::Cancel});
    EXPECT_FALSE(IS_TRANSCRIBING.load());

    // The watchdog's edge of the same Escape finds nothing left to cancel.
    keys->press(key::Escape);
    run_for(30ms);
    EXPECT_EQ(events(), Events{});
}

TEST_F(StateMachineTest, EscapeWhileLockedCancelsAndClearsEverything) {
    hold_until_start();
    EXPECT_TRUE(tarnwick_handle_key_down(key::Space, kFn));
    EXPECT_EQ(events(), Events{E::Lock});
    keys->press(key::Escape);
    run_for(15ms);  // the watchdog alone sees it
    EXPECT_EQ(events(), Events{E::Cancel});
    EXPECT_FALSE(IS_LOCKED.load());
    EXPECT_FALSE(LOCK_TIME.get().has_value());
}

TEST_F(StateMachineTest, CombinationKeyCapsTheThresholdAndIsSwallowed) {
    ENABLE_MACOS_COMBOS.store(true);
    set_hotkey_config("fn", "fn", "k");
    watchdog(400ms);
    EXPECT_EQ(watchdog().effective_threshold(), 150ms);

    EXPECT_FALSE(tarnwick_handle_key_down(40, 0)) << "K without Fn reaches the application";
    tarnwick_handle_key_up(40);
    EXPECT_FALSE(SECONDARY_DOWN.load());
    EXPECT_EQ(log_count("keycode=40"), 0u) << "K typed as a letter leaves no trace\n" << log_text();

    flags_event(kFn);
    run_for(300ms);
    EXPECT_EQ(events(), Events{}) << "Fn alone is not the combination";
    watchdog().tick();
    EXPECT_TRUE(contains(keys->swallowed(), 40)) << "K is taken away while Fn is down";

    const Instant k_down = fake_time();
    keys->press(40);
    EXPECT_TRUE(tarnwick_handle_key_down(40, kFn)) << "K is swallowed while Fn is down";
    EXPECT_TRUE(SECONDARY_DOWN.load());
    EXPECT_EQ(log_count("⌨️ [Key Down] keycode=40 (0x28) | flags=0x00800000 (Fn=true, Ctrl=false, Cmd=false, "
                        "Opt=false) | preset='fn', sec='k', sec_code=Some(40)"),
              1u)
        << log_text();
    tick_at(k_down + 149ms);
    EXPECT_EQ(events(), Events{});
    tick_at(k_down + 150ms);
    EXPECT_EQ(events(), Events{E::Start});

    keys->release(40);
    const Instant k_up = k_down + 500ms;
    fake_time() = k_up;
    EXPECT_TRUE(tarnwick_handle_key_up(40)) << "K's key-up is swallowed while recording";
    EXPECT_FALSE(SECONDARY_DOWN.load());
    tick_at(k_up + 199ms);
    EXPECT_EQ(events(), Events{});
    tick_at(k_up + 200ms);
    EXPECT_EQ(events(), Events{E::Stop});
}

TEST_F(StateMachineTest, ChangedThresholdAppliesFromTheNextPressAndIsStillCappedForCombinations) {
    watchdog(300ms);
    set_hold_threshold(500ms);  // as a settings save does it, with the listener running

    const Instant pressed = fake_time();
    flags_event(kFn);
    tick_at(pressed + 15ms);
    tick_at(pressed + 499ms);
    EXPECT_EQ(events(), Events{}) << "300 ms no longer starts";
    tick_at(pressed + 500ms);
    EXPECT_EQ(events(), Events{E::Start});
    flags_event(0);
    run_for(300ms);
    EXPECT_EQ(events(), Events{E::Stop});

    ENABLE_MACOS_COMBOS.store(true);
    set_hotkey_config("fn", "fn", "k");
    EXPECT_EQ(watchdog().effective_threshold(), 150ms);
    set_hold_threshold(100ms);
    EXPECT_EQ(watchdog().effective_threshold(), 100ms);
}

TEST_F(StateMachineTest, CombinationKeyTappedInLockedModeFinishes) {
    ENABLE_MACOS_COMBOS.store(true);
    set_hotkey_config("fn", "fn", "k");
    flags_event(kFn);
    keys->press(40);
    EXPECT_TRUE(tarnwick_handle_key_down(40, kFn));
    run_for(150ms);
    EXPECT_EQ(events(), Events{E::Start});
    flags_event(kFn | flag::Shift);
    EXPECT_EQ(events(), Events{E::Lock});
    flags_event(0);
    keys->release(40);
    EXPECT_TRUE(tarnwick_handle_key_up(40));
    run_for(300ms);
    EXPECT_EQ(events(), Events{});
    flags_event(kFn);
    keys->press(40);
    EXPECT_TRUE(tarnwick_handle_key_down(40, kFn));
    EXPECT_EQ(events(), Events{E::Stop});
    EXPECT_FALSE(IS_LOCKED.load());
    EXPECT_TRUE(IS_TRANSCRIBING.load());
}

TEST_F(StateMachineTest, ClosedChannelOrNoSenderDropsCommandsWithoutStickingTheState) {
    receiver.reset();  // the dictation loop is gone
    flags_event(kFn);
    run_for(300ms);
    EXPECT_TRUE(IS_HOLD_ACTIVE.load());
    flags_event(0);
    run_for(300ms);
    EXPECT_FALSE(IS_HOLD_ACTIVE.load());
    EXPECT_TRUE(IS_TRANSCRIBING.load());

    set_event_sender(std::nullopt);
    EXPECT_TRUE(tarnwick_handle_escape_press());
    EXPECT_FALSE(IS_TRANSCRIBING.load());
}

TEST_F(StateMachineTest, LockPressOnlyForShiftAndSpaceAndNotWithArrowsDown) {
    hold_until_start();
    EXPECT_FALSE(tarnwick_handle_lock_press("Tab"));
    keys->press(key::DownArrow);
    EXPECT_FALSE(tarnwick_handle_lock_press("Space"));
    keys->release(key::DownArrow);
    EXPECT_FALSE(tarnwick_handle_option_press());
    EXPECT_FALSE(tarnwick_handle_control_press());
    EXPECT_EQ(events(), Events{});
    EXPECT_TRUE(tarnwick_handle_shift_press());
    EXPECT_EQ(events(), Events{E::Lock});
    EXPECT_TRUE(IS_LOCKED.load());
    EXPECT_FALSE(IS_HOLD_ACTIVE.load());
}

TEST_F(StateMachineTest, OrdinaryTypingLeavesNoTraceInTheLog) {
    // Every letter and digit, plain and shifted, plus Return, Tab and Delete.
    const std::vector<KeyCode> typed = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  11, 12, 13, 14, 15, 16, 17, 18, 19,
                                        20, 21, 22, 23, 25, 26, 28, 29, 31, 32, 34, 35, 36, 37, 38, 40, 45, 46, 48, 51};
    const auto type_everything = [&](const std::string& state) {
        log_stream.str("");
        for (KeyCode code : typed) {
            for (KeyFlags flags : {KeyFlags{0}, KeyFlags{flag::Shift}}) {
                EXPECT_FALSE(tarnwick_handle_key_down(code, flags)) << state << ": " << code;
                EXPECT_FALSE(tarnwick_handle_key_up(code)) << state << ": " << code;
            }
        }
        run_for(30ms);
        const std::string text = log_text();
        EXPECT_EQ(text.find("Key Down"), std::string::npos) << state << ":\n" << text;
        EXPECT_EQ(text.find("keycode"), std::string::npos) << state << ":\n" << text;
    };

    type_everything("idle");
    flags_event(kFn);
    type_everything("pending");
    flags_event(0);
    run_for(30ms);
    hold_until_start();
    type_everything("holding");
    flags_event(kFn | flag::Shift);
    flags_event(0);
    EXPECT_EQ(events(), Events{E::Lock});
    type_everything("locked");
    run_for(300ms);
    flags_event(kFn);
    flags_event(0);
    EXPECT_EQ(events(), Events{E::Stop});
    EXPECT_TRUE(IS_TRANSCRIBING.load());
    type_everything("transcribing");
    EXPECT_EQ(events(), Events{});
}

TEST_F(StateMachineTest, KeysTheMachineActsOnAreLoggedWithFlagsOfEventAndLastFlagsChange) {
    const std::string tail = " | preset='fn', sec='none', sec_code=None";
    // Space and Escape with nothing active pass through unlogged.
    EXPECT_FALSE(tarnwick_handle_key_down(key::Space, 0));
    EXPECT_FALSE(tarnwick_handle_key_down(key::Escape, 0));
    EXPECT_EQ(log_count("Key Down"), 0u) << log_text();

    // An arrow that cancels a hold.
    hold_until_start();
    EXPECT_FALSE(tarnwick_handle_key_down(key::LeftArrow, flag::Command));
    EXPECT_EQ(events(), Events{E::Cancel});
    EXPECT_EQ(log_count("⌨️ [Key Down] keycode=123 (0x7B) | flags=0x00900000 (Fn=true, Ctrl=false, Cmd=true, "
                        "Opt=false)" + tail),
              1u)
        << log_text();
    flags_event(0);
    run_for(300ms);

    // A Space that locks and an Escape that cancels are logged once each, after the state machine took them.
    hold_until_start();
    EXPECT_TRUE(tarnwick_handle_key_down(key::Space, 0));
    EXPECT_TRUE(tarnwick_handle_key_down(key::Escape, flag::Control));
    EXPECT_EQ(events(), (Events{E::Lock, E::Cancel}));
    EXPECT_EQ(log_count("⌨️ [Key Down] keycode=49 (0x31) | flags=0x00800000 (Fn=true, Ctrl=false, Cmd=false, "
                        "Opt=false)" + tail),
              1u)
        << log_text();
    EXPECT_EQ(log_count("⌨️ [Key Down] keycode=53 (0x35) | flags=0x00840000 (Fn=true, Ctrl=true, Cmd=false, "
                        "Opt=false)" + tail),
              1u)
        << log_text();
    EXPECT_EQ(log_count("Key Down"), 3u) << log_text();
}

TEST(LogLines, HexadecimalWidthsAndOptionalCodes) {
    EXPECT_EQ(format_key_down_line(40, kFn, "fn", "k", 40),
              "⌨️ [Key Down] keycode=40 (0x28) | flags=0x00800000 (Fn=true, Ctrl=false, Cmd=false, Opt=false) | "
              "preset='fn', sec='k', sec_code=Some(40)");
    EXPECT_EQ(format_key_down_line(0x1FF, 0x1'0000'0000ull | flag::Alternate, "opt", "none", std::nullopt),
              "⌨️ [Key Down] keycode=511 (0x1FF) | flags=0x100080000 (Fn=false, Ctrl=false, Cmd=false, Opt=true) | "
              "preset='opt', sec='none', sec_code=None");
    EXPECT_EQ(format_watchdog_hold_line(false, "right_cmd", "space", true, 0x100010),
              "🔄 [Watchdog Hold State] hold_physically_down=false (preset='right_cmd', sec='space', sec_down=true, "
              "flags=0x00100010)");
}

}  // namespace
}  // namespace tarnwick::hotkey::test
