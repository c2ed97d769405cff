// The shell's keyboard monitors: which handler each event reaches, press edges of Shift, Control and Option per
// monitor, and what a monitor of the shell's own events may swallow.
#include "ui/key_monitor.h"

#include "hotkey/hotkey_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::ui {
namespace {

constexpr std::uint64_t kShift = 0x20000;
constexpr std::uint64_t kControl = 0x40000;
constexpr std::uint64_t kOption = 0x80000;
constexpr std::uint64_t kFn = 0x800000;

// The recording handlers are plain functions (the monitors hold function pointers), so they share one log.
std::vector<std::string> calls;
bool consume = false;

const KeyHandlers& recording_handlers() {
    static const KeyHandlers handlers{
        [](std::uint16_t code, std::uint64_t flags) {
            calls.push_back("down:" + std::to_string(code) + ":" + std::to_string(flags));
            return consume;
        },
        [](std::uint16_t code) {
            calls.push_back("up:" + std::to_string(code));
            return consume;
        },
        [](std::uint64_t flags) { calls.push_back("flags:" + std::to_string(flags)); },
        [] {
            calls.push_back("shift");
            return true;
        },
        [] {
            calls.push_back("control");
            return false;
        },
        [] {
            calls.push_back("option");
            return false;
        },
    };
    return handlers;
}

class KeyMonitor : public ::testing::Test {
protected:
    void SetUp() override {
        calls.clear();
        consume = false;
    }
    bool flags(MonitorState& state, std::uint64_t value) {
        return deliver_monitor_event(state, MonitorEventType::FlagsChanged, 0, value, recording_handlers());
    }
};

TEST_F(KeyMonitor, EachModifierPressIsReportedOnceUntilReleased) {
    MonitorState state;
    EXPECT_FALSE(flags(state, kShift));
    EXPECT_FALSE(flags(state, kShift | kControl));  // Control joins while Shift stays down: no second shift press
    EXPECT_FALSE(flags(state, kControl));
    EXPECT_FALSE(flags(state, kShift | kControl));  // Shift pressed again: a new press
    EXPECT_FALSE(flags(state, kShift | kControl | kOption | kFn));
    EXPECT_FALSE(flags(state, 0));
    EXPECT_FALSE(flags(state, kOption));
    const std::vector<std::string> expected{"flags:131072", "shift",        "flags:393216", "control",
                                            "flags:262144", "flags:393216", "shift",        "flags:9306112",
                                            "option",       "flags:0",      "flags:524288", "option"};
    EXPECT_EQ(calls, expected);
    EXPECT_FALSE(state.shift_was_down);
    EXPECT_FALSE(state.control_was_down);
    EXPECT_TRUE(state.option_was_down);
}

TEST_F(KeyMonitor, TheTwoMonitorsTrackTheirEdgesApart) {
    MonitorState global;
    MonitorState local;
    flags(global, kShift);
    flags(local, kShift);  // the local monitor has not seen Shift yet: its own press
    flags(global, kShift);
    const std::vector<std::string> expected{"flags:131072", "shift", "flags:131072", "shift", "flags:131072"};
    EXPECT_EQ(calls, expected);
}

TEST_F(KeyMonitor, KeyEventsPassTheHandlersVerdict) {
    MonitorState state;
    state.shift_was_down = true;  // key events leave the flag edges alone
    EXPECT_FALSE(deliver_monitor_event(state, MonitorEventType::KeyDown, 49, kFn, recording_handlers()));
    EXPECT_FALSE(deliver_monitor_event(state, MonitorEventType::KeyUp, 49, 0, recording_handlers()));
    consume = true;
    EXPECT_TRUE(deliver_monitor_event(state, MonitorEventType::KeyDown, 40, kFn, recording_handlers()));
    EXPECT_TRUE(deliver_monitor_event(state, MonitorEventType::KeyUp, 40, 0, recording_handlers()));
    // A flags change is never swallowed, even when a press handler says it consumed the press.
    MonitorState fresh;
    EXPECT_FALSE(flags(fresh, kShift));
    EXPECT_FALSE(deliver_monitor_event(state, MonitorEventType::Other, 3, kShift, recording_handlers()));
    const std::vector<std::string> expected{"down:49:8388608", "up:49",        "down:40:8388608",
                                            "up:40",           "flags:131072", "shift"};
    EXPECT_EQ(calls, expected);
    EXPECT_TRUE(state.shift_was_down);
}

TEST(KeyMonitorHandlers, ExportedHandlersAreTheHotkeyModulesFunctions) {
    const KeyHandlers& exported = exported_key_handlers();
    EXPECT_EQ(exported.key_down, &tarnwick_handle_key_down);
    EXPECT_EQ(exported.key_up, &tarnwick_handle_key_up);
    EXPECT_EQ(exported.flags_changed, &tarnwick_handle_flags_changed);
    EXPECT_EQ(exported.shift_press, &tarnwick_handle_shift_press);
    EXPECT_EQ(exported.control_press, &tarnwick_handle_control_press);
    EXPECT_EQ(exported.option_press, &tarnwick_handle_option_press);
}

}  // namespace
}  // namespace tarnwick::ui
