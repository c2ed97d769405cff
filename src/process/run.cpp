// Whole runs of a child over launch(), poll and waitpid.
#include "process/run.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <thread>

namespace tarnwick::process {

namespace {

constexpr std::size_t READ_CHUNK = 8192;

// Reads both outputs into `run` until each has ended; closes them. False when `deadline` passed first.
bool collect_outputs(int out_fd, int err_fd, std::optional<Deadline> deadline, Completed& run) {
    int fds[2] = {out_fd, err_fd};
    std::string* sinks[2] = {&run.stdout_text, &run.stderr_text};
    char chunk[READ_CHUNK];
    bool timed_out = false;
    while (fds[0] >= 0 || fds[1] >= 0) {
        pollfd pfds[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
        const int ready = ::poll(pfds, 2, poll_timeout_ms(deadline));
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready == 0) {
            if (deadline && std::chrono::steady_clock::now() >= *deadline) {
                timed_out = true;
                break;
            }
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i] < 0 || pfds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i], chunk, sizeof chunk);
            if (n > 0) {
                sinks[i]->append(chunk, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                ::close(fds[i]);
                fds[i] = -1;
            }
        }
    }
    for (int fd : fds) {
        if (fd >= 0) ::close(fd);
    }
    return !timed_out;
}

// waitpid until the child ends or `deadline` passes: its exit code (-1 for a signal), or nothing once the deadline
// has passed. Polled: a portable wait with a time bound needs no signal handler or extra descriptor.
std::optional<int> wait_until(pid_t pid, Deadline deadline) {
    for (;;) {
        int status = 0;
        const pid_t ended = ::waitpid(pid, &status, WNOHANG);
        if (ended == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (ended < 0 && errno != EINTR) return -1;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace

runtime::Result<int> run_fed(const Command& command, std::string_view input, Deadline deadline) {
    auto child = launch(command, {.in = Stream::pipe, .out = Stream::null, .err = Stream::null});
    if (!child) return runtime::fail(std::move(child.error().error));
    // A child that exits without reading all of its input is judged by its exit code, not by the broken pipe.
    write_all_or_errno(child->in, input);
    ::close(child->in);
    const std::optional<int> status = wait_until(child->pid, deadline);
    if (!status) {
        kill_and_reap(child->pid);
        return runtime::fail(timeout_error());
    }
    return *status;
}

runtime::Result<Completed> run_captured(const Command& command, std::optional<Deadline> deadline) {
    auto child = launch(command, {.in = Stream::null, .out = Stream::pipe, .err = Stream::pipe});
    if (!child) return runtime::fail(std::move(child.error().error));
    Completed run;
    if (!collect_outputs(child->out, child->err, deadline, run)) {
        kill_and_reap(child->pid);
        return runtime::fail(timeout_error());
    }
    auto status = wait_for_exit(command, child->pid);
    if (!status) return runtime::fail(status.error());
    run.exit_status = *status;
    return run;
}

runtime::Result<Completed> run_inherited(const Command& command) {
    auto child = launch(command, {});
    if (!child) return runtime::fail(std::move(child.error().error));
    auto status = wait_for_exit(command, child->pid);
    if (!status) return runtime::fail(status.error());
    Completed run;
    run.exit_status = *status;
    return run;
}

runtime::Status start_detached(const Command& command) {
    auto child = launch(command, {}, Detach::yes);
    if (!child) return runtime::fail(std::move(child.error().error));
    return {};
}

}  // namespace tarnwick::process
