// The exit decision table of the native shell (see exit_decision.h).
#include "ui/exit_decision.h"

namespace tarnwick::ui {

std::string exit_behavior_or_prompt(const char* stored) {
    return stored == nullptr ? std::string("prompt") : std::string(stored);
}

std::optional<ExitDecision> decide_without_prompt(ExitPoint point, const std::string& behavior) {
    if (behavior == "background") return ExitDecision{ExitAction::HideWindow, std::nullopt};
    if (behavior == "quit") {
        // A window close that means quit still goes through the Terminate point, like any other request to end.
        return ExitDecision{point == ExitPoint::CloseWindow ? ExitAction::RequestTerminate : ExitAction::Terminate,
                            std::nullopt};
    }
    return std::nullopt;
}

ExitDecision decide_after_prompt(ExitPoint point, PromptChoice choice, bool remember_checked) {
    switch (choice) {
        case PromptChoice::FullyClose:
            return ExitDecision{point == ExitPoint::CloseWindow ? ExitAction::RequestTerminate : ExitAction::Terminate,
                                remember_checked ? std::optional<std::string>("quit") : std::nullopt};
        case PromptChoice::KeepInBackground:
            return ExitDecision{ExitAction::HideWindow,
                                remember_checked ? std::optional<std::string>("background") : std::nullopt};
        case PromptChoice::Cancel:
            break;
    }
    return ExitDecision{ExitAction::Nothing, std::nullopt};
}

ExitVerdict decide_exit_request(ExitRequest request, const std::string& behavior) {
    if (request == ExitRequest::QuitCommand) return ExitVerdict::Quit;
    if (behavior == "background") return ExitVerdict::Hide;
    if (behavior == "quit") return ExitVerdict::Quit;
    return ExitVerdict::Ask;
}

const char* prompt_message(ExitPoint point) {
    return point == ExitPoint::CloseWindow ? "Close Tarnwick?" : "Quit Tarnwick?";
}

}  // namespace tarnwick::ui
