// Headless pieces (no display): no window, no HUD, no key source, no paste. The server and engines still run.
#pragma once

namespace tarnwick::platform::headless {

void run_native_window(const char* url, const char* title, int width, int height);
void show_hud();
void hide_hud();
void show_main_window();
void hide_main_window();
void check_permissions(bool* accessibility, bool* microphone);

}  // namespace tarnwick::platform::headless
