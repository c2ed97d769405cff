// Headless native shell: used when there is no display (DISPLAY unset or unreachable) and on builds without GTK.
// Needs nothing but POSIX signals.
#include "platform/headless/headless_shell.h"

#include "runtime/logging.h"

#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace {

int g_signal_pipe[2] = {-1, -1};

extern "C" void on_termination_signal(int signal_number) {
    const unsigned char byte = static_cast<unsigned char>(signal_number);
    [[maybe_unused]] ssize_t written = write(g_signal_pipe[1], &byte, 1);
}

// Parks the calling thread until SIGINT or SIGTERM arrives and returns its number. A handler (not a blocked mask)
// is used so that child processes started meanwhile get the default dispositions back when they exec.
int wait_for_termination_signal() {
    if (pipe(g_signal_pipe) != 0) return 0;
    struct sigaction action {};
    action.sa_handler = on_termination_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    unsigned char byte = 0;
    for (;;) {
        const ssize_t got = read(g_signal_pipe[0], &byte, 1);
        if (got == 1) return byte;
        if (got < 0 && errno == EINTR) continue;
        return 0;
    }
}

}  // namespace

namespace tarnwick::platform::headless {

void run_native_window(const char* url, const char* /*title*/, int /*width*/, int /*height*/) {
    auto log = runtime::logger("tarnwick_engine::ui");
    log->info("No display: running headless. Settings page served at {}", url);
    const int signal_number = wait_for_termination_signal();
    log->info("Signal {} received; exiting", signal_number);
}

void show_hud() {}
void hide_hud() {}
void show_main_window() {}
void hide_main_window() {}

void check_permissions(bool* accessibility, bool* microphone) {
    if (accessibility) *accessibility = false;
    if (microphone) *microphone = false;
}

}  // namespace tarnwick::platform::headless
