#include "server/app_control.h"

#include "platform/native_shell.h"
#include "process/run.h"
#include "runtime/files.h"
#include "runtime/logging.h"
#include "runtime/text.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

namespace tarnwick::server {

namespace {

void start_thread(std::function<void()> body) {
    try {
        std::thread(std::move(body)).detach();
    } catch (const std::system_error& e) {
        runtime::logger("tarnwick_engine::server")->error("Failed to start a thread: {}", e.what());
    }
}

}  // namespace

std::vector<std::string> restart_command(std::string_view exe, std::string_view os) {
    if (os == "macos") {
        const auto at = exe.find(".app");
        const std::string bundle = at == std::string_view::npos ? std::string("/Applications/Tarnwick.app")
                                                                : std::string(exe.substr(0, at + 4));
        return {"open", "-n", bundle};
    }
    return {std::string(exe)};
}

bool spawn_detached(const std::vector<std::string>& argv) {
    if (argv.empty()) return false;
    return process::start_detached({.program = argv.front(), .arguments = {argv.begin() + 1, argv.end()}}).has_value();
}

void start_restart_thread(std::function<void()> close_listener) {
    start_thread([close_listener = std::move(close_listener)] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto exe = runtime::current_executable_path();
        if (!exe) runtime::flush_logs_and_exit(0);
        const std::string exe_text = runtime::utf8_lossy(exe->string());
        if (close_listener) close_listener();
        (void)spawn_detached(restart_command(exe_text, platform::os_name()));
        runtime::flush_logs_and_exit(0);
    });
}

void start_quit_thread() {
    start_thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        platform::hide_main_window();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        runtime::flush_logs_and_exit(0);
    });
}

}  // namespace tarnwick::server
