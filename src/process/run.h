// Running a child to its end: with its outputs captured (and optionally a deadline), or with this process's own
// standard streams; and starting one that outlives this process. Blocking: call from a blocking-pool thread or
// another thread that may wait, never from the core-engine thread.
#pragma once

#include "process/launch.h"
#include "runtime/error.h"

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::process {

struct Completed {
    int exit_status = -1;  // the exit code, or -1 when a signal ended the child
    std::string stdout_text;
    std::string stderr_text;  // empty for an inherited run

    bool succeeded() const { return exit_status == 0; }
};

// Runs `command` to its end with standard input on /dev/null and both outputs captured. Fails when it cannot be
// started, or when `deadline` passes first: the child is then killed and reaped, and the error is_timeout().
runtime::Result<Completed> run_captured(const Command& command, std::optional<Deadline> deadline = std::nullopt);

// Runs `command` to its end with `input` on its standard input and both outputs on /dev/null: for a tool that takes
// data on its input and may leave a background process of its own holding its outputs (a clipboard server), so
// nothing here waits for them to close. Gives the exit code (-1 for a signal); fails when the child cannot be
// started, or when `deadline` passes first: the child is then killed and reaped, and the error is_timeout().
runtime::Result<int> run_fed(const Command& command, std::string_view input, Deadline deadline);

// Runs `command` to its end with this process's standard streams.
runtime::Result<Completed> run_inherited(const Command& command);

// Starts `command` in a session of its own with only the standard streams, and does not wait for it.
runtime::Status start_detached(const Command& command);

}  // namespace tarnwick::process
