// Child processes of the offline engine: the speech worker with piped standard input and output, the one-shot run
// with both outputs captured, and interpreter probes. Everything here blocks; call it only from blocking-pool
// threads (never from the core-engine thread). Pipes are close-on-exec, so concurrent spawns elsewhere never inherit
// them, and the child gets SIGPIPE back at its default disposition.
#pragma once

#include "runtime/error.h"

#include <chrono>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace tarnwick::engine {

using Deadline = std::chrono::steady_clock::time_point;

// Environment variables set on top of the inherited environment.
using EnvOverrides = std::map<std::string, std::string>;

// The calling process's environment with `overrides` applied, as "NAME=value" entries.
std::vector<std::string> merged_environment(const EnvOverrides& overrides);

// A started child with its standard input and output piped; standard error is inherited. Owns the pipe ends; the
// destructor closes them and neither kills nor reaps the child (see abandon() and kill_and_reap()).
class PipedChild {
public:
    PipedChild() = default;
    PipedChild(const PipedChild&) = delete;
    PipedChild& operator=(const PipedChild&) = delete;
    PipedChild(PipedChild&& other) noexcept;
    PipedChild& operator=(PipedChild&& other) noexcept;
    ~PipedChild();

    enum class SpawnStage { StdinPipe, StdoutPipe, Start };
    struct SpawnError {
        SpawnStage stage;
        runtime::Error error;
    };
    // Starts `program` (looked up through PATH when it has no slash) with `args` (argv[1..]) and `env`.
    static std::expected<PipedChild, SpawnError> spawn(const std::string& program,
                                                       const std::vector<std::string>& args,
                                                       const std::vector<std::string>& env);

    pid_t pid() const { return pid_; }
    // Writes all of `data` to the child's input. A child that has gone away gives an I/O error (EPIPE), never a
    // SIGPIPE for this process.
    runtime::Status write_all(std::string_view data);
    // One line of the child's output without its "\n" (a final line without one counts when the output ends).
    // Errors: end of output before any byte, a read error, or `deadline` passing (see is_timeout).
    runtime::Result<std::string> read_line(Deadline deadline);
    // SIGKILL, then wait for the child so it leaves no zombie. Closes the pipes.
    void kill_and_reap();
    // Closes the pipes and lets a background waiter reap the child once it ends (it normally ends at end of input).
    void abandon();

private:
    void close_pipes();
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
    std::vector<char> buffer_;  // 8192 bytes of read-ahead
    std::size_t buffer_begin_ = 0;
    std::size_t buffer_end_ = 0;
};

// True for the error of a read_line or run_captured whose deadline passed.
bool is_timeout(const runtime::Error& error);

struct CompletedRun {
    int exit_status = -1;  // the exit code, or -1 when the child ended by a signal
    std::string stdout_text;
    std::string stderr_text;
};

// Runs `program` with `args` and `env` to completion with standard input closed and both outputs captured. Fails
// when it cannot be started, or when `deadline` passes first (the child is then killed and reaped).
runtime::Result<CompletedRun> run_captured(const std::string& program, const std::vector<std::string>& args,
                                           const std::vector<std::string>& env,
                                           std::optional<Deadline> deadline = std::nullopt);

// Runs `program` with `args`, the current environment and the standard streams inherited, and waits for it.
// Returns the exit status (-1 for a signal), or an error when it cannot be started.
runtime::Result<int> run_inherited(const std::string& program, const std::vector<std::string>& args);

}  // namespace tarnwick::engine
