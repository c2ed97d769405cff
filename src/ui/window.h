// Engine-side wrapper around the native shell's window.
#pragma once

#include <string>

namespace tarnwick::ui {

// Converts the texts to NUL-terminated strings (a text holding a NUL byte becomes empty) and runs the shell's
// window; blocks until the application ends. Main thread only.
void launch_native_window(const std::string& url, const std::string& title, int width, int height);

}  // namespace tarnwick::ui
