// Running the system's command-line tools as child processes, started directly (never through a shell).
// Blocking: call from the install thread or another thread that may wait, never from the core-engine thread.
#pragma once

#include "runtime/error.h"

#include <string>
#include <vector>

namespace tarnwick::updater {

struct ProcessResult {
    bool success = false;  // exited normally with status 0
    int exit_status = -1;  // the exit status, or -1 when a signal ended the program
    std::string standard_output;
    std::string standard_error;
};

enum class ChildOutput {
    collect,  // both streams are read into the result
    inherit,  // the child writes to this process's own output
};

// Starts `program` (looked up in PATH when it holds no "/") with `arguments` and waits for it. Fails with the
// operating system's message ("No such file or directory (os error 2)") when it cannot be started.
runtime::Result<ProcessResult> run_and_wait(const std::string& program, const std::vector<std::string>& arguments,
                                            ChildOutput output);

// Starts `program` the same way, in a session of its own with only the standard streams, and does not wait for it.
runtime::Status start_detached(const std::string& program, const std::vector<std::string>& arguments);

// The operating system's message for an errno value, as the error texts show it.
std::string os_error_message(int error_number);

}  // namespace tarnwick::updater
