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

struct RequestCase {
    ExitRequest request;
    const char* stored;  // null: nothing stored
    ExitVerdict expected;
};

TEST(ExitDecision, RequestSourceAndRememberedChoice) {
    const RequestCase cases[] = {
        // The close button follows the remembered choice and asks without one (or with anything unrecognised).
        {ExitRequest::CloseButton, "background", ExitVerdict::Hide},
        {ExitRequest::CloseButton, "quit", ExitVerdict::Quit},
        {ExitRequest::CloseButton, "prompt", ExitVerdict::Ask},
        {ExitRequest::CloseButton, "ask", ExitVerdict::Ask},
        {ExitRequest::CloseButton, "Background", ExitVerdict::Ask},
        {ExitRequest::CloseButton, nullptr, ExitVerdict::Ask},
        // Quit from the menu, Cmd+Q or the Dock always quits: never hidden, never asked.
        {ExitRequest::QuitCommand, "background", ExitVerdict::Quit},
        {ExitRequest::QuitCommand, "quit", ExitVerdict::Quit},
        {ExitRequest::QuitCommand, "prompt", ExitVerdict::Quit},
        {ExitRequest::QuitCommand, "ask", ExitVerdict::Quit},
        {ExitRequest::QuitCommand, nullptr, ExitVerdict::Quit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "request " << static_cast<int>(c.request) << " stored "
                                          << (c.stored ? c.stored : "(null)"));
        EXPECT_EQ(decide_exit_request(c.request, exit_behavior_or_prompt(c.stored)), c.expected);
    }
}

TEST(ExitDecision, FullyCloseFromThePromptIsNotAskedTwice) {
    // Close -> prompt -> "Fully Close" without remembering: nothing is stored, the shell sends terminate:, and the
    // quit that follows goes through at once although the stored behaviour still says "prompt".
    const auto answered = decide_after_prompt(ExitPoint::CloseWindow, PromptChoice::FullyClose, false);
    EXPECT_NE(answered.action, ExitAction::HideWindow);
    EXPECT_NE(answered.action, ExitAction::Nothing);
    EXPECT_FALSE(answered.remember.has_value());
    EXPECT_EQ(decide_exit_request(ExitRequest::QuitCommand, exit_behavior_or_prompt(nullptr)), ExitVerdict::Quit);
    // "Keep in Background" remembered from the close button: Cmd+Q afterwards still quits.
    const auto kept = decide_after_prompt(ExitPoint::CloseWindow, PromptChoice::KeepInBackground, true);
    ASSERT_TRUE(kept.remember.has_value());
    EXPECT_EQ(decide_exit_request(ExitRequest::CloseButton, *kept.remember), ExitVerdict::Hide);
    EXPECT_EQ(decide_exit_request(ExitRequest::QuitCommand, *kept.remember), ExitVerdict::Quit);
}

}  // namespace
}  // namespace tarnwick::ui
