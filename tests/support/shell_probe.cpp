// Test program: runs the real native shell (window and HUD panel) without the core engine and calls its cross-thread
// entry points on commands read from standard input, one per line: show_hud, hide_hud, show_main, hide_main.
// Each command is acknowledged with "ok <command>" once it has been handed to the shell.
#include "platform/native_shell.h"

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

int main() {
    std::thread([] {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line == "show_hud") {
                tarnwick::platform::show_hud();
            } else if (line == "hide_hud") {
                tarnwick::platform::hide_hud();
            } else if (line == "show_main") {
                tarnwick::platform::show_main_window();
            } else if (line == "hide_main") {
                tarnwick::platform::hide_main_window();
            } else {
                std::printf("unknown %s\n", line.c_str());
                std::fflush(stdout);
                continue;
            }
            std::printf("ok %s\n", line.c_str());
            std::fflush(stdout);
        }
    }).detach();
    tarnwick::platform::run_native_window("http://127.0.0.1:19842/", "Tarnwick", 960, 720);
    return 0;
}
