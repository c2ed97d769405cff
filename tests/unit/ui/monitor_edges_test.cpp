// Modifier edge tracking of the keyboard monitors: one press call per press, per monitor.
#include "ui/monitor_edges.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarnwick::ui {
namespace {

struct Step {
    std::uint64_t flags;
    ModifierPresses expected;
};

void run(const std::vector<Step>& steps) {
    ModifierEdgeTracker tracker;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(::testing::Message() << "step " << i << " flags 0x" << std::hex << steps[i].flags);
        const auto got = tracker.on_flags_changed(steps[i].flags);
        EXPECT_EQ(got.shift, steps[i].expected.shift);
        EXPECT_EQ(got.control, steps[i].expected.control);
        EXPECT_EQ(got.option, steps[i].expected.option);
    }
}

constexpr std::uint64_t kCommand = 0x100000;
constexpr std::uint64_t kSecondaryFn = 0x800000;

TEST(ModifierEdgeTracker, ControlWhileShiftHeldIsOneControlPressAndNoSecondShiftPress) {
    run({{kFlagShift, {true, false, false}},
         {kFlagShift | kFlagControl, {false, true, false}},
         {kFlagShift, {false, false, false}},
         {0, {false, false, false}},
         // Shift released and pressed again is a new press.
         {kFlagShift, {true, false, false}}});
}

TEST(ModifierEdgeTracker, OtherFlagsNeitherStartNorEndPresses) {
    run({{kFlagOption, {false, false, true}},
         // Command and Fn changes arrive as flags-changed events too; they must not repeat the Option press.
         {kFlagOption | kCommand, {false, false, false}},
         {kFlagOption | kCommand | kSecondaryFn, {false, false, false}},
         {kSecondaryFn, {false, false, false}},
         {kFlagShift | kFlagControl | kFlagOption, {true, true, true}},
         {kFlagShift | kFlagControl | kFlagOption, {false, false, false}}});
}

TEST(ModifierEdgeTracker, MonitorsTrackIndependently) {
    ModifierEdgeTracker local;
    ModifierEdgeTracker other;
    EXPECT_TRUE(local.on_flags_changed(kFlagShift).shift);
    // The other monitor has not seen Shift yet, so the same flags are a press for it too.
    EXPECT_TRUE(other.on_flags_changed(kFlagShift).shift);
    EXPECT_FALSE(local.on_flags_changed(kFlagShift).shift);
}

}  // namespace
}  // namespace tarnwick::ui
