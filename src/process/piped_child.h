// A long-lived child spoken to over its standard input and output (one request written, one line read back);
// its standard error stays this process's. Blocking: use it only from blocking-pool threads.
#pragma once

#include "process/launch.h"
#include "runtime/error.h"

#include <sys/types.h>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::process {

// Owns the pipe ends; the destructor closes them and neither kills nor reaps the child (see abandon() and
// kill_and_reap()).
class PipedChild {
public:
    PipedChild() = default;
    PipedChild(const PipedChild&) = delete;
    PipedChild& operator=(const PipedChild&) = delete;
    PipedChild(PipedChild&& other) noexcept;
    PipedChild& operator=(PipedChild&& other) noexcept;
    ~PipedChild();

    // Starts `command`. `peer` names the child in the errors of writes and reads ("write to <peer>: …").
    static std::expected<PipedChild, LaunchError> spawn(const Command& command, std::string peer);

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
    runtime::Error failure(const std::string& step, int error_number) const;
    void close_pipes();

    FailureText failure_text_ = FailureText::step;
    std::string peer_;
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
    std::vector<char> buffer_;  // read-ahead
    std::size_t buffer_begin_ = 0;
    std::size_t buffer_end_ = 0;
};

}  // namespace tarnwick::process
