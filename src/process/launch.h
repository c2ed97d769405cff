// Starting a child process: what to run, how its standard streams are wired, and the helpers every way of running
// one shares (waiting, killing, time bounds, failure wording). Every child of the application starts through
// launch(), so all of them get the spawn attributes of child_spawn.h. Blocking; never call from the core-engine
// thread.
#pragma once

#include "process/child_spawn.h"
#include "runtime/error.h"

#include <sys/types.h>
#include <chrono>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::process {

using Deadline = std::chrono::steady_clock::time_point;

// Environment variables set on top of the inherited environment.
using EnvOverrides = std::map<std::string, std::string>;

// The calling process's environment with `overrides` applied, as "NAME=value" entries.
std::vector<std::string> merged_environment(const EnvOverrides& overrides);

// How a failure of the operating system while running a child is worded in the returned error.
enum class FailureText {
    step,       // the step, then the system's words: "cannot start python3: No such file or directory"
    os_number,  // the system's words and the number: "No such file or directory (os error 2)"
};

struct Command {
    std::string program = {};                                  // looked up through PATH when it holds no "/"
    std::vector<std::string> arguments = {};                   // argv[1..]; argv[0] is `program`
    std::optional<std::vector<std::string>> environment = {};  // "NAME=value" entries; none: this process's own
    FailureText failure_text = FailureText::step;
};

// The error for errno `error_number` at `step` ("pipe", "wait", "cannot start <program>"), in `wording`.
runtime::Error os_failure(FailureText wording, const std::string& step, int error_number);

// True for the error of a run or a read whose deadline passed.
bool is_timeout(const runtime::Error& error);
runtime::Error timeout_error();

enum class Stream {
    inherit,  // this process's own
    null,     // /dev/null
    pipe,     // a pipe whose other end this process keeps
};

struct Streams {
    Stream in = Stream::inherit;
    Stream out = Stream::inherit;
    Stream err = Stream::inherit;
};

// A started child and this process's ends of its piped streams (-1 where a stream is not piped). The caller owns
// the descriptors and the child.
struct Launched {
    pid_t pid = -1;
    int in = -1;
    int out = -1;
    int err = -1;
};

struct LaunchError {
    enum class Stage { stdin_pipe, stdout_pipe, stderr_pipe, start };
    Stage stage;
    runtime::Error error;
};

// Starts `command` with `streams`. A detached child leads a session of its own and gets only its standard streams.
enum class Detach { no, yes };
std::expected<Launched, LaunchError> launch(const Command& command, Streams streams, Detach detach = Detach::no);

// write(2) of all of `data` to a child's input; 0, or the errno of the failure. A SIGPIPE this write raises is
// taken back, so a child that has gone away shows up as EPIPE only.
int write_all_or_errno(int fd, std::string_view data);

// Waits for the child to end: its exit code, or -1 when a signal ended it.
runtime::Result<int> wait_for_exit(const Command& command, pid_t pid);
// Waits for the child to end, ignoring how.
void reap(pid_t pid);
// SIGKILL, then reap.
void kill_and_reap(pid_t pid);

// Milliseconds poll() may wait before `deadline`: -1 without one, 0 once it has passed, at most a minute.
int poll_timeout_ms(std::optional<Deadline> deadline);

}  // namespace tarnwick::process
