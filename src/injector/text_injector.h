// Delivers dictated text into the focused application: the text goes on the system clipboard, then the paste key
// sequence is synthesised. Blocking (about 310 ms of fixed pauses); called from the processing task.
#pragma once

#include "runtime/error.h"

#include <chrono>
#include <functional>
#include <string>

namespace tarnwick::injector {

struct TextInjector {
    // Blank text does nothing. Errors: "Failed to initialize system clipboard", "Failed to write to clipboard".
    static runtime::Status paste_text(const std::string& text);

    // The pause function used between steps; tests replace it to record the schedule instead of sleeping.
    static std::function<void(std::chrono::milliseconds)>& pause_function();
};

}  // namespace tarnwick::injector
