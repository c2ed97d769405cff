// Ending and restarting the whole process from the local API: both run on a short-lived thread of their own, started
// once the reply has been written, and end the process with status 0.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::server {

// The command that starts the application again: on macOS "open -n" with the application bundle that holds `exe`
// (cut just after the first ".app"), or /Applications/Tarnwick.app when `exe` lies in no bundle; elsewhere the
// executable itself. `os` is platform::os_name().
std::vector<std::string> restart_command(std::string_view exe, std::string_view os);

// Starts a detached process (new session, default signal handling, no inherited descriptors above standard error);
// false when it could not be started. Not waited for.
bool spawn_detached(const std::vector<std::string>& argv);

// Sleeps 300 ms, closes the listening socket (so the new process can bind the port), starts the application again
// and exits. Callable from any thread but the core-engine thread, which close_listener waits on.
void start_restart_thread(std::function<void()> close_listener);
// Sleeps 150 ms, hides the main window, sleeps 100 ms and exits.
void start_quit_thread();

}  // namespace tarnwick::server
