// The shell's close/quit decision: stored behaviour and prompt answers at both decision points.
#include "ui/exit_decision.h"

#include <gtest/gtest.h>

namespace tarnwick::ui {
namespace {

struct StoredCase {
    const char* stored;  // null: nothing stored
    ExitPoint point;
    std::optional<ExitDecision> expected;  // nullopt: the user is asked
};

TEST(ExitDecision, StoredBehaviourDecidesOrAsks) {
    const StoredCase cases[] = {
        {"background", ExitPoint::CloseWindow, ExitDecision{ExitAction::HideWindow, std::nullopt}},
        {"background", ExitPoint::Terminate, ExitDecision{ExitAction::HideWindow, std::nullopt}},
        {"quit", ExitPoint::CloseWindow, ExitDecision{ExitAction::RequestTerminate, std::nullopt}},
        {"quit", ExitPoint::Terminate, ExitDecision{ExitAction::Terminate, std::nullopt}},
        {"prompt", ExitPoint::CloseWindow, std::nullopt},
        {"prompt", ExitPoint::Terminate, std::nullopt},
        // Anything but the two exact words asks: an older "ask", other casing, padding, empty, nothing stored.
        {"ask", ExitPoint::CloseWindow, std::nullopt},
        {"Quit", ExitPoint::Terminate, std::nullopt},
        {"background ", ExitPoint::CloseWindow, std::nullopt},
        {"", ExitPoint::Terminate, std::nullopt},
        {nullptr, ExitPoint::CloseWindow, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored ? c.stored : "(null)");
        EXPECT_EQ(decide_without_prompt(c.point, exit_behavior_or_prompt(c.stored)), c.expected);
    }
}

struct PromptCase {
    ExitPoint point;
    PromptChoice choice;
    bool remember;
    ExitDecision expected;
};

TEST(ExitDecision, PromptAnswersAndRememberedChoice) {
    const PromptCase cases[] = {
        {ExitPoint::CloseWindow, PromptChoice::KeepInBackground, false, {ExitAction::HideWindow, std::nullopt}},
        {ExitPoint::CloseWindow, PromptChoice::KeepInBackground, true, {ExitAction::HideWindow, "background"}},
        // Fully Close from the window goes through the Terminate point, which asks again unless "quit" was stored.
        {ExitPoint::CloseWindow, PromptChoice::FullyClose, false, {ExitAction::RequestTerminate, std::nullopt}},
        {ExitPoint::CloseWindow, PromptChoice::FullyClose, true, {ExitAction::RequestTerminate, "quit"}},
        {ExitPoint::Terminate, PromptChoice::FullyClose, false, {ExitAction::Terminate, std::nullopt}},
        {ExitPoint::Terminate, PromptChoice::FullyClose, true, {ExitAction::Terminate, "quit"}},
        {ExitPoint::Terminate, PromptChoice::KeepInBackground, true, {ExitAction::HideWindow, "background"}},
        // Cancel never stores, whatever the check box says.
        {ExitPoint::CloseWindow, PromptChoice::Cancel, true, {ExitAction::Nothing, std::nullopt}},
        {ExitPoint::Terminate, PromptChoice::Cancel, false, {ExitAction::Nothing, std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "point " << static_cast<int>(c.point) << " choice "
                                          << static_cast<int>(c.choice) << " remember " << c.remember);
        EXPECT_EQ(decide_after_prompt(c.point, c.choice, c.remember), c.expected);
    }
}

TEST(ExitDecision, RememberedFullyCloseLetsTheSecondPointThrough) {
    // Close -> prompt -> Fully Close + remember stores "quit"; the Terminate point then ends without asking.
    const auto first = decide_after_prompt(ExitPoint::CloseWindow, PromptChoice::FullyClose, true);
    ASSERT_TRUE(first.remember.has_value());
    EXPECT_EQ(decide_without_prompt(ExitPoint::Terminate, exit_behavior_or_prompt(first.remember->c_str())),
              (ExitDecision{ExitAction::Terminate, std::nullopt}));
    EXPECT_STREQ(prompt_message(ExitPoint::CloseWindow), "Close Tarnwick?");
    EXPECT_STREQ(prompt_message(ExitPoint::Terminate), "Quit Tarnwick?");
}

}  // namespace
}  // namespace tarnwick::ui
