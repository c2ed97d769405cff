// The close and quit decision of the native shell, free of any toolkit: what the stored exit behaviour and the
// prompt's answer mean for the window and the process. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>

namespace tarnwick::ui {

// Where the decision is taken: the user closes the main window, or the application is asked to end (Quit item,
// accelerator, tray, or a close that chose to end).
enum class ExitPoint { CloseWindow, Terminate };

enum class PromptChoice { KeepInBackground, FullyClose, Cancel };

enum class ExitAction {
    HideWindow,        // keep running, main window hidden
    Terminate,         // end the event loop now
    RequestTerminate,  // ask again at the Terminate point (re-reads the stored behaviour)
    Nothing,           // keep everything as it is
};

struct ExitDecision {
    ExitAction action = ExitAction::Nothing;
    // The value to store with the exit-behaviour setter before acting, when the user asked to remember.
    std::optional<std::string> remember;

    bool operator==(const ExitDecision&) const = default;
};

// The stored text as read (null means nothing stored). Only "background" and "quit" count; anything else prompts.
std::string exit_behavior_or_prompt(const char* stored);

// The decision without asking, or nullopt when the user has to be asked.
std::optional<ExitDecision> decide_without_prompt(ExitPoint point, const std::string& behavior);

// The decision after the prompt was answered.
ExitDecision decide_after_prompt(ExitPoint point, PromptChoice choice, bool remember_checked);

// "Close Tarnwick?" or "Quit Tarnwick?".
const char* prompt_message(ExitPoint point);
inline constexpr const char* kPromptInformativeText =
    "Do you want to keep Tarnwick running in the background for voice dictation, or fully close the application?";

}  // namespace tarnwick::ui
