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

// Who asks the application to close or end, where the toolkit tells them apart (AppKit: the window's close button
// and Cmd+W reach windowShouldClose:, the Quit item, Cmd+Q and the Dock's Quit reach applicationShouldTerminate:).
enum class ExitRequest {
    CloseButton,  // the main window's close button, or the Close item (Cmd+W)
    QuitCommand,  // the Quit item, Cmd+Q, the Dock's Quit, or a close whose answer was to quit
};

enum class ExitVerdict {
    Quit,  // end the application now
    Hide,  // keep running, main window hidden
    Ask,   // show the prompt, then act on decide_after_prompt(ExitPoint::CloseWindow, ...)
};

// An explicit quit always quits: a remembered "background" answers only the close button, or the user would be left
// with no way to end the application but the page or Force Quit. The close button follows the remembered choice and
// asks when there is none; its prompt is the only one, so "Fully Close" is never followed by a second question.
ExitVerdict decide_exit_request(ExitRequest request, const std::string& behavior);

// "Close Tarnwick?" or "Quit Tarnwick?".
const char* prompt_message(ExitPoint point);
inline constexpr const char* kPromptInformativeText =
    "Do you want to keep Tarnwick running in the background for voice dictation, or fully close the application?";

}  // namespace tarnwick::ui
