// Process entry: logging, panic reporting, the environment of child processes, the core-engine thread, then the
// native shell on the main thread until the application ends.
#include "app/hotkey_command_line.h"
#include "app/startup.h"
#include "platform/native_shell.h"
#include "runtime/logging.h"
#include "ui/window.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <thread>

namespace {

// An exception that escapes a thread is a bug: log it and end the process without printing to the terminal.
[[noreturn]] void on_terminate() {
    std::string what = "unknown exception";
    if (auto error = std::current_exception()) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
    }
    tarnwick::runtime::log_panic(what, "thread");
    std::_Exit(101);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tarnwick;
    // A command for the running instance: relayed before anything of this process starts (no log, no server).
    if (argc >= 2 && std::string_view(argv[1]) == "--hotkey") return app::run_hotkey_command_line(argc, argv);
    runtime::init_logging();
    std::set_terminate(on_terminate);
    // Writes to closed sockets and pipes must fail with EPIPE, not kill the process.
    std::signal(SIGPIPE, SIG_IGN);

    if (!app::prepare_child_environment()) {
        std::fputs("fatal: could not set PATH or DEVELOPER_DIR\n", stderr);
        return 1;
    }
    auto log = runtime::logger("tarnwick_engine");
    log->info("🌀 Tarnwick starting up...");

    try {
        std::thread(app::core_engine_thread_main).detach();
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "fatal: could not start the core engine thread: %s\n", e.what());
        return 1;
    }

    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    log->info("🌀 Launching native {} window...", platform::os_display_name());
    ui::launch_native_window("http://127.0.0.1:19842/", "Tarnwick", 960, 720);
    // The window's loop ended (a termination signal): returning from main would run the static destructors under
    // the engine threads, which still run.
    runtime::flush_logs_and_exit(0);
}
