// The piped child over launch(), poll and a SIGPIPE-safe write.
#include "process/piped_child.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <thread>
#include <utility>

namespace tarnwick::process {

namespace {

// The most one read() takes into the read-ahead buffer.
constexpr std::size_t READ_BUFFER_SIZE = 8192;

// Leaves -1 behind, so closing twice does nothing.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

// The source is left with pid -1 and descriptors -1, so its destructor, kill_and_reap() and
// abandon() do nothing.
PipedChild::PipedChild(PipedChild&& other) noexcept
    : failure_text_(other.failure_text_),
      peer_(std::move(other.peer_)),
      pid_(std::exchange(other.pid_, -1)),
      stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)),
      buffer_(std::move(other.buffer_)),
      buffer_begin_(std::exchange(other.buffer_begin_, 0)),
      buffer_end_(std::exchange(other.buffer_end_, 0)) {}

PipedChild& PipedChild::operator=(PipedChild&& other) noexcept {
    if (this != &other) {
        // This object's own pipes are closed before it takes over; its child is neither killed nor
        // reaped.
        close_pipes();
        failure_text_ = other.failure_text_;
        peer_ = std::move(other.peer_);
        pid_ = std::exchange(other.pid_, -1);
        stdin_fd_ = std::exchange(other.stdin_fd_, -1);
        stdout_fd_ = std::exchange(other.stdout_fd_, -1);
        buffer_ = std::move(other.buffer_);
        buffer_begin_ = std::exchange(other.buffer_begin_, 0);
        buffer_end_ = std::exchange(other.buffer_end_, 0);
    }
    return *this;
}

PipedChild::~PipedChild() {
    close_pipes();
}

void PipedChild::close_pipes() {
    close_fd(stdin_fd_);
    close_fd(stdout_fd_);
}

runtime::Error PipedChild::failure(const std::string& step, int error_number) const {
    return os_failure(failure_text_, step, error_number);
}

// Standard error stays inherited. The buffer is sized only here, and read_line reads into its full
// size.
std::expected<PipedChild, LaunchError> PipedChild::spawn(const Command& command, std::string peer) {
    auto started = launch(command, {.in = Stream::pipe, .out = Stream::pipe, .err = Stream::inherit});
    if (!started) return std::unexpected(std::move(started.error()));
    PipedChild child;
    child.failure_text_ = command.failure_text;
    child.peer_ = std::move(peer);
    child.pid_ = started->pid;
    child.stdin_fd_ = started->in;
    child.stdout_fd_ = started->out;
    child.buffer_.resize(READ_BUFFER_SIZE);
    return child;
}

runtime::Status PipedChild::write_all(std::string_view data) {
    // After a move, kill_and_reap() or abandon() the descriptor is -1, giving an EBADF error
    // instead of a write.
    if (stdin_fd_ < 0) return runtime::fail(failure("write to " + peer_, EBADF));
    if (const int error = write_all_or_errno(stdin_fd_, data); error != 0) {
        return runtime::fail(failure("write to " + peer_, error));
    }
    return {};
}

// The leftover bytes in [buffer_begin_, buffer_end_) are scanned first. For example, a buffer
// holding "ok\npar" returns "ok" and keeps "par" for the next call, which appends it before
// reading more.
runtime::Result<std::string> PipedChild::read_line(Deadline deadline) {
    const std::string step = "read from " + peer_;
    if (stdout_fd_ < 0) return runtime::fail(failure(step, EBADF));
    std::string line;
    for (;;) {
        auto begin = buffer_.begin() + static_cast<std::ptrdiff_t>(buffer_begin_);
        auto end = buffer_.begin() + static_cast<std::ptrdiff_t>(buffer_end_);
        auto newline = std::find(begin, end, '\n');
        line.append(begin, newline);
        if (newline != end) {
            buffer_begin_ = static_cast<std::size_t>(newline - buffer_.begin()) + 1;
            return line;
        }
        // Every byte left was moved into `line`, so the next read refills from the start.
        buffer_begin_ = buffer_end_ = 0;

        pollfd pfd{stdout_fd_, POLLIN, 0};
        // Before the deadline, poll returns 0 at least every minute; the loop then goes round and
        // polls again.
        const int ready = ::poll(&pfd, 1, poll_timeout_ms(deadline));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return runtime::fail(failure(step, errno));
        }
        if (ready == 0) {
            if (std::chrono::steady_clock::now() >= deadline) return runtime::fail(timeout_error());
            continue;
        }
        const ssize_t n = ::read(stdout_fd_, buffer_.data(), buffer_.size());
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return runtime::fail(failure(step, errno));
        }
        if (n == 0) {
            // A final line without "\n" is returned once; the call after it sees end of output
            // again and fails.
            if (!line.empty()) return line;
            return runtime::fail(step + ": end of output");
        }
        buffer_end_ = static_cast<std::size_t>(n);
    }
}

void PipedChild::kill_and_reap() {
    close_pipes();
    // pid_ is reset afterwards, so a second call, or abandon(), does nothing.
    if (pid_ > 0) process::kill_and_reap(pid_);
    pid_ = -1;
}

void PipedChild::abandon() {
    close_pipes();
    // The child's input has already been closed, so it sees end of input; the detached thread only
    // waits for it to exit.
    if (pid_ > 0) std::thread([pid = pid_] { reap(pid); }).detach();
    pid_ = -1;
}

}  // namespace tarnwick::process
