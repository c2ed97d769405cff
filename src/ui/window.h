// Engine-side wrappers around the native shell.
#pragma once

#include <string>
#include <utility>

namespace tarnwick::ui {

// Converts the texts to NUL-terminated strings (a text holding a NUL byte becomes empty) and runs the shell's
// window; blocks until the application ends. Main thread only.
void launch_native_window(const std::string& url, const std::string& title, int width, int height);
void hide_main_window();
// (accessibility, microphone).
std::pair<bool, bool> get_system_permissions();

}  // namespace tarnwick::ui
